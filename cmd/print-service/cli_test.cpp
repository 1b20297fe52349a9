// ctest: needs=print-service
// The command line of the real executable: flags, exit statuses, output.
#include <gtest/gtest.h>

#include <chrono>

#include "testing/child.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ServiceBinary;

// Spelled out here instead of taken from cli::Usage, so a change to a flag, its text or the layout
// must be made in both places.
const char* kUsage =
    "Usage of print-service:\n"
    "  -daemon\n"
    "    \t以后台服务运行（LaunchDaemon 调用）\n"
    "  -remove-queues\n"
    "    \t删除本机所有 Dazozazu 的打印队列（卸载脚本调用，要 root）\n"
    "  -version\n"
    "    \t显示版本号\n";

// Each row starts the executable afresh and compares its exit status and output, which covers
// parsing and the choice of mode together.
TEST(CommandLine, FlagsChooseTheModeAndExitStatus) {
  static const struct {
    std::vector<std::string> args;
    int status;
    const char* out;
    std::string err;
  } cases[] = {
      {{"-version"}, 0, "1.0.0\n", ""},
      {{"--version"}, 0, "1.0.0\n", ""},
      {{"-version=true"}, 0, "1.0.0\n", ""},
      {{"-version", "-daemon"}, 0, "1.0.0\n", ""},                // version comes first
      {{"-remove-queues", "-version"}, 0, "1.0.0\n", ""},
      {{"-h"}, 0, "", kUsage},
      {{"-help"}, 0, "", kUsage},
      {{"-nosuch"}, 2, "", std::string("flag provided but not defined: -nosuch\n") + kUsage},
      {{"-version=maybe"}, 2, "", std::string("invalid boolean value \"maybe\" for -version: parse error\n") + kUsage},
      {{"stray", "-version"}, 0, "", ""},  // flags end at the first argument that is not one: the launcher runs
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{ServiceBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The data directory does not exist, so the row that reaches the launcher finds no
    // configuration there.
    Child p(argv, {.env = {"RVZ_DATA_DIR=/nonexistent/rvz-cli-test"}});
    auto st = p.Wait(20s);
    // Stops the test on a timeout, because the status read below would be empty.
    ASSERT_TRUE(st.has_value()) << c.args[0];
    std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(*st, c.status) << label;
    EXPECT_EQ(p.Stdout(), c.out) << label;
    // A row with status 0 and no expected error text leaves standard error unchecked, as for
    // "stray", where the launcher may write messages of its own.
    if (c.status != 0 || !c.err.empty()) {
      EXPECT_EQ(p.Stderr(), c.err) << label;
    }
  }
}

}  // namespace
