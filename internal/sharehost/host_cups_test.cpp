// The share host with this computer's real print system (the sandbox's own
// CUPS daemon): a job whose "lp" failed or was killed by its deadline is
// looked for in CUPS by its delivery mark before its token is freed.
// ctest: labels=cups timeout=600 wrap=scripts/sandbox.sh
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/testing/tool_shim.h"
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
namespace fs = std::filesystem;

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kQueue = "Share_Office";
// Long enough for a real "lp" to hand its job over on a busy machine.
constexpr auto kLpDeadline = 8s;

// One job of the queue as CUPS lists it.
struct cupsJob {
  int64_t id = 0;
  int64_t state = 0;
  int64_t documents = 0;
};

class HostCups : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::getenv("RVZ_IN_SANDBOX"), std::string("1")) << "run through scripts/sandbox.sh";
    client = std::make_shared<macprint::ippClient>(macprint::DefaultIppClient());
    asked = std::make_shared<macprint::ippClient>(macprint::DefaultIppClient());
    auto spooler = std::make_shared<macprint::ShareSpooler>(client);
    spooler->lpTimeout = kLpDeadline;
    auto pdf = std::make_shared<macprint::PDFPrinter>(asked);
    pdf->lpTimeout = kLpDeadline;
    f.host->Spool = spooler;
    f.host->PDF = pdf;
    real = f.dir.path() + "/lp.real";
    fs::copy_file(macprint::kLp, real);
    // The jobs wait in the queue: what counts is that CUPS has them.
    admin({"-p", kQueue, "-E", "-v", "socket://127.0.0.1:9", "-m", "raw"});
    ASSERT_TRUE(macprint::run(10s, "/usr/sbin/cupsdisable", {kQueue}).ok());
    f.Start(Share("", {kQueue}));
  }
  void TearDown() override {
    macprint::run(30s, "/usr/bin/cancel", {"-a", "-x", kQueue});
    macprint::run(30s, macprint::kLpadmin, {"-x", kQueue});
  }
  static void admin(const std::vector<std::string>& args) {
    auto r = macprint::run(30s, macprint::kLpadmin, args);
    ASSERT_TRUE(r.ok()) << r.output;
  }

  Reply print(bool raw, const std::string& token = kToken) {
    const std::string doc = macprint::TestPagePDF("host cups test", std::chrono::system_clock::now());
    return Post(f.port(), std::string(raw ? "/v1/print" : "/v1/print-pdf") + "?printer=" + kQueue + "&doc=report",
                Gzip(doc), {{"X-VeziZadud-Job", token}});
  }
  // The queue's jobs that carry `token`.
  std::vector<cupsJob> marked(const std::string& token = kToken) {
    std::vector<cupsJob> out;
    auto body = client->Do(macprint::printerPath(kQueue), macprint::deliveryRequest(kQueue, client->user));
    EXPECT_TRUE(body) << body.error().message();
    if (!body) return out;
    auto jobs = macprint::answerGroups(*body, macprint::kTagJob);
    EXPECT_TRUE(jobs) << jobs.error().message();
    if (!jobs) return out;
    for (const auto& j : *jobs) {
      if (j.get(macprint::kDeliveryAttr) != token) continue;
      out.push_back({j.Int("job-id"), j.Int("job-state"), j.Int("number-of-documents")});
    }
    return out;
  }
  // "lp" that lets CUPS take the whole job and then hangs until the
  // deadline kills it; each run is counted in `runs`.
  std::string takesThenHangs() {
    return "#!/bin/sh\necho run >> " + runs() + "\n" + real + " \"$@\" > /dev/null 2>&1\nexec sleep 3600\n";
  }
  std::string runs() const { return f.dir.path() + "/lp-runs"; }
  int lpRuns() const {
    auto text = base::ReadFile(runs()).value_or("");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  HostFixture f{false};
  std::shared_ptr<macprint::ippClient> client;
  // The client the PDF printer asks CUPS with (a test may cut it off).
  std::shared_ptr<macprint::ippClient> asked;
  std::string real;
};

