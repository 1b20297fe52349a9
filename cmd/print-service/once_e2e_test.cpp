// ctest: labels=e2e,daemon,cups,long timeout=1500 wrap=scripts/sandbox.sh needs=print-service,rvz-test-share-host
// Every job prints once, on the paths where the network, the disk, the
// print system's tools or the service itself fail: the real service as
// root, the real CUPS daemon and the test share host, with a stand-in in
// front of the host that misbehaves on cue. Runs inside scripts/sandbox.sh
// (its own network and mount namespaces and CUPS daemon), where the test
// may also mount a tiny file system and replace a tool for the service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "cmd/print-service/testing/e2e.h"
#include "cmd/print-service/testing/front_host.h"
#include "cmd/print-service/testing/http.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;
using testing_support::FrontHost;
using testing_support::Json;
using testing_support::MultiPagePDF;
using testing_support::Slurp;
using testing_support::Stage;
using testing_support::UiGet;
using testing_support::UiPost;
namespace fs = std::filesystem;

// Where the stand-in sends what it passes on: the real test share host.
constexpr int kBackPort = 9650;
// How long a reply may take before the job counts as sent without answer;
// shortened for the test through the service's test-only setting.
const std::string kShortReplyWait = "RVZ_TEST_REPLY_WAIT=8";
// Long enough for a second copy of a job to have arrived, had one been sent.
constexpr auto kSettle = 20s;

std::string writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

int countOf(const std::vector<std::string>& titles, const std::string& title) {
  return static_cast<int>(std::count_if(titles.begin(), titles.end(),
                                        [&](const std::string& t) { return t.find(title) != std::string::npos; }));
}

// A mount that is undone when the test ends, whatever happens.
struct Mounted {
  std::string at;
  ~Mounted() {
    if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
  }
};

class PrintsOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_support::SandboxSkipReason(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(PrintsOnce, AFullDiskKeepsTheJobInCUPSAndItPrintsOnceLater) {
  Stage st;
  st.StartHost(9640);
  // The service's private folder on a file system far smaller than the job.
  std::string held = st.data() + "/held";
  fs::create_directories(held);
  ASSERT_EQ(::mount("tmpfs", held.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0) << std::strerror(errno);
  Mounted small{held};
  st.StartService();
  st.AddPrinter({"127.0.0.1"}, 9640);
  st.StopHost();

  std::string big = writeFile(st.root() + "/big.pdf", MultiPagePDF(2, 3 << 20));
  st.Print(big, "disk-full.pdf");
  // The copy can't be written: CUPS must keep the job (it retries it) and
  // nothing may be lost.
  std::this_thread::sleep_for(15s);
  EXPECT_NE(st.QueueJobs(), "") << "the job vanished from the Mac while the disk was full" << st.Situation();
  std::string log = st.ServiceLog();
  EXPECT_NE(log.find("disk-full.pdf"), std::string::npos) << "the log does not say what happened to the job\n" << log;

  // Space and host are back: the job prints, once.
  small = {};
  ::umount2(held.c_str(), MNT_DETACH);
  st.StartHost(9640);
  ASSERT_TRUE(Eventually([&] { return countOf(st.ReceivedTitles(), "disk-full.pdf") >= 1; }, 240s))
      << "the job never printed after the disk had room again" << st.Situation();
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(countOf(st.ReceivedTitles(), "disk-full.pdf"), 1) << "the job printed twice" << st.Situation();
  EXPECT_TRUE(Eventually([&] { return st.QueueJobs().empty(); }, 60s))
      << "the printed job is still waiting on the Mac" << st.Situation();
}

TEST_F(PrintsOnce, AFailingHoldIsSubmittedAgainAndTheRecordSaysWhereTheJobIs) {
  Stage st;
  // "lp" fails the first two times it is asked to hold a job; the rest of
  // its work, and every later hold, goes to the real tool.
  std::string real = st.root() + "/lp.real", count = st.root() + "/holds-failed";
  fs::copy_file(macprint::kLp, real);
  std::string shim = writeFile(st.root() + "/lp-shim",
                               "#!/bin/sh\n"
                               "for a in \"$@\"; do\n"
                               "  if [ \"$a\" = indefinite ]; then\n"
                               "    n=$(cat " + count + " 2>/dev/null || echo 0)\n"
                               "    if [ \"$n\" -lt 2 ]; then echo $((n + 1)) > " + count + "\n"
                               "      echo 'lp: Error - The printer or class does not exist.' >&2; exit 1; fi\n"
                               "  fi\n"
                               "done\n"
                               "exec " + real + " \"$@\"\n");
  ::chmod(shim.c_str(), 0755);
  ::chmod(real.c_str(), 0755);
  ASSERT_EQ(::mount(shim.c_str(), macprint::kLp, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  Mounted lpShim{macprint::kLp};

  st.StartHost(9640);
  st.StartService();
  st.AddPrinter({"127.0.0.1"}, 9640);
  st.StopHost();
  std::string pdf = writeFile(st.root() + "/doc.pdf", MultiPagePDF(1));
  st.Print(pdf, "hold-fails.pdf");

  ASSERT_TRUE(Eventually([&] { return Slurp(count) == "2\n"; }, 180s))
      << "the service did not try to hold the job twice; lp was asked " << Slurp(count) << " times" << st.Situation();
  // While the hold fails the job is in the service, not in the queue: no
  // record may tell the user that the queue has it.
  for (const auto& rec : UiGet("/api/state")["jobs"]) {
    std::string err = rec.value("error", "");
    EXPECT_EQ(err.find("留在本机队列"), std::string::npos)
        << "the history says the job waits in the Mac's queue, but CUPS had no such job: " << rec.dump()
        << st.Situation();
  }

  // The next hold succeeds: CUPS has the job, held.
  ASSERT_TRUE(Eventually([&] { return st.QueueJobs().find(st.queue()) != std::string::npos; }, 120s))
      << "the job never went back into the Mac's queue" << st.Situation();
  st.StartHost(9640);
  ASSERT_TRUE(Eventually([&] { return countOf(st.ReceivedTitles(), "hold-fails.pdf") >= 1; }, 180s))
      << "the job never printed after the host came back" << st.Situation();
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(countOf(st.ReceivedTitles(), "hold-fails.pdf"), 1) << "the job printed twice" << st.Situation();
  EXPECT_TRUE(Eventually([&] { return st.HeldFiles().empty(); }, 30s))
      << "the service still keeps a copy of the printed job" << st.Situation();
}

TEST_F(PrintsOnce, AJobWithoutAnswerIsUncertainUntilTheUserDecides) {
  Stage st;
  st.StartHost(kBackPort);
  FrontHost front("127.0.0.1", 9640, kBackPort, FrontHost::Mode::Forward);
  ASSERT_TRUE(front.ok());
  // An office computer with an older version, which may print a repeat twice.
  front.HideDedupe(true);
  st.StartService({kShortReplyWait});
  st.AddPrinter({"127.0.0.1"}, 9640);

  auto waitUncertain = [&](const std::string& title) -> int {
    int job = 0;
    Eventually([&] {
      for (const auto& w : st.Waiting()) {
        // Once it is in the queue: until then the job has the service's
        // own (negative) number.
        if (w["doc"].get<std::string>().find(title) != std::string::npos && w["state"] == "uncertain" &&
            w["job"].get<int>() > 0) {
          job = w["job"];
        }
      }
      return job != 0;
    }, 120s);
    return job;
  };

  // The host takes the whole job and never answers.
  front.SetMode(FrontHost::Mode::SilentUpload);
  std::string pdf = writeFile(st.root() + "/doc.pdf", MultiPagePDF(2));
  st.Print(pdf, "maybe-printed.pdf");
  int job = waitUncertain("maybe-printed.pdf");
  ASSERT_NE(job, 0) << "the page never showed the unanswered job as uncertain" << st.Situation();
  EXPECT_EQ(front.Uploads(), 1);

  // Even with the host answering again, an uncertain job is not sent again
  // on its own: it may have printed.
  front.SetMode(FrontHost::Mode::Forward);
  std::this_thread::sleep_for(kSettle + 10s);
  EXPECT_EQ(front.Uploads(), 1) << "the job that may have printed was sent again without asking" << st.Situation();
  EXPECT_EQ(countOf(st.ReceivedTitles(), "maybe-printed.pdf"), 0);
  EXPECT_NE(st.QueueJobs().find(st.queue() + "-" + std::to_string(job)), std::string::npos)
      << "the uncertain job is not held in the Mac's queue" << st.Situation();

  // "再打一次": it prints once more.
  EXPECT_EQ(UiPost("/api/release", {{"job", job}}), Json({{"ok", true}})) << st.Situation();
  ASSERT_TRUE(Eventually([&] { return countOf(st.ReceivedTitles(), "maybe-printed.pdf") >= 1; }, 120s))
      << "releasing the uncertain job did not print it" << st.Situation();
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(countOf(st.ReceivedTitles(), "maybe-printed.pdf"), 1) << st.Situation();
  EXPECT_TRUE(Eventually([&] { return st.Waiting().empty(); }, 15s)) << st.Situation();
  EXPECT_EQ(UiPost("/api/release", {{"job", job}}), Json({{"error", "找不到这个等待中的作业，请刷新页面"}}));

  // "删除": a second such job leaves CUPS and the service's folder.
  front.SetMode(FrontHost::Mode::SilentUpload);
  st.Print(pdf, "drop-me.pdf");
  int second = waitUncertain("drop-me.pdf");
  ASSERT_NE(second, 0) << "the page never showed the second unanswered job" << st.Situation();
  front.SetMode(FrontHost::Mode::Forward);
  EXPECT_EQ(UiPost("/api/cancel", {{"job", second}}), Json({{"ok", true}})) << st.Situation();
  EXPECT_TRUE(Eventually([&] { return st.QueueJobs().empty(); }, 30s))
      << "the cancelled job is still in the Mac's queue" << st.Situation();
  EXPECT_TRUE(Eventually([&] { return st.HeldFiles().empty(); }, 30s))
      << "the service kept a copy of the cancelled job" << st.Situation();
  EXPECT_TRUE(st.Waiting().empty()) << st.Situation();
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(countOf(st.ReceivedTitles(), "drop-me.pdf"), 0) << "the cancelled job printed" << st.Situation();
}

// Towards an office computer that remembers the jobs it printed, a job
// whose answer never came is sent again by itself, with its token, and
// prints once.
TEST_F(PrintsOnce, AJobWithoutAnswerIsSentAgainToAHostThatPrintsNothingTwice) {
  Stage st;
  st.StartHost(kBackPort);
  FrontHost front("127.0.0.1", 9640, kBackPort, FrontHost::Mode::Forward);
  ASSERT_TRUE(front.ok());
  st.StartService({kShortReplyWait});
  st.AddPrinter({"127.0.0.1"}, 9640);

  front.SetMode(FrontHost::Mode::SilentUpload);
  std::string pdf = writeFile(st.root() + "/doc.pdf", MultiPagePDF(2));
  st.Print(pdf, "sent-again.pdf");
  ASSERT_TRUE(Eventually([&] { return front.Uploads() >= 1; }, 120s)) << st.Situation();
  front.SetMode(FrontHost::Mode::Forward);
  ASSERT_TRUE(Eventually([&] { return countOf(st.ReceivedTitles(), "sent-again.pdf") >= 1; }, 180s))
      << "the job never printed" << st.Situation();
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(countOf(st.ReceivedTitles(), "sent-again.pdf"), 1) << st.Situation();
  EXPECT_TRUE(Eventually([&] { return st.Waiting().empty(); }, 30s)) << st.Situation();
  EXPECT_TRUE(Eventually([&] { return st.HeldFiles().empty(); }, 30s)) << st.Situation();
}

TEST_F(PrintsOnce, ANotFoundPageAtTheFirstAddressDoesNotLoseTheJob) {
  Stage st;
  st.StartHost(kBackPort);
  // Another device now answers at the host's old address; the host itself
  // is at its second one.
  FrontHost stranger("127.0.0.2", 9640, kBackPort, FrontHost::Mode::NotFound);
  FrontHost host("127.0.0.1", 9640, kBackPort, FrontHost::Mode::Forward);
  ASSERT_TRUE(stranger.ok() && host.ok());
  st.StartService();
  st.AddPrinter({"127.0.0.2", "127.0.0.1"}, 9640);

  std::string pdf = writeFile(st.root() + "/doc.pdf", MultiPagePDF(1));
  st.Print(pdf, "moved-host.pdf");
  ASSERT_TRUE(Eventually([&] { return countOf(st.ReceivedTitles(), "moved-host.pdf") >= 1; }, 180s))
      << "the job never printed; the first address answered 404" << st.Situation();
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(countOf(st.ReceivedTitles(), "moved-host.pdf"), 1) << st.Situation();
  EXPECT_TRUE(Eventually([&] { return st.QueueJobs().empty(); }, 60s)) << st.Situation();
}

// A stop in the middle of a long transfer: the service ends within 30 s,
// and the job (kept by CUPS, which holds it for its retry interval after
// the reset, or handed back on hold) prints once, whole, soon after the
// restart.
TEST_F(PrintsOnce, StoppingMidTransferExitsCleanlyAndTheJobPrintsOnceWhole) {
  Stage st;
  st.StartHost(kBackPort);
  FrontHost front("127.0.0.1", 9640, kBackPort, FrontHost::Mode::Forward);
  ASSERT_TRUE(front.ok());
  st.StartService();
  st.AddPrinter({"127.0.0.1"}, 9640);

  std::string original = MultiPagePDF(3, 50 << 20);
  std::string pdf = writeFile(st.root() + "/big.pdf", original);
  front.SetMode(FrontHost::Mode::SlowUpload);
  st.Print(pdf, "stopped-midway.pdf", {"-o", "raw"});
  ASSERT_TRUE(Eventually([&] { return front.UploadBytes() >= (5 << 20); }, 120s))
      << "the transfer never got going" << st.Situation();

  auto t0 = std::chrono::steady_clock::now();
  std::string log;
  auto status = st.StopService(SIGTERM, 40s, &log);
  auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_TRUE(status.has_value()) << "the service did not stop within 40 s of SIGTERM\n" << log;
  EXPECT_EQ(*status, 0) << "the service's stop ended with a failure\n" << log;
  EXPECT_LE(took.count(), 30) << "the service took " << took.count() << " s to stop\n" << log;

  front.SetMode(FrontHost::Mode::Forward);
  st.StartService();
  ASSERT_TRUE(Eventually([&] { return countOf(st.ReceivedTitles(), "stopped-midway.pdf") >= 1; }, 240s))
      << "the job never printed after the restart" << st.Situation();
  std::this_thread::sleep_for(kSettle);
  ASSERT_EQ(countOf(st.ReceivedTitles(), "stopped-midway.pdf"), 1) << "the job printed twice" << st.Situation();
  auto files = st.ReceivedFiles();
  ASSERT_EQ(files.size(), 1u);
  std::string got = Slurp(files[0]);
  EXPECT_EQ(got.size(), original.size()) << "the printed job is not complete";
  EXPECT_TRUE(got == original) << "the printed job differs from what was printed";
}

TEST_F(PrintsOnce, AKilledServiceNeitherLosesNorDoublesTheJob) {
  Stage st;
  st.StartHost(kBackPort);
  FrontHost front("127.0.0.1", 9640, kBackPort, FrontHost::Mode::Forward);
  ASSERT_TRUE(front.ok());
  st.StartService();
  st.AddPrinter({"127.0.0.1"}, 9640);

  std::string original = MultiPagePDF(2, 20 << 20);
  std::string pdf = writeFile(st.root() + "/big.pdf", original);
  front.SetMode(FrontHost::Mode::SlowUpload);
  st.Print(pdf, "killed-midway.pdf", {"-o", "raw"});
  ASSERT_TRUE(Eventually([&] { return front.UploadBytes() >= (4 << 20); }, 120s))
      << "the transfer never got going" << st.Situation();
  ASSERT_EQ(st.StopService(SIGKILL, 10s).value_or(-1), 128 + SIGKILL);

  front.SetMode(FrontHost::Mode::Forward);
  st.StartService();
  // CUPS retries its job; a copy the killed service left behind must not
  // print as well.
  Eventually([&] { return countOf(st.ReceivedTitles(), "killed-midway.pdf") >= 1; }, 180s);
  std::this_thread::sleep_for(kSettle + 10s);
  int printed = countOf(st.ReceivedTitles(), "killed-midway.pdf");
  EXPECT_LE(printed, 1) << "the job printed " << printed << " times" << st.Situation();
  if (printed == 0) {
    EXPECT_NE(st.QueueJobs(), "") << "the job is gone: neither printed nor in the Mac's queue" << st.Situation();
  } else {
    auto files = st.ReceivedFiles();
    ASSERT_FALSE(files.empty());
    EXPECT_TRUE(Slurp(files.back()) == original) << "the printed job differs from what was printed";
  }
}

}  // namespace
