// The scan endpoint with the real discovery, inside a network namespace of
// the test's own: only loopback and a veth pair the test makes, with a test
// share host listening in there.
// ctest: labels=netns timeout=300 wrap=scripts/sandbox.sh needs=print-service,rvz-test-share-host
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "cmd/print-service/launcher.h"
#include "cmd/print-service/testing/child.h"
#include "cmd/print-service/testing/webui_harness.h"
#include "internal/base/json.h"
#include "internal/base/testing/scratch.h"
#include "internal/macprint/run.h"

namespace {

constexpr const char* kIP = "/usr/sbin/ip";

bool ip(const std::vector<std::string>& args) {
  return macprint::run(std::chrono::seconds(10), kIP, args).ok();
}

TEST(WebUIScan, FindsTheShareHostThroughTheTypedAddresses) {
  ASSERT_EQ(std::getenv("RVZ_IN_SANDBOX"), std::string("1")) << "run through scripts/sandbox.sh";
  // A small LAN of our own: this computer at 192.168.77.1/30, one more
  // address on it that answers nothing.
  ASSERT_TRUE(ip({"link", "add", "rvzui0", "type", "veth", "peer", "name", "rvzui1"}));
  ASSERT_TRUE(ip({"addr", "add", "192.168.77.1/30", "dev", "rvzui0"}));
  ASSERT_TRUE(ip({"link", "set", "rvzui0", "up"}));
  ASSERT_TRUE(ip({"link", "set", "rvzui1", "up"}));

  base::testing::TempDir scratch;
  const std::string& dir = scratch.path();
  testing_support::Child host({std::string(RVZ_BINARY_DIR) + "/rvz-test-share-host", "-dir", dir + "/jobs",
                               "-printer", "Office Laser", "-port", "9640", "-key", "k3y", "-name", "OFFICE-PC"});
  ASSERT_TRUE(host.WaitReady([] { return launcher::uiAlive(9640, std::chrono::milliseconds(200)); })) << host.Stderr();

  webui::Settings s;
  s.cfgPath = dir + "/config.json";
  s.jobsPath = dir + "/jobs.log";
  webui_test::Server server(s);

  // The key is used without its blanks; the host, reached twice, is listed once.
  auto r = webui_test::Action(server.port(), "/api/scan",
                              R"({"key":" k3y ","extra":"127.0.0.1，office-pc、127.0.0.1:9640 127.0.0.1"})");
  auto v = base::json::Parse(r.body);
  ASSERT_TRUE(v) << r.body;
  ASSERT_TRUE((*v)["hosts"].is_array()) << r.body;
  ASSERT_EQ((*v)["hosts"].size(), 1u) << r.body;
  const auto& h = (*v)["hosts"][0];
  EXPECT_EQ(h["addr"], "127.0.0.1");
  EXPECT_EQ(h["info"]["name"], "OFFICE-PC");
  EXPECT_EQ(h["info"]["authorized"], true);
  EXPECT_EQ(h["info"]["printers"][0]["name"], "Office Laser");
  EXPECT_THAT(r.body, ::testing::StartsWith("{\"hosts\":[{\"addr\":\"127.0.0.1\",\"info\":{\"name\":\"OFFICE-PC\""));

  // Nothing typed and nothing on the networks: an empty list, never null.
  r = webui_test::Action(server.port(), "/api/scan", R"({"key":"","extra":""})");
  EXPECT_EQ(r.body, "{\"hosts\":[]}\n");
  EXPECT_EQ(webui_test::Action(server.port(), "/api/scan", R"({"extra":5})").body, "{\"error\":\"请求不对\"}\n");

  server.Stop();
  host.Signal(SIGTERM);
  host.Wait(std::chrono::seconds(10));
  ip({"link", "del", "rvzui0"});
  std::filesystem::remove_all(dir);
}

}  // namespace
