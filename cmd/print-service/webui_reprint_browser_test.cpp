// "再打一次" on the page, in headless Chromium driven by playwright-core:
// a job that failed at the office printer and whose copy is kept offers the
// button; a click sends it once and the line says so; a refusal is shown
// in red; a job without a copy offers nothing.
// ctest: labels=browser timeout=300 wrap=scripts/sandbox.sh
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <filesystem>
#include <map>
#include <mutex>

#include "cmd/print-service/testing/child.h"
#include "cmd/print-service/testing/webui_harness.h"
#include "cmd/print-service/webui.h"
#include "internal/base/testing/scratch.h"
#include "internal/delivery/follow.h"
#include "internal/delivery/kept_copies.h"
#include "internal/rprint/config.h"
#include "internal/rprint/joblog.h"

namespace {

namespace fs = std::filesystem;

rprint::JobRecord line(const char* doc) {
  rprint::JobRecord j;
  j.Time = "2025-03-07 09:05:00";
  j.Dir = "out";
  j.Printer = "前台激光";
  j.Doc = doc;
  j.Peer = "OFFICE-PC";
  j.Bytes = 2048;
  j.Millis = 300;
  j.OK = true;
  return j;
}

// The runtime's follower and kept copies as the page meets them: a.pdf's
// copy goes again, b.pdf's is refused by the print system.
class Failed : public webui::Networks, public webui::RemoteJobs {
 public:
  std::vector<std::string> ztAddrs() override { return {"10.147.17.5"}; }
  std::vector<std::string> lanAddrs() override { return {}; }
  bool ztInstalled() override { return true; }
  std::map<std::string, rprint::JobStatus> remoteJobs() override {
    std::map<std::string, rprint::JobStatus> out;
    for (const char* doc : {"a.pdf", "b.pdf", "c.pdf"}) {
      out[delivery::JobFollower::HistoryKey(line(doc))] = rprint::JobStatus{"aborted", 0, {}, "卡纸"};
    }
    return out;
  }
  std::map<std::string, delivery::KeptView> reprints() override {
    std::lock_guard lk(mu);
    return {{delivery::JobFollower::HistoryKey(line("a.pdf")), delivery::KeptView{std::string(32, 'a'), sentA}},
            {delivery::JobFollower::HistoryKey(line("b.pdf")), delivery::KeptView{std::string(32, 'b'), false}}};
  }
  boost::asio::awaitable<base::Result<void>> reprint(std::string token) override {
    std::lock_guard lk(mu);
    calls.push_back(token);
    if (token == std::string(32, 'a') && !sentA) {
      sentA = true;
      co_return base::Ok();
    }
    if (token == std::string(32, 'a')) co_return base::Fail(delivery::kReprintedAlready);
    co_return base::Fail("再打一次失败: 交回本机队列失败: lp: 打印系统不在");
  }

  std::mutex mu;
  bool sentA = false;
  std::vector<std::string> calls;
};

TEST(ReprintInBrowser, AFailedJobIsSentAgainFromTheHistory) {
  std::string root = RVZ_SOURCE_DIR;
  ASSERT_TRUE(fs::exists(root + "/node_modules/playwright-core"))
      << "playwright-core is missing: run scripts/setup.sh (npm install)";
  ASSERT_TRUE(fs::exists("/usr/bin/chromium"));

  base::testing::TempDir dir;
  rprint::Config cfg;
  ASSERT_TRUE(rprint::SaveConfig(dir.path() + "/config.json", cfg));
  rprint::JobLog log(dir.path() + "/jobs.log", 300);
  for (const char* doc : {"c.pdf", "b.pdf", "a.pdf"}) log.Add(line(doc));

  auto ops = std::make_shared<Failed>();
  webui::Settings s;
  s.cfgPath = dir.path() + "/config.json";
  s.jobsPath = dir.path() + "/jobs.log";
  webui_test::Use(s, ops);
  webui_test::Server server(std::move(s), "测试 Mac");
  ASSERT_GT(server.port(), 0);

  std::string artifacts = std::string(RVZ_BINARY_DIR) + "/test-artifacts";
  fs::create_directories(artifacts);
  testing_support::Child node({"/usr/bin/node", root + "/cmd/print-service/testing/webui_reprint_browser.js",
                               "http://127.0.0.1:" + std::to_string(server.port()) + "/", artifacts});
  auto status = node.Wait(std::chrono::seconds(240));
  ASSERT_TRUE(status.has_value()) << "the browser script did not finish\n" << node.Stdout() << node.Stderr();
  EXPECT_EQ(*status, 0) << node.Stdout() << node.Stderr();
  std::lock_guard lk(ops->mu);
  EXPECT_EQ(ops->calls, (std::vector<std::string>{std::string(32, 'a'), std::string(32, 'b')}));
}

}  // namespace
