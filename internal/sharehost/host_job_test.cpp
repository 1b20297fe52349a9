// "/v1/job": a sender asks what became of a job it printed, by the job's
// delivery token; the share host answers with its print system's word.
#include <gtest/gtest.h>

#include "internal/sharehost/testing/host_env.h"

namespace sharehost {
namespace {

using namespace sharehost::testing;

const std::string kToken = "0123456789abcdef0123456789ABCDEF";
const std::string kOther = "ffffffffffffffffffffffffffffffff";

std::vector<std::pair<std::string, std::string>> keyed() { return {{"X-VeziZadud-Key", "k"}}; }

struct JobHost : HostFixture {
  JobHost() : HostFixture(true) {
    spool->SetPrinters({Printer("Laser"), Printer("Inkjet")});
    Start(Share("k", {"Laser", "Inkjet"}));
  }
  Reply PrintPDF(const std::string& token, const std::string& printer = "laser") {
    return Post(port(), "/v1/print-pdf?printer=" + printer + "&doc=report", Gzip("%PDF-1.7 report"),
                {{"X-VeziZadud-Key", "k"}, {"X-VeziZadud-Job", token}});
  }
  Reply PrintRaw(const std::string& token) {
    return Post(port(), "/v1/print?printer=Inkjet&doc=raw", Gzip("\x1b%-12345X@PJL"),
                {{"X-VeziZadud-Key", "k"}, {"X-VeziZadud-Job", token}});
  }
  Reply Ask(const std::string& token) { return Get(port(), "/v1/job?token=" + token, keyed()); }
};

TEST(HostJob, TellsThePrintSystemsWordAboutTheJobByItsToken) {
  JobHost h;
  ASSERT_EQ(h.PrintPDF(kToken).status, 200);
  ASSERT_EQ(h.PrintRaw(kOther).status, 200);

  h.pdf->SetJobState(kToken, rprint::JobStatus{"pending", 0, {"media-empty", "paused"}, "Out of paper <Tray 1> & waiting"});
  Reply r = h.Ask(kToken);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            "{\"state\":\"pending\",\"pages\":0,\"reasons\":[\"media-empty\",\"paused\"],"
            "\"message\":\"Out of paper \\u003cTray 1\\u003e \\u0026 waiting\"}\n");

  h.pdf->SetJobState(kOther, rprint::JobStatus{"completed", 3, {}, ""});
  r = h.Ask(kOther);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"state\":\"completed\",\"pages\":3,\"reasons\":[],\"message\":\"\"}\n");

  // The print system was asked about the job where it went: the printer as
  // the print system names it, and its number there (a PDF job's too,
  // though its answer to the sender carries none).
  auto asked = h.pdf->StatesAsked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].Printer, "Laser");
  EXPECT_EQ(asked[0].Job, h.pdf->Jobs().at(0).number);
  EXPECT_NE(asked[0].Job, 0);
  EXPECT_EQ(asked[0].Mark, kToken);
  EXPECT_EQ(asked[1].Printer, "Inkjet");
  EXPECT_EQ(asked[1].Job, 41);  // the raw job's number, as its answer said
  EXPECT_EQ(asked[1].Mark, kOther);
}

TEST(HostJob, RefusalsAreAPrintResult) {
  JobHost h;
  ASSERT_EQ(h.PrintPDF(kToken).status, 200);
  // A job whose hand-over failed keeps no token.
  const std::string failedToken = "00000000000000000000000000000001";
  h.pdf->FailPrint("打印机脱机");
  ASSERT_EQ(h.PrintPDF(failedToken).status, 502);
  h.pdf->FailPrint(std::nullopt);

  static const std::string kWrongKey = "{\"ok\":false,\"job\":0,\"error\":\"访问口令不对\"}\n";
  static const std::string kBadToken = "{\"ok\":false,\"job\":0,\"error\":\"作业令牌格式不对\"}\n";
  static const std::string kUnknown = "{\"ok\":false,\"job\":0,\"error\":\"共享端不知道这个作业\"}\n";
  const struct {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"no key", "/v1/job?token=" + kToken, {}, 401, kWrongKey},
      {"wrong key", "/v1/job?token=" + kToken, {{"X-VeziZadud-Key", "K"}}, 401, kWrongKey},
      // The key comes first: a stranger learns nothing of the tokens.
      {"wrong key, bad token", "/v1/job?token=x", {{"X-VeziZadud-Key", "K"}}, 401, kWrongKey},
      {"no token", "/v1/job", keyed(), 400, kBadToken},
      {"short", "/v1/job?token=0123456789abcdef", keyed(), 400, kBadToken},
      {"not hex", "/v1/job?token=0123456789abcdef0123456789abcdeg", keyed(), 400, kBadToken},
      {"long", "/v1/job?token=" + kToken + "0", keyed(), 400, kBadToken},
      {"never printed", "/v1/job?token=" + kOther, keyed(), 404, kUnknown},
      {"failed to print", "/v1/job?token=" + failedToken, keyed(), 404, kUnknown},
  };
  for (const auto& c : cases) {
    Reply r = Get(h.port(), c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // No job but the printed one's reached the print system's question.
  EXPECT_TRUE(h.pdf->StatesAsked().empty());

  // The print system no longer knows the job: as unknown.
  h.pdf->SetJobState(kToken, std::nullopt);
  Reply gone = h.Ask(kToken);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, kUnknown);

  // The print system can't be asked.
  h.pdf->FailStates("CUPS 没有回答");
  Reply failed = h.Ask(kToken);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"ok\":false,\"job\":0,\"error\":\"读取作业状态失败: CUPS 没有回答\"}\n");
}

