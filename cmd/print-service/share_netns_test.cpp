// Two computers, each in a network and mount namespace of its own with its
// own CUPS daemon and the real service: the office one shares a queue from
// its page; the other finds it by scanning, adds it, and prints a
// three-page PDF with "lp" and options. Nothing else is in the chain.
// ctest: labels=netns,cups timeout=600 wrap=scripts/sandbox.sh needs=print-service
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/print-service/testing/child.h"
#include "cmd/print-service/testing/netns_computer.h"
#include "cmd/print-service/testing/webui_harness.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/testing/scratch.h"
#include "internal/macprint/ipp.h"
#include "internal/macprint/run.h"
#include "internal/macprint/testpage.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr auto kJobLimit = 180s;

TEST(ShareTwoComputers, ScanAddPrintLandsOnTheOfficeQueueWithItsOptions) {
  ASSERT_EQ(std::getenv("RVZ_IN_SANDBOX"), std::string("1")) << "run through scripts/sandbox.sh";
  base::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string out = dir.path() + "/office-out.prn";

  Computer office("off", "10.77.0.1/24", dir.path() + "/office",
                  {"Office_Laser", source("internal/macprint/testdata/office_duplex_color.ppd"), "file://" + out});
  Computer mac("mac", "10.77.0.2/24", dir.path() + "/mac");
  ASSERT_TRUE(office.ok() && mac.ok());
  // The two ends of the wire meet on a bridge in the test's namespace.
  ASSERT_TRUE(ip({"link", "add", "rvzbr0", "type", "bridge"}));
  ASSERT_TRUE(ip({"link", "set", office.link(), "master", "rvzbr0"}));
  ASSERT_TRUE(ip({"link", "set", mac.link(), "master", "rvzbr0"}));
  for (const auto& l : {office.link(), mac.link(), std::string("rvzbr0")}) ASSERT_TRUE(ip({"link", "set", l, "up"}));
  struct BridgeGone {
    ~BridgeGone() { ip({"link", "del", "rvzbr0"}); }
  } bridgeGone;

  // Each page answers once its service has started; the office's names
  // its queue once its CUPS has answered.
  std::string reply;
  ASSERT_TRUE(office.waitPage(
      "/api/sharing", [](const std::string& b) { return b.find("Office_Laser") != std::string::npos; }, &reply))
      << reply << office.log();
  ASSERT_TRUE(mac.waitPage("/api/state", [](const std::string&) { return true; }, &reply)) << reply << mac.log();

  // The office shares its queue from its page.
  ASSERT_EQ(office.action("/api/share", R"({"enabled":true,"port":9640,"key":"k3y","printers":["office_laser"]})"),
            "{\"ok\":true}\n");
  ASSERT_TRUE(office.waitLog("共享端已在端口 9640 监听，共享 [Office_Laser]")) << office.log();

  // The other computer scans its network, finds the office and adds the printer.
  std::string found = mac.action("/api/scan", R"({"key":"k3y","extra":""})");
  auto v = base::json::Parse(found);
  ASSERT_TRUE(v && (*v)["hosts"].is_array() && (*v)["hosts"].size() == 1) << found;
  EXPECT_EQ((*v)["hosts"][0]["addr"], "10.77.0.1");
  EXPECT_EQ((*v)["hosts"][0]["info"]["pdf"], true);
  EXPECT_EQ((*v)["hosts"][0]["info"]["printers"][0]["name"], "Office_Laser");
  std::string added =
      mac.action("/api/add", R"({"addr":"10.77.0.1","key":"k3y","printer":"Office_Laser","name":"Office Laser"})");
  ASSERT_EQ(added, "{\"ok\":true,\"name\":\"Office Laser\"}\n") << mac.log();
  auto cfg = base::json::Parse(readFile(dir.path() + "/mac/config.json"));
  ASSERT_TRUE(cfg);
  std::string queue = (*cfg)["remotes"][0]["queue"];
  ASSERT_TRUE(mac.waitLog("本机端口 19640")) << mac.log();

  // Three pages, printed with options on the other computer.
  std::string page = dir.path() + "/page.pdf";
  std::string three = dir.path() + "/three.pdf";
  ASSERT_TRUE(base::WriteFileAtomic(page, macprint::TestPagePDF("mac", std::chrono::system_clock::now()), 0644));
  ASSERT_TRUE(macprint::run(30s, "/usr/bin/qpdf", {"--empty", "--pages", page, page, page, "--", three}).ok());
  std::string printed = mac.run(macprint::kLp, {"-d", queue, "-t", "季度报告.pdf", "-n", "2", "-o",
                                                "sides=two-sided-long-edge", "-o", "media=A5", "-o",
                                                "print-color-mode=monochrome", "-o", "InputSlot=Tray2", three});
  ASSERT_EQ(printed.rfind("ok\n", 0), 0u) << printed;

  // The office queue's device receives the PDF, three pages.
  ASSERT_TRUE(waitFor([&] { return readFile(out).find("%%EOF") != std::string::npos; }, kJobLimit))
      << mac.log() << office.log();
  auto pages = macprint::run(30s, "/usr/bin/qpdf", {"--show-npages", out});
  EXPECT_EQ(pages.output, "3") << pages.output;

  // The office CUPS job carries the options, the name and the sender.
  std::string attrs = inComputer(office.pid(), [] {
    auto c = macprint::DefaultIppClient();
    auto job = c.jobAttributes(1);
    if (!job) return "error: " + job.error().message();
    std::string s;
    for (const char* a : {"job-name", "job-originating-user-name", "copies", "sides", "media", "print-color-mode",
                          "InputSlot"}) {
      s += std::string(a) + "=" + job->get(a) + "\n";
    }
    return s;
  });
  EXPECT_NE(attrs.find("job-name=季度报告.pdf（来自 "), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("copies=2\n"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("sides=two-sided-long-edge\n"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("media=iso_a5_148x210mm\n"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("print-color-mode=monochrome\n"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("InputSlot=Lower\n"), std::string::npos) << attrs;  // tray 2 of Upper, Lower, ManualFeed

  // Both histories record it: "out" on the sender, "in" on the office.
  ASSERT_TRUE(waitFor([&] { return readFile(dir.path() + "/mac/jobs.log").find("\"dir\":\"out\"") != std::string::npos; },
                      kStartLimit));
  std::string macJobs = readFile(dir.path() + "/mac/jobs.log");
  std::string officeJobs = readFile(dir.path() + "/office/jobs.log");
  EXPECT_NE(macJobs.find("\"ok\":true"), std::string::npos) << macJobs;
  EXPECT_NE(officeJobs.find("\"dir\":\"in\""), std::string::npos) << officeJobs;
  EXPECT_NE(officeJobs.find("\"printer\":\"Office_Laser\""), std::string::npos) << officeJobs;
  EXPECT_NE(officeJobs.find("\"ok\":true"), std::string::npos) << officeJobs;

  // Sharing off: the office's port closes.
  ASSERT_EQ(office.action("/api/share", R"({"enabled":false,"port":9640,"printers":[]})"), "{\"ok\":true}\n");
  ASSERT_TRUE(office.waitLog("共享已关闭")) << office.log();
  std::string after = mac.action("/api/scan", R"({"key":"k3y","extra":"10.77.0.1"})");
  EXPECT_EQ(after, "{\"hosts\":[]}\n");
}

}  // namespace
