// ctest: labels=e2e,daemon,cups,long timeout=1500 wrap=scripts/sandbox.sh needs=print-service,rvz-test-share-host
// Long outages of the share host, with the real service, the real CUPS
// daemon and the test share host inside scripts/sandbox.sh: a host that
// breaks every upload for minutes costs a few attempts and no duplicates,
// and the jobs of a two-minute outage print once each, in order.
#include <gtest/gtest.h>
#include <signal.h>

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
using testing_support::Stage;
using testing_support::UiPost;

constexpr int kBackPort = 9650;
constexpr auto kSettle = 20s;

// The pause before a job that failed is tried again: 10 s, doubling.
constexpr std::chrono::seconds kFirstBackoff{10};

int countOf(const std::vector<std::string>& titles, const std::string& title) {
  return static_cast<int>(std::count_if(titles.begin(), titles.end(),
                                        [&](const std::string& t) { return t.find(title) != std::string::npos; }));
}

class Outage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_support::SandboxSkipReason(); !why.empty()) GTEST_SKIP() << why;
  }
};

// The job goes back to CUPS on hold after every failed upload and is
// released after its back-off. It must come back exactly as CUPS first sent
// it: were it filtered again on its way back, the padding would go, the
// next upload would reach the host whole, and the job would wait as
// "uncertain" instead of "held".
TEST_F(Outage, AHostThatResetsEveryUploadCostsFewAttempts) {
  Stage st;
  st.StartHost(kBackPort);
  FrontHost front("127.0.0.1", 9640, kBackPort, FrontHost::Mode::Forward);
  ASSERT_TRUE(front.ok());
  st.StartService();
  st.AddPrinter({"127.0.0.1"}, 9640);

  // The host answers its information requests but cuts every upload
  // while the job is still being sent (the job is far bigger than what
  // the stand-in reads before it resets).
  front.SetMode(FrontHost::Mode::ResetUpload);
  std::string pdf = st.root() + "/big.pdf";
  std::ofstream(pdf, std::ios::binary) << MultiPagePDF(2, 8 << 20);
  // Printed raw, as a program that sends ready-made PDF does: CUPS's own
  // PDF filter would drop the padding that keeps the job bigger than what
  // the stand-in reads.
  st.Print(pdf, "reset-host.pdf", {"-o", "raw"});
  std::this_thread::sleep_for(180s);
  // An attempt may be under way just now; look once the job waits again.
  ASSERT_TRUE(Eventually([&] { return st.Waiting().size() == 1; }, 60s))
      << "the page does not show the waiting job" << st.Situation();

  auto times = front.UploadTimes();
  ASSERT_GE(times.size(), 2u) << "the job was never tried again during three minutes" << st.Situation();
  // 10 s, 20 s, 40 s, 80 s between attempts, and after the fifth failure
  // only the user releases it: at most five.
  EXPECT_LE(times.size(), 5u) << "the job was sent " << times.size() << " times in three minutes" << st.Situation();
  auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
  for (size_t i = 1; i < times.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]);
    EXPECT_GE(gap.count(), pause.count() - 500) << "attempt " << i + 1 << " came " << gap.count()
                                                << " ms after the one before" << st.Situation();
    pause *= 2;
  }
  EXPECT_EQ(countOf(st.ReceivedTitles(), "reset-host.pdf"), 0);
  // The job waits, visibly, with what went wrong.
  Json waiting = st.Waiting();
  ASSERT_EQ(waiting.size(), 1u) << st.Situation();
  EXPECT_EQ(waiting[0]["state"], "held") << waiting.dump();
  EXPECT_EQ(waiting[0]["attempts"].get<int>(), static_cast<int>(times.size())) << waiting.dump();
  EXPECT_NE(waiting[0]["error"], "") << "the page shows no reason why the job waits: " << waiting.dump();

  // The host recovers. A job that has failed this often waits for the
  // user; one that has not is released on its own.
  front.SetMode(FrontHost::Mode::Forward);
  if (waiting[0]["attempts"].get<int>() >= 5) {
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(countOf(st.ReceivedTitles(), "reset-host.pdf"), 0)
        << "a job that failed five times was released without the user" << st.Situation();
    EXPECT_EQ(UiPost("/api/release", {{"job", waiting[0]["job"]}}), Json({{"ok", true}})) << st.Situation();
  }
  ASSERT_TRUE(Eventually([&] { return countOf(st.ReceivedTitles(), "reset-host.pdf") >= 1; }, 360s))
      << "the job never printed after the host recovered" << st.Situation();
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(countOf(st.ReceivedTitles(), "reset-host.pdf"), 1) << "the job printed twice" << st.Situation();
  EXPECT_TRUE(Eventually([&] { return st.Waiting().empty() && st.QueueJobs().empty(); }, 60s)) << st.Situation();
}

TEST_F(Outage, TwentyJobsOfATwoMinuteOutagePrintOnceEachInOrder) {
  Stage st;
  st.StartHost(9640);
  st.StartService();
  st.AddPrinter({"127.0.0.1"}, 9640);

  st.StopHost();
  auto down = std::chrono::steady_clock::now();
  std::string pdf = st.root() + "/doc.pdf";
  std::ofstream(pdf, std::ios::binary) << MultiPagePDF(1);
  std::vector<std::string> titles;
  for (int i = 1; i <= 20; ++i) {
    char title[32];
    std::snprintf(title, sizeof title, "outage-%02d.pdf", i);
    titles.push_back(title);
    st.Print(pdf, title);
    std::this_thread::sleep_for(3s);
  }
  std::this_thread::sleep_until(down + 120s);
  EXPECT_TRUE(st.ReceivedTitles().empty());
  st.StartHost(9640);

  auto printed = [&] {
    std::vector<std::string> got;
    for (const auto& t : st.ReceivedTitles()) {
      if (t.find("outage-") != std::string::npos) got.push_back(t);
    }
    return got;
  };
  ASSERT_TRUE(Eventually([&] { return printed().size() >= 20; }, 420s))
      << "only " << printed().size() << " of the 20 jobs printed after the outage" << st.Situation();
  std::this_thread::sleep_for(kSettle);
  auto got = printed();
  ASSERT_EQ(got.size(), 20u) << "jobs printed more than once: " << Json(got).dump() << st.Situation();
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_NE(got[i].find(titles[i]), std::string::npos)
        << "job " << i + 1 << " printed as " << got[i] << "; the order was " << Json(got).dump();
  }
  EXPECT_TRUE(Eventually([&] { return st.Waiting().empty() && st.QueueJobs().empty(); }, 60s)) << st.Situation();
}

}  // namespace