// The tokens and where their jobs went are on disk: a share host started
// anew still answers for the jobs printed before.
TEST(HostJob, AnswersForJobsPrintedBeforeARestart) {
  TempDir state;
  int64_t number = 0;
  {
    JobHost h;
    h.host->Stop();
    h.host->StateDir = state.path();
    ASSERT_TRUE(h.host->Start(0).has_value());
    ASSERT_EQ(h.PrintPDF(kToken).status, 200);
    number = h.pdf->Jobs().at(0).number;
  }
  JobHost h2;
  h2.host->Stop();
  h2.host->StateDir = state.path();
  ASSERT_TRUE(h2.host->Start(0).has_value());
  h2.pdf->SetJobState(kToken, rprint::JobStatus{"processing", 1, {}, "Printing page 2"});
  Reply r = h2.Ask(kToken);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"state\":\"processing\",\"pages\":1,\"reasons\":[],\"message\":\"Printing page 2\"}\n");
  auto asked = h2.pdf->StatesAsked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Printer, "Laser");
  EXPECT_EQ(asked[0].Job, number);
}

// "/v1/info" says the host answers "/v1/job", in a header: its body stays
// byte for byte what every share host writes. A host that can't ask its
// print system (no PDF printer), or that is told not to (the test share
// host standing for the other editions), neither says so nor knows the
// path.
TEST(HostJob, InfoSaysSoInAHeaderOnlyWhereTheHostAnswers) {
  static const std::string kHead =
      "{\"name\":\"OFFICE-PC\",\"version\":\"1.0.0\",\"needKey\":true,\"authorized\":true,\"addrs\":null,"
      "\"printers\":[";
  auto printer = [](const std::string& name) {
    return "{\"name\":\"" + name +
           "\",\"driver\":\"Generic Driver\",\"port\":\"USB001\",\"status\":\"就绪\",\"online\":true,\"jobs\":0,"
           "\"default\":false}";
  };
  {
    JobHost h;
    Reply info = Get(h.port(), "/v1/info", keyed());
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(info.headers["X-VeziZadud-JobState"], "1");
    EXPECT_EQ(info.body, kHead + printer("Laser") + "," + printer("Inkjet") + "],\"pdf\":true}\n");
    // Also to a peer without the key.
    EXPECT_EQ(Get(h.port(), "/v1/info").headers["X-VeziZadud-JobState"], "1");
  }
  {
    JobHost h;
    h.host->Stop();
    h.host->AnswerJobs = false;
    ASSERT_TRUE(h.host->Start(0).has_value());
    ASSERT_EQ(h.PrintPDF(kToken).status, 200);
    Reply info = Get(h.port(), "/v1/info", keyed());
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(info.headers.count("X-VeziZadud-JobState"), 0u);
    Reply job = h.Ask(kToken);
    EXPECT_EQ(job.status, 404);
    EXPECT_EQ(job.body, "404 page not found\n");
    EXPECT_TRUE(h.pdf->StatesAsked().empty());
  }
  {
    HostFixture h(false);
    h.spool->SetPrinters({Printer("Laser")});
    h.Start(Share("k", {"Laser"}));
    Reply info = Get(h.port(), "/v1/info", keyed());
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(info.headers.count("X-VeziZadud-JobState"), 0u);
    EXPECT_EQ(info.body, kHead + printer("Laser") + "]}\n");
    Reply job = Get(h.port(), "/v1/job?token=" + kToken, keyed());
    EXPECT_EQ(job.status, 404);
    EXPECT_EQ(job.body, "404 page not found\n");
  }
}

}  // namespace
}  // namespace sharehost
