// What became of the jobs on the office computer, in headless Chromium
// driven by playwright-core: each state of a job the share host tells of
// in words in the history's result column, a failed one in red with its
// message as text, and a printer waiting for paper on its remote's line.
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
#include "internal/rprint/config.h"
#include "internal/rprint/joblog.h"

namespace {

namespace fs = std::filesystem;

// The runtime's follower as the page meets it.
class Followed : public webui::Networks, public webui::RemoteJobs {
 public:
  std::map<std::string, rprint::JobStatus> states;

  std::vector<std::string> ztAddrs() override { return {"10.147.17.5"}; }
  std::vector<std::string> lanAddrs() override { return {}; }
  bool ztInstalled() override { return true; }
  std::map<std::string, rprint::JobStatus> remoteJobs() override { return states; }
};

TEST(RemoteJobsInBrowser, WhatBecameOfEachJobInWords) {
  std::string root = RVZ_SOURCE_DIR;
  ASSERT_TRUE(fs::exists(root + "/node_modules/playwright-core"))
      << "playwright-core is missing: run scripts/setup.sh (npm install)";
  ASSERT_TRUE(fs::exists("/usr/bin/chromium"));

  base::testing::TempDir dir;
  rprint::Config cfg;
  rprint::Remote r;
  r.ID = "r1";
  r.HostName = "OFFICE-PC";
  r.Addrs = std::vector<std::string>{"127.0.0.1"};
  r.Port = 9;  // nothing answers: the ping finds the host offline
  r.Printer = "Laser";
  r.LocalName = "前台激光";
  r.LocalPort = 19640;
  r.Mode = "pdf";
  r.Queue = "Viri_Front";
  cfg.Remotes = std::vector<rprint::Remote>{r};
  ASSERT_TRUE(rprint::SaveConfig(dir.path() + "/config.json", cfg));

  auto ops = std::make_shared<Followed>();
  rprint::JobLog log(dir.path() + "/jobs.log", 300);
  struct tc {
    const char* doc;
    std::optional<rprint::JobStatus> state;
  };
  // Oldest first; the newest one waits for paper.
  const std::vector<tc> cases = {
      {"none.pdf", std::nullopt},
      {"pending.pdf", rprint::JobStatus{"pending", 0, {}, ""}},
      {"held.pdf", rprint::JobStatus{"held", 0, {"job-hold-until-specified"}, ""}},
      {"processing.pdf", rprint::JobStatus{"processing", 1, {}, ""}},
      {"completed.pdf", rprint::JobStatus{"completed", 3, {}, "<i>旧的错误</i>"}},
      {"nopages.pdf", rprint::JobStatus{"completed", 0, {}, ""}},
      {"aborted.pdf", rprint::JobStatus{"aborted", 0, {}, "<b onmouseover=\"window.__pwned=1\">卡纸</b>"}},
      {"canceled.pdf", rprint::JobStatus{"canceled", 0, {}, ""}},
      {"needed.pdf", rprint::JobStatus{"pending", 0, {"media-needed"}, ""}},
      {"empty.pdf", rprint::JobStatus{"processing", 0, {"media-empty-error"}, ""}},
  };
  for (const auto& c : cases) {
    rprint::JobRecord j;
    j.Time = "2025-03-07 09:05:00";
    j.Dir = "out";
    j.Printer = "前台激光";
    j.Doc = c.doc;
    j.Peer = "OFFICE-PC";
    j.Bytes = 2048;
    j.Millis = 300;
    j.OK = true;
    log.Add(j);
    if (c.state) ops->states[delivery::JobFollower::HistoryKey(j)] = *c.state;
  }

  webui::Settings s;
  s.cfgPath = dir.path() + "/config.json";
  s.jobsPath = dir.path() + "/jobs.log";
  webui_test::Use(s, ops);
  webui_test::Server server(std::move(s), "测试 Mac");
  ASSERT_GT(server.port(), 0);

  std::string artifacts = std::string(RVZ_BINARY_DIR) + "/test-artifacts";
  fs::create_directories(artifacts);
  testing_support::Child node({"/usr/bin/node", root + "/cmd/print-service/testing/webui_remote_browser.js",
                               "http://127.0.0.1:" + std::to_string(server.port()) + "/", artifacts});
  auto status = node.Wait(std::chrono::seconds(240));
  ASSERT_TRUE(status.has_value()) << "the browser script did not finish\n" << node.Stdout() << node.Stderr();
  EXPECT_EQ(*status, 0) << node.Stdout() << node.Stderr();
  EXPECT_TRUE(fs::exists(artifacts + "/webui-remote-jobs.png"));
}

}  // namespace
