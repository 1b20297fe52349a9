// A job sent again with the same delivery token prints once: through real
// HTTP on loopback, and the token file itself.
#include "internal/sharehost/delivered.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "internal/base/file.h"
#include "internal/sharehost/testing/host_env.h"

namespace rprint {
namespace {

using namespace hosttest;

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
}  // namespace rprint
