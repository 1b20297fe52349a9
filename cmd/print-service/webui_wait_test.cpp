// The waiting jobs in the web UI's API: their list in the state reply and
// the release and cancel actions, with the forwarders stood in.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>

#include "cmd/print-service/testing/webui_harness.h"
#include "cmd/print-service/webui.h"
#include "internal/base/task.h"
#include "internal/base/testing/scratch.h"

namespace {

namespace asio = boost::asio;
using webui_test::Action;
using webui_test::Reply;
using webui_test::Send;

// Takes the date as people write it, while std::tm counts years from 1900 and months from 0:
// (2025, 3, 7, 9, 5, 3) becomes tm_year 125 and tm_mon 2. The reply formats in local time as well,
// so the expected "2025-03-07 09:05:03" holds in any time zone.
std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The forwarders as the page's actions see them: job 7 waits, job 9 is
// one whose release the print system refuses.
struct Waiting {
  std::mutex mu;
  std::vector<rprint::WaitingJob> jobs;
  std::vector<std::string> calls;

  void note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  // Hands out a copy, so a test can inspect the calls without holding the lock.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// The network answers are fixed because they appear literally in the state reply that the tests
// compare.
class WaitingOps : public webui::Networks, public webui::WaitingJobs {
 public:
  explicit WaitingOps(std::shared_ptr<Waiting> world) : w(std::move(world)) {}

  std::vector<std::string> ztAddrs() override { return {}; }
  std::vector<std::string> lanAddrs() override { return {"192.168.1.7"}; }
  bool ztInstalled() override { return false; }
  std::vector<rprint::WaitingJob> waiting() override {
    std::lock_guard lock(w->mu);
    return w->jobs;
  }
  asio::awaitable<base::Result<void>> release(int job) override { return act("release", job); }
  asio::awaitable<base::Result<void>> cancel(int job) override { return act("cancel", job); }

 private:
  // The answer depends on the number alone and never on the jobs list, so the action tests need
  // not fill that list. The call is noted first, which lets a test tell a refusal given here from
  // one the web UI gave without asking. The text is passed by value so that it outlives the
  // caller's temporary until the coroutine runs.
  asio::awaitable<base::Result<void>> act(std::string what, int job) {
    w->note(what + " " + std::to_string(job));
    if (job == 9) co_return base::Fail("放行作业失败: lp: 打印系统没有响应");
    if (job != 7) co_return base::Fail(rprint::kNoWaitingJob);
    co_return base::Ok();
  }

  std::shared_ptr<Waiting> w;
};

class WaitingAPI : public ::testing::Test {
 protected:
  // The settings must be complete before the server is built, because they are moved into it.
  void SetUp() override {
    webui::Settings s;
    s.cfgPath = dir.path() + "/config.json";
    s.jobsPath = dir.path() + "/jobs.log";
    webui_test::Use(s, std::make_shared<WaitingOps>(world));
    server = std::make_unique<webui_test::Server>(std::move(s));
  }

