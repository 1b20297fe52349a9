// The page's waiting jobs in headless Chromium, driven by playwright-core:
// each job shows with its state in words, a hostile document name stays
// text, and release and cancel reach the forwarders (cancel only once
// confirmed).
// ctest: labels=browser timeout=300 wrap=scripts/sandbox.sh
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <ctime>
#include <filesystem>
#include <mutex>

#include "cmd/print-service/testing/child.h"
#include "cmd/print-service/testing/webui_harness.h"
#include "cmd/print-service/webui.h"
#include "internal/base/testing/scratch.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// If the page inserted this name as markup, the broken image would run its handler and set
// window.__pwned, which a script in the page can look for. The ampersand and the double quotes are
// further characters that HTML treats specially.
constexpr const char* kHostileDoc = "<img src=x onerror=\"window.__pwned=1\">周报 & \"终稿\".pdf";
constexpr const char* kHostileError = "<b>连接被对方重置</b>";

// The forwarders' side: the jobs that wait, and what the page asked.
struct Forwarders {
  // Guards both lists below, which the web UI's calls and the test body share.
  std::mutex mu;
  std::vector<rprint::WaitingJob> jobs;
  std::vector<std::string> calls;

  // Notes the call before looking the job up, so even a request for an unknown job leaves a trace
  // in calls. The text is taken by value because the coroutine body runs only once awaited, after
  // the caller's temporary string is gone. Nothing is awaited inside, so the lock is never held
  // across a suspension.
  asio::awaitable<base::Result<void>> act(std::string what, int job) {
    std::lock_guard lock(mu);
    calls.push_back(what + " " + std::to_string(job));
    auto it = std::find_if(jobs.begin(), jobs.end(), [&](const auto& j) { return j.Job == job; });
    if (it == jobs.end()) co_return base::Fail(rprint::kNoWaitingJob);
    // Erased before the check for 43, so that job leaves the list although its release reports a
    // failure.
    jobs.erase(it);
    // Job 43 went away on its own (printed or cancelled in CUPS) while the
    // page still listed it.
    if (job == 43) co_return base::Fail(rprint::kNoWaitingJob);
    co_return base::Ok();
  }
};

rprint::WaitingJob waitingJob(int id, std::string doc, std::string state, int attempts, std::string error) {
  rprint::WaitingJob j;
  j.Job = id;
  j.Remote = "r1";
  j.LocalName = "前台激光";
  j.Doc = std::move(doc);
  j.Bytes = 1536;
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  // Lets mktime work out whether daylight saving applies. The time is local, so the page shows
  // 2025-03-07 09:05 in whatever zone the test runs.
  tm.tm_isdst = -1;
  j.Since = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  j.State = std::move(state);
  j.Attempts = attempts;
  j.Error = std::move(error);
  return j;
}

class ForwarderOps : public webui::Networks, public webui::WaitingJobs {
 public:
  explicit ForwarderOps(std::shared_ptr<Forwarders> f) : fw(std::move(f)) {}

  std::vector<std::string> ztAddrs() override { return {"10.147.17.5"}; }
  std::vector<std::string> lanAddrs() override { return {}; }
  bool ztInstalled() override { return true; }
  // Returns a copy made under the lock, since act may erase from the list while the caller still
  // walks its result.
  std::vector<rprint::WaitingJob> waiting() override {
    std::lock_guard lock(fw->mu);
    return fw->jobs;
  }
  asio::awaitable<base::Result<void>> release(int job) override { return fw->act("release", job); }
  asio::awaitable<base::Result<void>> cancel(int job) override { return fw->act("cancel", job); }

 private:
  std::shared_ptr<Forwarders> fw;
};

TEST(WaitingJobsInBrowser, StateReleaseCancelAndHostileNames) {
  std::string root = RVZ_SOURCE_DIR;
  ASSERT_TRUE(fs::exists(root + "/node_modules/playwright-core"))
      << "playwright-core is missing: run scripts/setup.sh (npm install)";
  ASSERT_TRUE(fs::exists("/usr/bin/chromium"));

  base::testing::TempDir dir;
  auto fw = std::make_shared<Forwarders>();
  // The three jobs differ on purpose: 41 has hostile text in both name and error, 42 is uncertain
  // without an error, and 43 has no document name and no attempts yet.
  fw->jobs = {waitingJob(41, kHostileDoc, "held", 3, kHostileError), waitingJob(42, "合同.pdf", "uncertain", 1, ""),
              waitingJob(43, "", "held", 0, "")};

  webui::Settings s;
  s.cfgPath = dir.path() + "/config.json";
  s.jobsPath = dir.path() + "/jobs.log";
  webui_test::Use(s, std::make_shared<ForwarderOps>(fw));
  webui_test::Server server(std::move(s), "测试 Mac");
  ASSERT_GT(server.port(), 0);

  std::string artifacts = std::string(RVZ_BINARY_DIR) + "/test-artifacts";
  fs::create_directories(artifacts);
  testing_support::Child node({"/usr/bin/node", root + "/cmd/print-service/testing/webui_wait_browser.js",
                               "http://127.0.0.1:" + std::to_string(server.port()) + "/", artifacts});
  // Shorter than the 300 seconds ctest allows, so a hanging script still ends in a failure that
  // prints its output.
  auto status = node.Wait(std::chrono::seconds(240));
  ASSERT_TRUE(status.has_value()) << "the browser script did not finish\n" << node.Stdout() << node.Stderr();
  EXPECT_EQ(*status, 0) << node.Stdout() << node.Stderr();
  EXPECT_TRUE(fs::exists(artifacts + "/webui-waiting.png"));

  std::lock_guard lock(fw->mu);
  // The whole list is compared, so the order counts too, and one extra call fails the test.
  EXPECT_EQ(fw->calls, (std::vector<std::string>{"release 41", "release 43", "cancel 42"}))
      << "a cancel that was not confirmed must send nothing";
  EXPECT_TRUE(fw->jobs.empty());
}

}  // namespace
