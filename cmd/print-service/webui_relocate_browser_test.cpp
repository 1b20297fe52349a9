// The page in headless Chromium, driven by playwright-core, while the
// service looks for share hosts that changed their address: the search
// shows in the remote's line, then its result (the new address, or that
// the host was not found).
// ctest: labels=browser timeout=300 wrap=scripts/sandbox.sh
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cmd/print-service/testing/child.h"
#include "cmd/print-service/testing/webui_harness.h"
#include "cmd/print-service/webui.h"
#include "internal/base/file.h"
#include "internal/base/testing/scratch.h"
#include "internal/rprint/config.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

rprint::Remote remote(std::string id, std::string host, std::string printer, std::string addr, int port) {
  rprint::Remote r;
  r.ID = std::move(id);
  r.HostName = std::move(host);
  r.Addrs = std::vector<std::string>{std::move(addr)};
  r.Port = 9640;
  r.Printer = std::move(printer);
  r.LocalName = r.Printer + " " + r.HostName;
  r.LocalPort = port;
  return r;
}

// Step 1: both share hosts are being looked for; step 2: 办公室 answers at
// its new address 10.0.0.30, 仓库 was not found.
class MovingHostOps : public webui::ProtocolHosts,
                      public webui::CupsQueues,
                      public webui::Networks,
                      public webui::Following {
 public:
  explicit MovingHostOps(const std::atomic<int>& step) : step_(step) {}

  std::vector<std::string> ztAddrs() override { return {"10.147.17.5"}; }
  std::vector<std::string> lanAddrs() override { return {}; }
  bool ztInstalled() override { return true; }
  base::Result<std::vector<std::string>> queues() override {
    return std::vector<std::string>{"HP LaserJet 办公室", "Canon 仓库"};
  }
  asio::awaitable<base::Result<remote::InfoReply>> fetchInfo(std::string addr, int, std::string, std::string,
                                                             std::chrono::milliseconds) override {
    if (step_ < 2 || addr != "10.0.0.30") co_return base::Fail("连接超时");
    remote::InfoReply r;
    rprint::HostInfo& h = r.Info;
    h.Name = "办公室";
    h.Authorized = true;
    h.PDF = true;
    h.Printers = std::vector<rprint::PrinterInfo>{rprint::PrinterInfo{"HP LaserJet", "", "", "就绪", true, 0, true}};
    co_return r;
  }
  // What the page's pings learn changes nothing here.
  void answered(const rprint::Remote&, const std::string&, const rprint::HostInfo&) override {}
  void lost(const rprint::Remote&) override {}
  std::string search(const rprint::Remote& r) override {
    if (step_ < 2) return "searching";
    return r.ID == "r2" ? "notFound" : "";
  }

 private:
  const std::atomic<int>& step_;
};

TEST(RelocateInBrowser, SearchAndItsResultInTheRemotesLine) {
  std::string root = RVZ_SOURCE_DIR;
  ASSERT_TRUE(fs::exists(root + "/node_modules/playwright-core"))
      << "playwright-core is missing: run scripts/setup.sh (npm install)";
  ASSERT_TRUE(fs::exists("/usr/bin/chromium"));

  base::testing::TempDir dir;
  std::string cfg = dir.path() + "/config.json";
  rprint::Config c;
  c.Remotes = std::vector<rprint::Remote>{remote("r1", "办公室", "HP LaserJet", "10.0.0.20", 19640),
                                          remote("r2", "仓库", "Canon", "10.0.0.21", 19641)};
  ASSERT_TRUE(rprint::SaveConfig(cfg, c));

  // The service's side: "1" while both searches run, "2" once they ended.
  std::atomic<int> step{1};
  webui::Settings s;
  s.cfgPath = cfg;
  s.jobsPath = dir.path() + "/jobs.log";
  webui_test::Use(s, std::make_shared<MovingHostOps>(step));
  webui_test::Server server(std::move(s), "测试 Mac");
  ASSERT_GT(server.port(), 0);

  // Goes on when the page has shown the searches.
  std::atomic<bool> done{false};
  std::thread service([&] {
    while (!done) {
      if (step == 1 && base::ReadFile(dir.path() + "/step").value_or("") == "2") {
        c.Remotes->at(0).Addrs = std::vector<std::string>{"10.0.0.30"};
        if (rprint::SaveConfig(cfg, c)) step = 2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::string artifacts = std::string(RVZ_BINARY_DIR) + "/test-artifacts";
  fs::create_directories(artifacts);
  testing_support::Child node({"/usr/bin/node", root + "/cmd/print-service/testing/webui_relocate_browser.js",
                               "http://127.0.0.1:" + std::to_string(server.port()) + "/", artifacts, dir.path()});
  auto status = node.Wait(std::chrono::seconds(240));
  done = true;
  service.join();
  ASSERT_TRUE(status.has_value()) << "the browser script did not finish\n" << node.Stdout() << node.Stderr();
  EXPECT_EQ(*status, 0) << node.Stdout() << node.Stderr();
  EXPECT_EQ(step, 2);
}

}  // namespace