  base::testing::TempDir dir;
  std::shared_ptr<Waiting> world = std::make_shared<Waiting>();
  // Declared last and therefore destroyed first, while the directory that holds its config and job
  // log paths still exists.
  std::unique_ptr<webui_test::Server> server;
};

// Compares the whole body, so the order of the keys is checked along with their values, and
// "waiting" must come last.
TEST_F(WaitingAPI, StateListsTheWaitingJobsAsTheNinthKey) {
  rprint::WaitingJob held;
  held.Job = 41;
  held.Remote = "aaaaaaaaaaaa";
  held.LocalName = "前台激光";
  held.Doc = "<img src=x onerror=alert(1)> & 报告.pdf";
  held.Bytes = 1536;
  held.Since = localTime(2025, 3, 7, 9, 5, 3);
  held.State = "held";
  held.Attempts = 2;
  held.Error = "连接被对方重置";
  // Doc, Bytes and Error are left unset here: the reply must still carry them, as "", 0 and "",
  // instead of dropping the keys.
  rprint::WaitingJob unsure;
  unsure.Job = 42;
  unsure.Remote = "bbbbbbbbbbbb";
  unsure.LocalName = "Back";
  // The last second of a year, where a slip in the month or the time zone would show up as another
  // date.
  unsure.Since = localTime(2025, 12, 31, 23, 59, 59);
  unsure.State = "uncertain";
  unsure.Attempts = 1;
  world->jobs = {held, unsure};

  Reply r = Send(server->port(), "GET", "/api/state");
  ASSERT_EQ(r.status, 200);
  std::string want =
      "{\"version\":\"1.0.0\",\"machine\":\"TEST-MAC\",\"ztAddrs\":[],\"lanAddrs\":[\"192.168.1.7\"],"
      "\"ztInstalled\":false,\"remotes\":[],\"jobs\":[],\"download\":\"" + std::string(webui::kDownloadURL) + "\","
      "\"waiting\":["
      "{\"job\":41,\"remote\":\"aaaaaaaaaaaa\",\"localName\":\"前台激光\","
      "\"doc\":\"\\u003cimg src=x onerror=alert(1)\\u003e \\u0026 报告.pdf\",\"bytes\":1536,"
      "\"since\":\"2025-03-07 09:05:03\",\"state\":\"held\",\"attempts\":2,\"error\":\"连接被对方重置\"},"
      "{\"job\":42,\"remote\":\"bbbbbbbbbbbb\",\"localName\":\"Back\",\"doc\":\"\",\"bytes\":0,"
      "\"since\":\"2025-12-31 23:59:59\",\"state\":\"uncertain\",\"attempts\":1,\"error\":\"\"}]}\n";
  EXPECT_EQ(r.body, want);

  // With no jobs the key must stay, holding an empty array, neither null nor missing.
  world->jobs.clear();
  r = Send(server->port(), "GET", "/api/state");
  EXPECT_TRUE(r.body.ends_with(",\"waiting\":[]}\n")) << r.body;
}

TEST_F(WaitingAPI, ReleaseAndCancelReplies) {
  // The rows cover each way a request can end. An unknown key beside the number is ignored, but a
  // number sent as a string, an empty body or a bare array fails to decode and reaches no
  // forwarder. Only 0 is turned away by value, so -3 is passed on and refused there like the
  // unknown job 8.
  static constexpr struct {
    const char* path;
    const char* body;
    const char* reply;
    const char* call;  // what reached the forwarders; nullptr: nothing
  } cases[] = {
      {"/api/release", "{\"job\":7}", "{\"ok\":true}\n", "release 7"},
      {"/api/cancel", "{\"job\":7,\"extra\":1}", "{\"ok\":true}\n", "cancel 7"},
      {"/api/release", "{\"job\":8}", "{\"error\":\"找不到这个等待中的作业，请刷新页面\"}\n", "release 8"},
      {"/api/cancel", "{\"job\":8}", "{\"error\":\"找不到这个等待中的作业，请刷新页面\"}\n", "cancel 8"},
      {"/api/release", "{\"job\":9}", "{\"error\":\"放行作业失败: lp: 打印系统没有响应\"}\n", "release 9"},
      // No job number at all is no job; the forwarders are not asked.
      {"/api/cancel", "{}", "{\"error\":\"找不到这个等待中的作业，请刷新页面\"}\n", nullptr},
      // Not yet in the print system: the forwarders number it below zero.
      {"/api/release", "{\"job\":-3}", "{\"error\":\"找不到这个等待中的作业，请刷新页面\"}\n", "release -3"},
      {"/api/cancel", "{\"job\":\"7\"}", "{\"error\":\"请求不对\"}\n", nullptr},
      {"/api/release", "", "{\"error\":\"请求不对\"}\n", nullptr},
      {"/api/cancel", "[7]", "{\"error\":\"请求不对\"}\n", nullptr},
  };
  for (const auto& c : cases) {
    // The fixture's call list grows across all rows, so each row is judged by the growth it
    // causes: one entry or none.
    size_t before = world->seen().size();
    Reply r = Action(server->port(), c.path, c.body);
    // Refusals also come with status 200; only the body tells them from success.
    EXPECT_EQ(r.status, 200) << c.path << " " << c.body;
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
    auto seen = world->seen();
    if (c.call) {
      // An assertion that ends the test, because back() on an empty list would be undefined.
      ASSERT_EQ(seen.size(), before + 1) << c.path << " " << c.body;
      EXPECT_EQ(seen.back(), c.call);
    } else {
      EXPECT_EQ(seen.size(), before) << c.path << " " << c.body;
    }
  }
}

// A web UI without a running service (no forwarders): nothing waits, and
// no job can be released or cancelled.
TEST(WaitingDefaults, WithoutForwardersNothingWaits) {
  base::testing::TempDir dir;
  webui::Settings s;
  s.cfgPath = dir.path() + "/config.json";
  s.jobsPath = dir.path() + "/jobs.log";
  webui_test::Use(s, std::make_shared<WaitingOps>(std::make_shared<Waiting>()));
  // Cleared after Use, so that nothing set there remains, and before the settings move into the
  // server. Job 7 is the one WaitingOps would accept, so the refusal below can only come from the
  // web UI's own check for missing forwarders.
  s.waiting = nullptr;
  webui_test::Server server(std::move(s));
  EXPECT_TRUE(Send(server.port(), "GET", "/api/state").body.ends_with(",\"waiting\":[]}\n"));
  EXPECT_EQ(Action(server.port(), "/api/release", "{\"job\":7}").body,
            std::string("{\"error\":\"") + rprint::kNoWaitingJob + "\"}\n");
}

}  // namespace
