// A job sent again with the same delivery token prints once: through real
// HTTP on loopback, and the token file itself.
#include "internal/sharehost/delivered.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>

#include "internal/base/file.h"
#include "internal/sharehost/testing/host_env.h"

namespace sharehost {
namespace {

using namespace sharehost::testing;

const std::string kToken = "0123456789abcdef0123456789ABCDEF";

std::vector<std::pair<std::string, std::string>> withToken(const std::string& token) {
  return {{"X-VeziZadud-Key", "k"}, {"X-VeziZadud-Job", token}};
}

struct DedupeHost : HostFixture {
  DedupeHost() : HostFixture(true) {
    spool->SetPrinters({Printer("Laser")});
    Start(Share("k", {"Laser"}));
  }
  Reply Print(const std::string& token, const std::string& doc = "report") {
    return Post(port(), "/v1/print-pdf?printer=Laser&doc=" + doc, Gzip("%PDF-1.7 " + doc), withToken(token));
  }
};

TEST(Delivered, ARepeatGetsTheFirstAnswerAndPrintsNothing) {
  DedupeHost h;
  Reply first = h.Print(kToken);
  ASSERT_EQ(first.status, 200) << first.body;
  Reply again = h.Print(kToken);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(h.pdf->Jobs().size(), 1u);
  // The history has the one job that printed.
  EXPECT_EQ(h.Jobs().size(), 1u);

  // Another token, or none, or one that is no token at all, prints.
  EXPECT_EQ(h.Print("ffffffffffffffffffffffffffffffff").status, 200);
  EXPECT_EQ(Post(h.port(), "/v1/print-pdf?printer=Laser&doc=x", Gzip("%PDF-1.7 x"), {{"X-VeziZadud-Key", "k"}}).status,
            200);
  EXPECT_EQ(h.Print("not-a-token").status, 200);
  EXPECT_EQ(h.Print("not-a-token").status, 200);
  EXPECT_EQ(h.pdf->Jobs().size(), 5u);
}

TEST(Delivered, TheTokenIsOnDiskWhenTheAnswerComesAndSurvivesARestart) {
  TempDir state;
  std::string firstBody;
  {
    DedupeHost h;
    h.host->Stop();
    h.host->StateDir = state.path();
    ASSERT_TRUE(h.host->Start(0).has_value());
    Reply r = h.Print(kToken);
    ASSERT_EQ(r.status, 200);
    auto text = base::ReadFile(state.path() + "/delivered.log");
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find(kToken), std::string::npos);
    firstBody = r.body;
  }
  DedupeHost h2;
  h2.host->Stop();
  h2.host->StateDir = state.path();
  ASSERT_TRUE(h2.host->Start(0).has_value());
  Reply again = h2.Print(kToken);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, firstBody);
  EXPECT_TRUE(h2.pdf->Jobs().empty());
}

TEST(Delivered, ARepeatWhileTheFirstPrintsWaitsForItsAnswer) {
  DedupeHost h;
  std::promise<void> entered;
  std::promise<void> go;
  auto goFuture = go.get_future().share();
  std::atomic<int> calls{0};
  h.pdf->OnPrint([&] {
    if (calls++ == 0) {
      entered.set_value();
      goFuture.wait();
    }
  });
  auto first = std::async(std::launch::async, [&] { return h.Print(kToken); });
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return h.Print(kToken); });
  // The repeat has its data in and waits; nothing prints a second time.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  go.set_value();
  Reply a = first.get();
  Reply b = second.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.body, a.body);
  EXPECT_EQ(calls.load(), 1);
}

TEST(Delivered, AFailedPrintLeavesTheTokenFreeForTheRetry) {
  DedupeHost h;
  h.pdf->FailPrint("打印机脱机");
  Reply failed = h.Print(kToken);
  EXPECT_EQ(failed.status, 502);
  h.pdf->FailPrint(std::nullopt);
  Reply retry = h.Print(kToken);
  EXPECT_EQ(retry.status, 200) << retry.body;
  EXPECT_EQ(h.pdf->Jobs().size(), 1u);
  EXPECT_EQ(h.Print(kToken).body, retry.body);
  EXPECT_EQ(h.pdf->Jobs().size(), 1u);
}