TEST_F(HostCups, AJobCupsTookBeforeLpWasKilledCountsAsPrinted) {
  ToolShim lp(macprint::kLp, takesThenHangs(), f.dir.path());
  ASSERT_TRUE(lp.ok()) << lp.error();
  for (bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw" : "pdf");
    const std::string token = raw ? kToken : "fedcba9876543210fedcba9876543210";
    Reply first = print(raw, token);
    auto jobs = marked(token);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].documents, 1);
    EXPECT_EQ(first.status, 200) << first.body;
    // The raw endpoint answers with the job's number in CUPS.
    EXPECT_EQ(first.body, "{\"ok\":true,\"job\":" + std::to_string(raw ? jobs[0].id : 0) + "}\n");
    // The sender's retry gets the same answer; nothing goes to CUPS again.
    const int before = lpRuns();
    Reply again = print(raw, token);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(lpRuns(), before);
    EXPECT_EQ(marked(token).size(), 1u);
  }
}

TEST_F(HostCups, AJobLpBrokeOffInTheMiddleIsCancelledAndTheRetryPrintsIt) {
  // "lp" reads part of the document from a pipe that never ends, and is
  // killed by the deadline in the middle of sending it to CUPS.
  const std::string fifo = f.dir.path() + "/part.fifo";
  const std::string script = "#!/bin/bash\n"
                             "args=(\"$@\"); file=${args[-1]}; unset 'args[-1]'\n"
                             "rm -f " + fifo + "; mkfifo " + fifo + "\n" +
                             real + " \"${args[@]}\" " + fifo + " > /dev/null 2>&1 &\n"
                             "exec 3>" + fifo + "\n"
                             "head -c 2000 \"$file\" >&3\n"
                             "exec sleep 3600\n";
  {
    ToolShim lp(macprint::kLp, script, f.dir.path());
    ASSERT_TRUE(lp.ok()) << lp.error();
    Reply first = print(false);
    EXPECT_EQ(first.status, 502);
    EXPECT_EQ(first.body, "{\"ok\":false,\"job\":0,\"error\":\"交给打印机失败: lp: signal: killed\"}\n");
    // The job CUPS made without its document can no longer print.
    auto jobs = marked();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].documents, 0);
    EXPECT_GE(jobs[0].state, macprint::kJobCanceled);
  }
  Reply retry = print(false);
  EXPECT_EQ(retry.status, 200) << retry.body;
  auto jobs = marked();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(), [](const cupsJob& j) { return j.documents == 1; }), 1);
}

TEST_F(HostCups, WhileCupsCantTellTheTokenStaysBlocked) {
  ToolShim lp(macprint::kLp, takesThenHangs(), f.dir.path());
  ASSERT_TRUE(lp.ok()) << lp.error();
  // The share host's questions about its jobs go nowhere.
  asked->socket = f.dir.path() + "/no-cupsd";
  asked->tcp = "127.0.0.1:1";
  Reply first = print(false);
  EXPECT_EQ(first.status, 502);
  EXPECT_EQ(first.body, "{\"ok\":false,\"job\":0,\"error\":\"交给打印机失败: lp: signal: killed\"}\n");
  ASSERT_EQ(marked().size(), 1u);

  // A passing refusal: the sender keeps the job and asks again later.
  Reply refused = print(false);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"ok\":false,\"job\":0,\"error\":\"共享端正忙，请稍后再试\"}\n");
  EXPECT_EQ(lpRuns(), 1);

  // CUPS answers again: it has the job, which counts as printed.
  *asked = macprint::DefaultIppClient();
  Reply later = print(false);
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(later.body, "{\"ok\":true,\"job\":0}\n");
  EXPECT_EQ(lpRuns(), 1);
  EXPECT_EQ(marked().size(), 1u);
}

}  // namespace
}  // namespace sharehost
