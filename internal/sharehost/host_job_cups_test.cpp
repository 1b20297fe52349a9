// "/v1/job" with this computer's real print system (the sandbox's own CUPS
// daemon): a sender follows its job through a stopped queue, a cancel at
// the share host, a printer out of paper and a backend that fails. The
// queue's device is CUPS's socket backend with a script mounted over it,
// which does what each case needs.
// ctest: labels=cups timeout=600 wrap=scripts/sandbox.sh
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/testing/tool_shim.h"
#include "internal/macprint/hold.h"
#include "internal/macprint/ipp.h"
#include "internal/macprint/pdf_printer.h"
#include "internal/macprint/run.h"
#include "internal/macprint/share_jobs.h"
#include "internal/macprint/share_spooler.h"
#include "internal/macprint/testpage.h"
#include "internal/sharehost/testing/host_env.h"

namespace sharehost {
namespace {

using namespace sharehost::testing;
using base::testing::ToolShim;
using namespace std::chrono_literals;

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kQueue = "Share_Office";
constexpr const char* kSocketBackend = "/usr/lib/cups/backend/socket";
// How long CUPS may take to move a job on a busy machine.
constexpr auto kMoveLimit = 60s;

bool has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

class HostJobCups : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::getenv("RVZ_IN_SANDBOX"), std::string("1")) << "run through scripts/sandbox.sh";
    auto client = std::make_shared<macprint::ippClient>(macprint::DefaultIppClient());
    f.host->Spool = std::make_shared<macprint::ShareSpooler>(client);
    f.host->PDF = std::make_shared<macprint::PDFPrinter>(client);
    ipp = client;
    // A job whose backend fails is aborted, as an office queue set so.
    admin({"-p", kQueue, "-E", "-v", "socket://127.0.0.1:9100", "-m", "raw", "-o",
           "printer-error-policy=abort-job"});
    f.Start(Share("k", {kQueue}));
  }
  void TearDown() override {
    backend.reset();
    macprint::run(30s, "/usr/bin/cancel", {"-a", "-x", kQueue});
    macprint::run(30s, macprint::kLpadmin, {"-x", kQueue});
  }
  static void admin(const std::vector<std::string>& args) {
    auto r = macprint::run(30s, macprint::kLpadmin, args);
    ASSERT_TRUE(r.ok()) << r.output;
  }
  static void tool(const char* path, const std::vector<std::string>& args) {
    auto r = macprint::run(30s, path, args);
    ASSERT_TRUE(r.ok()) << path << ": " << r.output;
  }

  // The queue's device: `body` is a shell script run by CUPS as its
  // backend (as root: the file is its owner's alone).
  void useBackend(const std::string& body) {
    backend.reset();
    backend = std::make_unique<ToolShim>(kSocketBackend, "#!/bin/sh\n" + body, f.dir.path());
    ASSERT_TRUE(backend->ok()) << backend->error();
    ::chmod((f.dir.path() + "/socket-shim").c_str(), 0700);
  }
  // A backend that takes the job, counts one page and ends well.
  void printingBackend() {
    useBackend("cat ${6:-} > /dev/null\necho 'PAGE: 1 1' >&2\nexit 0\n");
  }

  Reply print() {
    const std::string doc = macprint::TestPagePDF("job state test", std::chrono::system_clock::now());
    return Post(f.port(), "/v1/print-pdf?printer=" + kQueue + "&doc=report", Gzip(doc),
                {{"X-VeziZadud-Key", "k"}, {"X-VeziZadud-Job", kToken}});
  }
  Reply ask() { return Get(f.port(), "/v1/job?token=" + kToken, {{"X-VeziZadud-Key", "k"}}); }
  rprint::JobStatus status() {
    Reply r = ask();
    EXPECT_EQ(r.status, 200) << r.body;
    auto s = rprint::Decode<rprint::JobStatus>(r.body);
    EXPECT_TRUE(s) << r.body;
    return s.value_or(rprint::JobStatus{});
  }
  // Asks until the job is in `state`; its last answer.
  rprint::JobStatus waitState(const std::string& state) {
    rprint::JobStatus s;
    const bool failedBefore = ::testing::Test::HasFailure();
    const auto end = std::chrono::steady_clock::now() + kMoveLimit;
    while (std::chrono::steady_clock::now() < end) {
      s = status();
      // A question that failed ends the wait.
      if (s.State == state || (::testing::Test::HasFailure() && !failedBefore)) return s;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the job stayed " << s.State << ", never " << state;
    return s;
  }
  // The job's number in CUPS, by its mark.
  int64_t cupsJob() {
    auto body = ipp->Do(macprint::printerPath(kQueue), macprint::deliveryRequest(kQueue, ipp->user));
    EXPECT_TRUE(body);
    if (!body) return 0;
    auto found = macprint::jobsWithMark(*body, macprint::kDeliveryAttr, kToken);
    EXPECT_TRUE(found && found->whole);
    return found && found->whole ? *found->whole : 0;
  }

  HostFixture f{false};
  std::shared_ptr<macprint::ippClient> ipp;
  std::unique_ptr<ToolShim> backend;
};