// A hand-over that failed after the print system had taken the job (its
// tool killed by the deadline): the job counts as printed, and its token
// answers the repeats. When the print system can't tell, the token stays
// blocked: repeats get a passing refusal until it can.
TEST(Delivered, AFailedHandOverFreesTheTokenOnlyWhenThePrintSystemSurelyHasNoJob) {
  static const std::string kKilled = "交给打印机失败: lp: signal: killed";
  static const std::string kBusyBody = "{\"ok\":false,\"job\":0,\"error\":\"共享端正忙，请稍后再试\"}\n";
  static const std::string kPrinted = "{\"ok\":true,\"job\":0}\n";
  struct Case {
    const char* name;
    bool taken;     // the print system took the job before the tool failed
    bool findFails; // ... and can't be asked about it
    int firstStatus;
    std::string firstBody;
  };
  const Case cases[] = {
      {"taken, then killed", true, false, 200, kPrinted},
      {"taken, nobody can tell", true, true, 502,
       "{\"ok\":false,\"job\":0,\"error\":\"" + kKilled + "\"}\n"},
      {"refused, nobody can tell", false, true, 502,
       "{\"ok\":false,\"job\":0,\"error\":\"" + kKilled + "\"}\n"},
  };
  for (const auto& c : cases) {
    DedupeHost h;
    if (c.taken) {
      h.pdf->FailAfterTaking("lp: signal: killed");
    } else {
      h.pdf->FailPrint("lp: signal: killed");
    }
    if (c.findFails) h.pdf->FailFind("查本机队列失败: CUPS 没有回答");
    Reply first = h.Print(kToken);
    EXPECT_EQ(first.status, c.firstStatus) << c.name;
    EXPECT_EQ(first.body, c.firstBody) << c.name;
    h.pdf->FailPrint(std::nullopt);
    h.pdf->FailAfterTaking(std::nullopt);
    const size_t taken = c.taken ? 1 : 0;
    if (c.findFails) {
      // Still nobody can tell: the repeat is refused for now and not printed.
      Reply refused = h.Print(kToken);
      EXPECT_EQ(refused.status, 503) << c.name;
      EXPECT_EQ(refused.body, kBusyBody) << c.name;
      EXPECT_EQ(h.pdf->Jobs().size(), taken) << c.name;
      h.pdf->FailFind(std::nullopt);
    }
    // The repeat prints only when the print system has no such job.
    Reply repeat = h.Print(kToken);
    EXPECT_EQ(repeat.status, 200) << c.name << ": " << repeat.body;
    EXPECT_EQ(repeat.body, kPrinted) << c.name;
    EXPECT_EQ(h.pdf->Jobs().size(), 1u) << c.name;
    EXPECT_EQ(h.Print(kToken).body, kPrinted) << c.name;
    EXPECT_EQ(h.pdf->Jobs().size(), 1u) << c.name;
    ASSERT_FALSE(h.pdf->Jobs().empty());
    EXPECT_EQ(h.pdf->Jobs()[0].mark, kToken) << c.name;
  }
}

// A share host that died after its print system took a job and before it
// wrote the token down as printed: its file holds the token as being handed
// over, and the job's repeat asks the print system before it prints.
TEST(Delivered, AHostThatDiedWhileHandingOverAsksThePrintSystemWhenTheJobComesAgain) {
  static const std::string kPrinted = "{\"ok\":true,\"job\":0}\n";
  // The file as such a death leaves it: read while the print system takes
  // the job.
  std::string left;
  {
    DedupeHost h;
    TempDir state;
    h.host->Stop();
    h.host->StateDir = state.path();
    ASSERT_TRUE(h.host->Start(0).has_value());
    h.pdf->OnPrint([&] { left = base::ReadFile(state.path() + "/delivered.log").value_or(""); });
    ASSERT_EQ(h.Print(kToken).status, 200);
  }
  const std::string head = "{\"job\":\"" + kToken + "\",\"at\":";
  ASSERT_TRUE(left.starts_with(head)) << left;
  EXPECT_TRUE(left.ends_with(",\"handing\":\"Laser\"}\n")) << left;
  EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 1);

  struct Case {
    const char* name;
    bool taken;      // the print system has the job
    bool findFails;  // ... and can't be asked
    int status;
    size_t jobs;  // jobs in the print system after the repeat
  };
  const Case cases[] = {
      {"the print system has it", true, false, 200, 1},
      {"the print system has none", false, false, 200, 1},
      {"the print system can't tell", true, true, 503, 1},
  };
  for (const auto& c : cases) {
    TempDir state;
    ASSERT_TRUE(base::WriteFileAtomic(state.path() + "/delivered.log", left, 0600).has_value());
    DedupeHost h;
    h.host->Stop();
    h.host->StateDir = state.path();
    ASSERT_TRUE(h.host->Start(0).has_value());
    if (c.taken) {
      TempDir d;
      const std::string file = d.path() + "/report.pdf";
      std::ofstream(file) << "%PDF-1.7 report";
      ASSERT_TRUE(h.pdf->PrintPDF("Laser", "report", file, {}, kToken).has_value());
    }
    if (c.findFails) h.pdf->FailFind("查本机队列失败: CUPS 没有回答");
    Reply r = h.Print(kToken);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(h.pdf->Jobs().size(), c.jobs) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r.body, kPrinted) << c.name;
      // Known as printed from now on, on disk too.
      auto text = base::ReadFile(state.path() + "/delivered.log");
      ASSERT_TRUE(text.has_value());
      EXPECT_NE(text->find(",\"status\":200,"), std::string::npos) << c.name << ": " << *text;
      EXPECT_EQ(h.Print(kToken).body, kPrinted) << c.name;
      EXPECT_EQ(h.pdf->Jobs().size(), c.jobs) << c.name;
    }
  }
}

