// "再打一次" through a real CUPS queue: a job printed with options, said to
// have failed at the office printer, goes back to the remote's queue from
// its kept copy as a new CUPS job, which the forwarder sends again with the
// same pages and options and a new delivery token. The office computer is
// the test share host's program; CUPS is the sandbox's own.
// ctest: labels=cups timeout=300 wrap=scripts/sandbox.sh needs=rvz-test-share-host
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cmd/print-service/testing/child.h"
#include "cmd/print-service/testing/e2e.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/testing/scratch.h"
#include "internal/macprint/cups.h"
#include "internal/macprint/hold.h"
#include "internal/macprint/ppd.h"
#include "internal/macprint/run.h"
#include "internal/macprint/spooler.h"
#include "internal/delivery/follow.h"
#include "internal/delivery/forward.h"
#include "internal/delivery/kept_copies.h"
#include "internal/delivery/testing/forward_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The jobs the test share host stored: its JSON beside each.
std::vector<base::json::Value> stored(const std::string& dir) {
  std::vector<base::json::Value> out;
  for (const auto& n : delivery::testing::ListDir(dir)) {
    if (!n.starts_with("job-") || !n.ends_with(".json")) continue;
    auto v = base::json::Parse(base::ReadFile(dir + "/" + n).value_or(""));
    if (v) out.push_back(*v);
  }
  return out;
}