// A stopped queue holds the job pending, and says why; started again, it
// prints it.
TEST_F(HostJobCups, AStoppedQueueKeepsTheJobPendingUntilItIsStarted) {
  printingBackend();
  tool("/usr/sbin/cupsdisable", {"-r", "Paper tray open", kQueue});
  Reply printed = print();
  ASSERT_EQ(printed.status, 200) << printed.body;
  EXPECT_EQ(printed.body, "{\"ok\":true,\"job\":0}\n");

  rprint::JobStatus waiting = status();
  EXPECT_EQ(waiting.State, "pending");
  EXPECT_EQ(waiting.Pages, 0);
  EXPECT_TRUE(has(waiting.Reasons, "paused")) << ::testing::PrintToString(waiting.Reasons);
  EXPECT_EQ(waiting.Message, "Paper tray open");

  tool("/usr/sbin/cupsenable", {kQueue});
  rprint::JobStatus done = waitState("completed");
  EXPECT_EQ(done.Pages, 1);
  EXPECT_FALSE(has(done.Reasons, "paused"));
}

// Cancelled at the share host: the sender learns it.
TEST_F(HostJobCups, AJobCancelledAtTheShareHost) {
  printingBackend();
  tool("/usr/sbin/cupsdisable", {kQueue});
  ASSERT_EQ(print().status, 200);
  ASSERT_EQ(status().State, "pending");
  const int64_t id = cupsJob();
  ASSERT_GT(id, 0);
  tool("/usr/bin/cancel", {std::to_string(id)});
  // The state tells it: CUPS leaves the job's reason at
  // "processing-to-stop-point", which is no person's concern.
  rprint::JobStatus s = waitState("canceled");
  EXPECT_EQ(s.Reasons, std::vector<std::string>{});
}

// The printer runs out of paper in the middle of the job: the job is
// processing and the reason is there while it waits; paper in, it prints.
TEST_F(HostJobCups, APrinterOutOfPaperShowsWhileTheJobWaits) {
  const std::string go = f.dir.path() + "/paper-loaded";
  useBackend("echo 'STATE: +media-empty-error' >&2\n"
             "echo 'ERROR: Out of paper' >&2\n"
             "while [ ! -e " + go + " ]; do sleep 0.1; done\n"
             "echo 'STATE: -media-empty-error' >&2\n"
             "cat ${6:-} > /dev/null\necho 'PAGE: 1 1' >&2\nexit 0\n");
  ASSERT_EQ(print().status, 200);
  // CUPS takes the backend's lines one after the other: until it has
  // read both, the answer may have the reason without the message.
  rprint::JobStatus s;
  const auto end = std::chrono::steady_clock::now() + kMoveLimit;
  do {
    s = status();
    if (s.State == "processing" && has(s.Reasons, "media-empty") && !s.Message.empty()) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end && !HasFailure());
  EXPECT_EQ(s.State, "processing");
  EXPECT_TRUE(has(s.Reasons, "media-empty")) << ::testing::PrintToString(s.Reasons);
  EXPECT_EQ(s.Message, "Out of paper");

  ASSERT_TRUE(base::WriteFileAtomic(go, "", 0644).has_value());
  rprint::JobStatus done = waitState("completed");
  EXPECT_EQ(done.Pages, 1);
  EXPECT_FALSE(has(done.Reasons, "media-empty"));
  // The message stays CUPS's own: the last error the printer gave during
  // the job, which CUPS keeps with it.
  EXPECT_EQ(done.Message, "Out of paper");
}

// The backend fails: the queue aborts the job, and the sender reads why.
TEST_F(HostJobCups, AJobWhoseBackendFailsIsAborted) {
  useBackend("cat ${6:-} > /dev/null\necho 'ERROR: Printer on fire' >&2\nexit 1\n");
  ASSERT_EQ(print().status, 200);
  rprint::JobStatus s = waitState("aborted");
  EXPECT_EQ(s.Message, "Printer on fire");
  EXPECT_EQ(s.Reasons, std::vector<std::string>{});
}

// CUPS has forgotten the job (its history purged): the token no longer
// tells anything.
TEST_F(HostJobCups, AJobCupsForgotIsUnknown) {
  printingBackend();
  tool("/usr/sbin/cupsdisable", {kQueue});
  ASSERT_EQ(print().status, 200);
  ASSERT_EQ(status().State, "pending");
  tool("/usr/bin/cancel", {"-a", "-x", kQueue});
  Reply r = ask();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"ok\":false,\"job\":0,\"error\":\"共享端不知道这个作业\"}\n");
}

}  // namespace
}  // namespace sharehost
