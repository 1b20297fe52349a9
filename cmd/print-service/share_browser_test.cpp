// The page's sharing section in headless Chromium against the real service
// and the sandbox's CUPS: sharing turned on for a local queue with a new
// key is found by a search; turned off, the share port closes.
// ctest: labels=browser,cups timeout=300 wrap=scripts/sandbox.sh needs=print-service
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/print-service/testing/child.h"
#include "internal/base/file.h"
#include "internal/base/testing/scratch.h"
#include "internal/macprint/run.h"
#include "internal/rprint/config.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool portOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return open;
}

TEST(SharePageInBrowser, OnFoundOff) {
  ASSERT_EQ(std::getenv("RVZ_IN_SANDBOX"), std::string("1")) << "run through scripts/sandbox.sh";
  std::string root = RVZ_SOURCE_DIR;
  ASSERT_TRUE(fs::exists(root + "/node_modules/playwright-core"))
      << "playwright-core is missing: run scripts/setup.sh (npm install)";
  base::testing::TempDir dir;
  auto q = macprint::run(30s, macprint::kLpadmin, {"-p", "Front_Desk", "-E", "-v", "socket://127.0.0.1:9", "-m", "raw"});
  ASSERT_TRUE(q.ok()) << q.output;

  testing_support::Child service({testing_support::ServiceBinary(), "-daemon"},
                                 testing_support::ChildOptions{{"RVZ_DATA_DIR=" + dir.path()}});
  auto logged = [&](const std::string& text, std::chrono::seconds limit) {
    return service.WaitForStderr([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
  };
  // The browser opens the page once it answers (the service logs its start
  // before it asks CUPS for the first time and then listens).
  ASSERT_TRUE(service.WaitReady([] { return portOpen(9641); })) << service.Stderr();

  std::string artifacts = std::string(RVZ_BINARY_DIR) + "/test-artifacts";
  fs::create_directories(artifacts);
  testing_support::Child node({"/usr/bin/node", root + "/cmd/print-service/testing/share_browser.js",
                               "http://127.0.0.1:9641/", artifacts, "Front_Desk"});
  auto status = node.Wait(240s);
  ASSERT_TRUE(status.has_value()) << "the browser script did not finish\n" << node.Stdout() << node.Stderr();
  EXPECT_EQ(*status, 0) << node.Stdout() << node.Stderr() << service.Stderr();

  // What the page saved, and that the key never reached the log.
  std::string out = node.Stdout();
  auto at = out.find("KEY=");
  ASSERT_NE(at, std::string::npos) << out;
  std::string key = out.substr(at + 4, 16);
  auto cfg = rprint::LoadConfig(dir.path() + "/config.json");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Share.Key, key);
  EXPECT_EQ(cfg->Share.Printers, std::vector<std::string>{"Front_Desk"});
  EXPECT_FALSE(cfg->Share.Enabled);
  EXPECT_TRUE(logged("共享端已在端口 9640 监听，共享 [Front_Desk]", 1s)) << service.Stderr();
  ASSERT_TRUE(logged("共享已关闭", testing_support::kStartLimit)) << service.Stderr();
  EXPECT_FALSE(portOpen(9640));
  EXPECT_EQ(service.Stderr().find(key), std::string::npos);

  service.Signal(SIGTERM);
  EXPECT_TRUE(service.Wait(40s));
  macprint::run(30s, macprint::kLpadmin, {"-x", "Front_Desk"});
}

}  // namespace