// The CUPS job numbers of `queue`, every state.
std::vector<int> cupsJobs(const std::string& queue) {
  auto r = macprint::run(macprint::kLpstatTimeout, macprint::kLpstat, {"-W", "all", "-o", queue});
  std::vector<int> out;
  std::regex id(queue + "-([0-9]+)");
  for (std::sregex_iterator it(r.output.begin(), r.output.end(), id), end; it != end; ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

TEST(ReprintCups, AFailedJobGoesAgainAsANewCupsJobWithItsPagesAndOptions) {
  ASSERT_EQ(std::getenv("RVZ_IN_SANDBOX"), std::string("1")) << "run through scripts/sandbox.sh";
  delivery::testing::ForwardEnv env;
  const std::string data = env.dir.path() + "/data";
  fs::create_directories(data);
  ::setenv("RVZ_DATA_DIR", data.c_str(), 1);
  const std::string officeDir = env.dir.path() + "/office";
  const std::string bin = std::string(RVZ_BINARY_DIR) + "/rvz-test-share-host";
  testing_support::Child office({bin, "-dir", officeDir, "-printer", "Office Laser", "-port", "0", "-name",
                                 "OFFICE-PC", "-duplex", "-job-states"});
  int hostPort = 0;
  ASSERT_TRUE(office.WaitReady([&] {
    std::smatch m;
    std::string out = office.Stdout();
    if (!std::regex_search(out, m, std::regex("listening on ([0-9]+)"))) return false;
    hostPort = std::stoi(m[1]);
    return true;
  })) << office.Stderr();

  const std::string queue = "Viri_Office_Laser";
  auto ipp = std::make_shared<const macprint::ippClient>(macprint::DefaultIppClient());
  auto spooler = std::make_shared<macprint::Spooler>(ipp);
  auto holder = std::make_shared<macprint::Holder>();
  auto r = delivery::testing::ForwardEnv::BaseRemote({"127.0.0.1"}, hostPort);
  r.Printer = "Office Laser";
  r.Mode = "pdf";
  r.Queue = queue;
  auto f = env.Make(r);
  f->Spool = spooler;
  f->Options = [spooler](const std::string& q) { return spooler->JobOptions(q); };
  f->Holder = holder;
  delivery::JobFollower::Settings fs;
  fs.Path = env.dir.path() + "/" + delivery::kFollowFileName;
  fs.Executor = env.io.executor();
  std::weak_ptr<delivery::Forwarder> weak = f;
  fs.Reach = [weak](const std::string& id) -> std::optional<delivery::FollowHost> {
    auto fw = weak.lock();
    if (!fw || id != fw->R.ID) return std::nullopt;
    return delivery::FollowHost{fw->addrOrder(), fw->R.Port, fw->R.Key, fw->Identity()};
  };
  fs.First = 50ms;
  // The test share host says every job it stored completed; the office
  // printer's failure is told to the copies below, as the follower tells
  // an "aborted".
  auto kept = delivery::KeptCopies::Open({.Dir = env.heldDir(), .Floor = 0});
  auto follow = delivery::JobFollower::Open(fs);
  f->Follow = follow;
  f->Kept = kept;
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  rprint::PrinterCaps caps;
  caps.Duplex = true;
  caps.Media = std::vector<std::string>{"A4", "Letter"};
  auto added = macprint::AddQueue(queue, "Office Laser", macprint::QueueLocation("OFFICE-PC"), f->Port(),
                                  macprint::BuildPPD("Office Laser", &caps));
  ASSERT_TRUE(added) << added.error().message();
  struct removeQueue {
    std::string q;
    ~removeQueue() {
      (void)macprint::run(30s, "/usr/bin/cancel", {"-a", q});
      (void)macprint::run(30s, macprint::kLpadmin, {"-x", q});
    }
  } cleanup{queue};

  const std::string file = env.dir.path() + "/report.pdf";
  std::ofstream(file, std::ios::binary) << testing_support::MultiPagePDF(3);
  auto lp = macprint::run(macprint::kLpTimeout, macprint::kLp,
                          {"-d", queue, "-t", "季度报告", "-n", "2", "-o", "sides=two-sided-long-edge", "-o",
                           "media=A4", file});
  ASSERT_TRUE(lp.ok()) << lp.output;
  ASSERT_TRUE(base::testing::WaitUntil([&] { return stored(officeDir).size() == 1; }, 120s)) << office.Stderr();
  auto recs = env.WaitRecords(1);
  ASSERT_TRUE(recs[0].OK) << recs[0].Error;
  const auto first = stored(officeDir)[0];
  const std::string token = first["mark"].get<std::string>();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return kept->Find(token).has_value(); })) << env.logs.All();
  kept->Ended(token, "aborted");
  const auto before = cupsJobs(queue);
  ASSERT_EQ(before.size(), 1u);

  auto id = kept->Reprint(token, queue, *holder);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_NE(*id, before[0]);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return stored(officeDir).size() == 2; }, 120s)) << env.logs.All();
  auto jobs = stored(officeDir);
  const auto& again = jobs[1];
  EXPECT_EQ(again["printer"], first["printer"]);
  EXPECT_EQ(again["doc"], first["doc"]);
  EXPECT_EQ(again["options"], first["options"]) << base::json::Dump(again) << " " << base::json::Dump(first);
  EXPECT_EQ(first["options"]["copies"], 2) << base::json::Dump(first);
  EXPECT_EQ(first["options"]["sides"], "two-sided-long-edge") << base::json::Dump(first);
  const std::string newToken = again["mark"].get<std::string>();
  EXPECT_TRUE(rprint::ValidDeliveryToken(newToken)) << newToken;
  EXPECT_NE(newToken, token);
  // The same pages: the office computer got the same document.
  auto pdfOf = [&](const base::json::Value& j, int n) {
    (void)j;
    return base::ReadFile(fmt::format("{}/job-{:04d}.pdf", officeDir, n)).value_or("<none>");
  };
  EXPECT_EQ(pdfOf(again, 2), pdfOf(first, 1));
  // A new CUPS job of the same queue made it.
  auto after = cupsJobs(queue);
  EXPECT_EQ(after.size(), 2u);
  EXPECT_NE(std::find(after.begin(), after.end(), *id), after.end());
  // Consumed: a second try sends nothing.
  auto twice = kept->Reprint(token, queue, *holder);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), delivery::kReprintedAlready);
  EXPECT_EQ(cupsJobs(queue).size(), 2u);
  follow->Close();
  ::unsetenv("RVZ_DATA_DIR");
}

}  // namespace
