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
#include "cmd/print-service/testing/webui_harness.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/testing/scratch.h"
#include "internal/macprint/ipp.h"
#include "internal/macprint/run.h"
#include "internal/macprint/testpage.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Child;

constexpr const char* kIP = "/usr/sbin/ip";
constexpr auto kJobLimit = 180s;

std::string source(const std::string& rel) { return std::string(RVZ_SOURCE_DIR) + "/" + rel; }

bool ip(const std::vector<std::string>& args) { return macprint::run(10s, kIP, args).ok(); }

std::string nsLink(pid_t pid, const char* ns) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + ns, ec).string();
}

// Runs fn in a forked child inside the network and mount namespaces of
// `pid`, and gives back the text it returned ("" when it failed).
std::string inComputer(pid_t pid, const std::function<std::string()>& fn, std::chrono::seconds limit = 60s) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    for (const char* ns : {"net", "mnt"}) {
      int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, 0) != 0) ::_exit(2);
      ::close(fd);
    }
    std::string text = fn();
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
      ::kill(child, SIGKILL);
      break;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return out;
}

// The children of a process.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

// One computer: scripts/sandbox.sh running testing/computer.sh, which runs
// the service in the foreground.
class Computer {
 public:
  Computer(const std::string& name, const std::string& addr, const std::string& data,
           std::vector<std::string> queue = {})
      : link_("rvz" + name + "0"), peer_("rvz" + name + "1") {
    std::vector<std::string> argv = {"/bin/bash", source("scripts/sandbox.sh"), "/bin/bash",
                                     source("cmd/print-service/testing/computer.sh"), peer_, addr, data,
                                     testing_support::ServiceBinary()};
    argv.insert(argv.end(), queue.begin(), queue.end());
    ok_ = ip({"link", "add", link_, "type", "veth", "peer", "name", peer_});
    child_ = std::make_unique<Child>(argv, testing_support::ChildOptions{{"RVZ_IN_SANDBOX=", "RVZ_SANDBOX_FILE_DEVICE=1"}});
    // The namespace exists once the sandbox has unshared; then the link moves in.
    std::string mine = nsLink(::getpid(), "net");
    auto until = std::chrono::steady_clock::now() + 20s;
    while (nsLink(child_->pid(), "net") == mine && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ok_ = ok_ && ip({"link", "set", peer_, "netns", std::to_string(child_->pid())});
  }
  ~Computer() {
    // The service is the sandbox's grandchild; stopping it ends the sandbox.
    for (pid_t sandbox : childrenOf(child_->pid())) {
      for (pid_t script : childrenOf(sandbox)) ::kill(script, SIGTERM);
    }
    if (!child_->Wait(40s)) child_->Signal(SIGKILL);
    ip({"link", "del", link_});
  }
  bool ok() const { return ok_; }
  const std::string& link() const { return link_; }
  pid_t pid() const { return child_->pid(); }
  std::string log() { return child_->Stderr(); }
  bool waitLog(const std::string& text, std::chrono::seconds limit) {
    return child_->WaitForStderr([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
  }
  // A POST to this computer's page, as the page sends it.
  std::string action(const std::string& path, const std::string& body) {
    return inComputer(pid(), [&] { return webui_test::Action(9641, path, body).body; });
  }
  std::string get(const std::string& path) {
    return inComputer(pid(), [&] { return webui_test::Send(9641, "GET", path).body; });
  }
  // Runs a program inside this computer.
  std::string run(const std::string& program, const std::vector<std::string>& args) {
    return inComputer(pid(), [&] {
      auto r = macprint::run(60s, program, args);
      return (r.ok() ? "ok\n" : "failed\n") + r.output;
    });
  }

 private:
  std::string link_, peer_;
  bool ok_ = false;
  std::unique_ptr<Child> child_;
};

std::string readFile(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? *t : "";
}

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return cond();
}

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

  ASSERT_TRUE(office.waitLog("启动", 30s)) << office.log();
  ASSERT_TRUE(mac.waitLog("启动", 30s)) << mac.log();
  ASSERT_TRUE(waitFor([&] { return office.get("/api/sharing").find("Office_Laser") != std::string::npos; }, 30s))
      << office.get("/api/sharing") << office.log();

  // The office shares its queue from its page.
  ASSERT_EQ(office.action("/api/share", R"({"enabled":true,"port":9640,"key":"k3y","printers":["office_laser"]})"),
            "{\"ok\":true}\n");
  ASSERT_TRUE(office.waitLog("共享端已在端口 9640 监听，共享 [Office_Laser]", 20s)) << office.log();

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
  ASSERT_TRUE(mac.waitLog("本机端口 19640", 20s)) << mac.log();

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
                      30s));
  std::string macJobs = readFile(dir.path() + "/mac/jobs.log");
  std::string officeJobs = readFile(dir.path() + "/office/jobs.log");
  EXPECT_NE(macJobs.find("\"ok\":true"), std::string::npos) << macJobs;
  EXPECT_NE(officeJobs.find("\"dir\":\"in\""), std::string::npos) << officeJobs;
  EXPECT_NE(officeJobs.find("\"printer\":\"Office_Laser\""), std::string::npos) << officeJobs;
  EXPECT_NE(officeJobs.find("\"ok\":true"), std::string::npos) << officeJobs;

  // Sharing off: the office's port closes.
  ASSERT_EQ(office.action("/api/share", R"({"enabled":false,"port":9640,"printers":[]})"), "{\"ok\":true}\n");
  ASSERT_TRUE(office.waitLog("共享已关闭", 20s)) << office.log();
  std::string after = mac.action("/api/scan", R"({"key":"k3y","extra":"10.77.0.1"})");
  EXPECT_EQ(after, "{\"hosts\":[]}\n");
}

}  // namespace