// The sync of a printed token runs outside the lock that every lookup
// takes: while the file is stuck (here a named pipe nobody reads yet, as
// a disk that does not answer), the repeats of jobs printed before are
// answered at once.
TEST(Delivered, LookupsDoNotWaitForTheFile) {
  DedupeHost h;
  const std::string before = "ffffffffffffffffffffffffffffffff";
  Reply earlier = h.Print(before);
  ASSERT_EQ(earlier.status, 200);
  const std::string file = h.dir.path() + "/delivered.log";
  // Once the print system has the job, the file gets stuck.
  h.pdf->OnPrint([&] {
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  });

  auto stuck = std::async(std::launch::async, [&] { return h.Print(kToken); });
  // The new job has printed and waits for the file.
  ASSERT_TRUE(WaitFor([&] { return h.pdf->Jobs().size() == 2; }));
  EXPECT_EQ(stuck.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  auto again = std::async(std::launch::async, [&] { return h.Print(before); });
  EXPECT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the lookup waited for the file";
  EXPECT_EQ(stuck.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // The file answers: the stuck job gets its answer.
  int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Reply answered = stuck.get();
  ::close(reader);
  EXPECT_EQ(answered.status, 200);
  Reply repeat = again.get();
  EXPECT_EQ(repeat.status, 200);
  EXPECT_EQ(repeat.body, earlier.body);
  EXPECT_EQ(h.pdf->Jobs().size(), 2u);
}

// One store per file in the process: two hosts of the same folder (an old
// one whose prints are still in flight, and the one that replaced it) see
// the same tokens.
TEST(Delivered, OneStorePerFile) {
  TempDir dir;
  const std::string path = dir.path() + "/delivered.log";
  auto a = DeliveredJobs::Open(path);
  auto b = DeliveredJobs::Open(path);
  EXPECT_EQ(a, b);
  ASSERT_EQ(a->Begin(kToken).claim, DeliveredJobs::Claim::Print);
  ASSERT_TRUE(a->Printed(kToken, {200, "first"}).has_value());
  EXPECT_EQ(b->Begin(kToken).claim, DeliveredJobs::Claim::Printed);
  EXPECT_NE(DeliveredJobs::Open(dir.path() + "/other.log"), a);
  a.reset();
  b.reset();
  // Once nobody holds it, the next one reads the file.
  auto c = DeliveredJobs::Open(path);
  ASSERT_TRUE(c->Find(kToken));
  EXPECT_EQ(c->Find(kToken)->Body, "first");
}

TEST(Delivered, InfoSaysTheHostRemembersWithTheBodyUnchanged) {
  DedupeHost h;
  Reply r = Get(h.port(), "/v1/info", {{"X-VeziZadud-Key", "k"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["X-VeziZadud-Dedupe"], "1");
  EXPECT_EQ(r.body,
            "{\"name\":\"OFFICE-PC\",\"version\":\"1.0.0\",\"needKey\":true,\"authorized\":true,\"addrs\":null,"
            "\"printers\":[{\"name\":\"Laser\",\"driver\":\"Generic Driver\",\"port\":\"USB001\",\"status\":\"就绪\","
            "\"online\":true,\"jobs\":0,\"default\":false}],\"pdf\":true}\n");
}

// Each token is kept with where its job went: the printer and the print
// system's number, on disk in the token's line. Lines of earlier versions,
// without them, still load: their jobs are known as printed, not where.
TEST(Delivered, TheFileKeepsWhereEachJobWentAndReadsOlderLines) {
  TempDir dir;
  const std::string path = dir.path() + "/delivered.log";
  const std::string old = "ffffffffffffffffffffffffffffffff";
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                      (std::chrono::system_clock::now() - std::chrono::hours(1)).time_since_epoch())
                      .count();
  const std::string oldLine =
      "{\"job\":\"" + old + "\",\"at\":" + std::to_string(at) + ",\"status\":200,\"reply\":\"old\"}\n";
  ASSERT_TRUE(base::WriteFileAtomic(path, oldLine, 0600).has_value());
  {
    DeliveredJobs d(path);
    d.Load();
    ASSERT_TRUE(d.Find(old));
    EXPECT_EQ(d.Find(old)->Body, "old");
    EXPECT_FALSE(d.Handed(old));
    ASSERT_EQ(d.Begin(kToken).claim, DeliveredJobs::Claim::Print);
    ASSERT_TRUE(d.Printed(kToken, {200, "{\"ok\":true,\"job\":0}\n"}, "Büro <A4>", 1234).has_value());
    auto h = d.Handed(kToken);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Printer, "Büro <A4>");
    EXPECT_EQ(h->Job, 1234);
    EXPECT_EQ(h->Mark, kToken);
  }
  // The new line, byte for byte after its time.
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(text->starts_with(oldLine));
  const std::string added = text->substr(oldLine.size());
  const std::string head = "{\"job\":\"" + kToken + "\",\"at\":";
  ASSERT_TRUE(added.starts_with(head)) << added;
  const size_t comma = added.find(',', head.size());
  ASSERT_NE(comma, std::string::npos);
  EXPECT_EQ(added.substr(comma),
            ",\"status\":200,\"reply\":\"{\\\"ok\\\":true,\\\"job\\\":0}\\n\",\"printer\":\"Büro \\u003cA4\\u003e\","
            "\"number\":1234}\n");

  // Read back, and written whole again (here because of a line it drops):
  // both keep where the job went.
  {
    std::ofstream f(path, std::ios::app);
    f << "not json\n";
  }
  for (int round = 0; round < 2; ++round) {
    DeliveredJobs d(path);
    d.Load();
    EXPECT_EQ(d.Size(), 2u) << round;
    auto h = d.Handed(kToken);
    ASSERT_TRUE(h) << round;
    EXPECT_EQ(h->Printer, "Büro <A4>");
    EXPECT_EQ(h->Job, 1234);
    EXPECT_FALSE(d.Handed(old));
    EXPECT_TRUE(d.Find(old));
  }
  text = base::ReadFile(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("not json"), std::string::npos) << "the file was not written again";
}

// The file keeps 7 days and the newest tokens up to its most (10,000 in the
// service); lines it can't read are dropped.
TEST(Delivered, TheFileKeepsSevenDaysAndTheNewest) {
  constexpr size_t kMax = 100;
  TempDir dir;
  const std::string path = dir.path() + "/delivered.log";
  auto ms = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  auto now = std::chrono::system_clock::now();
  auto token = [](int i) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%032x", i);
    return std::string(buf);
  };
  {
    std::ofstream f(path);
    f << "{\"job\":\"" << token(1) << "\",\"at\":" << ms(now - std::chrono::hours(24 * 8))
      << ",\"status\":200,\"reply\":\"old\"}\n";
    f << "not json\n";
    for (int i = 2; i < 2 + static_cast<int>(kMax) + 5; ++i) {
      f << "{\"job\":\"" << token(i) << "\",\"at\":" << ms(now - std::chrono::hours(1) + std::chrono::milliseconds(i))
        << ",\"status\":200,\"reply\":\"r" << i << "\"}\n";
    }
  }
  DeliveredJobs d(path, kMax);
  d.Load();
  EXPECT_EQ(d.Size(), kMax);
  EXPECT_FALSE(d.Find(token(1)));  // older than 7 days
  EXPECT_FALSE(d.Find(token(2)));  // among the oldest beyond the most
  const int newest = 1 + static_cast<int>(kMax) + 5;
  ASSERT_TRUE(d.Find(token(newest)));
  EXPECT_EQ(d.Find(token(newest))->Body, "r" + std::to_string(newest));
  // The file was written again with what it keeps.
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), static_cast<long>(kMax));

  // Printed tokens are appended; the file never grows past twice the most.
  for (int i = 0; i < static_cast<int>(2 * kMax) + 10; ++i) {
    ASSERT_TRUE(d.Printed(token(100000 + i), {200, "x"}).has_value());
    text = base::ReadFile(path);
    ASSERT_TRUE(text.has_value());
    ASSERT_LT(std::count(text->begin(), text->end(), '\n'), static_cast<long>(2 * kMax));
  }
  DeliveredJobs again(path, kMax);
  again.Load();
  EXPECT_EQ(again.Size(), kMax);
  EXPECT_TRUE(again.Find(token(100000 + 2 * static_cast<int>(kMax) + 9)));
  EXPECT_FALSE(again.Find(token(100000)));
}

}  // namespace
}  // namespace sharehost
