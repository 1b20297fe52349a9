// The service with a remote printer on every local port (260), started the
// way launchd starts a daemon on macOS: with a soft limit of 256 open
// files, which 260 listening sockets alone do not fit in, and a higher
// hard limit. The service raises its own limit at start, says so, and
// every forwarder listens. Runs in a network namespace of its own (the
// forwarders' ports are fixed) with a private cupsd.
// ctest: labels=daemon timeout=300 wrap=scripts/sandbox.sh needs=print-service
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "cmd/print-service/testing/child.h"
#include "internal/base/file.h"
#include "internal/base/testing/scratch.h"
#include "internal/rprint/config.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ServiceBinary;

constexpr int kFirstPort = 19640;
constexpr int kRemotes = 260;  // 19640 to 19899: every port a remote may have

// The TCP ports listened on at 127.0.0.1 in this network namespace.
std::set<int> loopbackListeners() {
  std::set<int> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    // 0100007F is 127.0.0.1; 0A is LISTEN.
    if (state == "0A" && local.rfind("0100007F:", 0) == 0) out.insert(std::stoi(local.substr(9), nullptr, 16));
  }
  return out;
}

TEST(ManyRemotes, EveryForwarderListensUnderTheLimitTheServiceRaisedItself) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit (util-linux) is missing";
  base::testing::TempDir tmp;
  const std::string data = tmp.path() + "/data";
  ASSERT_TRUE(base::MkdirAll(data, 0755));
  // Plain (non-PDF) remotes: the service makes no print queue for them at
  // start, so that 260 of them start in seconds; their forwarders are the
  // same as any.
  rprint::Config cfg;
  cfg.Remotes.emplace();
  for (int i = 0; i < kRemotes; i++) {
    rprint::Remote r;
    r.ID = fmt::format("{:012x}", 0xa00000 + i);
    r.HostName = "办公室";
    r.Addrs = std::vector<std::string>{"127.0.0.1"};
    r.Port = 9;
    r.Printer = fmt::format("Printer {}", i);
    r.LocalName = fmt::format("Office {}", i);
    r.LocalPort = kFirstPort + i;
    cfg.Remotes->push_back(r);
  }
  ASSERT_TRUE(rprint::SaveConfig(data + "/config.json", cfg));
  ASSERT_EQ(loopbackListeners().count(kFirstPort), 0u);

  // A launch daemon's soft limit, under a hard limit the size of macOS's
  // OPEN_MAX.
  Child p({"/usr/bin/prlimit", "--nofile=256:10240", ServiceBinary(), "-daemon"},
          {.env = {"RVZ_DATA_DIR=" + data}});
  ASSERT_TRUE(p.WaitForStderr([](const std::string& e) {
    return std::regex_search(e, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 最多同时打开 10240 个文件（启动时 256 个）\n)"));
  })) << p.Stderr();
  std::set<int> listening;
  const bool all = p.WaitReady([&] {
    listening = loopbackListeners();
    for (int port = kFirstPort; port < kFirstPort + kRemotes; port++) {
      if (!listening.count(port)) return false;
    }
    return true;
  });
  EXPECT_TRUE(all) << "listening on " << listening.size() << " ports\n" << p.Stderr();
  EXPECT_TRUE(p.WaitForStderr([](const std::string& e) {
    size_t n = 0;
    for (size_t at = 0; (at = e.find("已就绪（本机端口 ", at)) != std::string::npos; at++) n++;
    return n == kRemotes;
  })) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("转发启动失败"), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("Too many open files"), std::string::npos) << p.Stderr();

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(60s).value_or(-1), 0) << p.Stderr();
}

}  // namespace
