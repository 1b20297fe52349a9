#include "internal/macprint/run.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace macprint {
namespace {

using namespace std::chrono_literals;

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/dev/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(Run, BothStreamsInArrivalOrderTrimmed) {
  auto r = run(5s, "/bin/sh", {"-c", "echo ' out1'; echo err1 >&2; echo out2; echo 'err2  ' >&2"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "out1\nerr1\nout2\nerr2");
}

TEST(Run, FailuresNameTheProgram) {
  static const struct {
    const char* program;
    std::vector<std::string> args;
    const char* output;
    const char* error;
  } cases[] = {
      {"/bin/sh", {"-c", "echo 'lpadmin: Unable to connect' >&2; exit 1"}, "lpadmin: Unable to connect",
       "sh: lpadmin: Unable to connect"},
      {"/usr/bin/false", {}, "", "false: exit status 1"},
      {"/bin/sh", {"-c", "exit 3"}, "", "sh: exit status 3"},
      {"/no/such/lpstat", {}, "", "lpstat: fork/exec /no/such/lpstat: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = run(5s, c.program, c.args);
    ASSERT_FALSE(r.ok()) << c.program;
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.error->message(), c.error);
  }
}

TEST(Run, DeadlineKillsTheProgramAndItsChildren) {
  int before = openDescriptors();
  auto start = std::chrono::steady_clock::now();
  // The child's own child keeps the output pipe open: the deadline must not wait for it.
  auto r = run(300ms, "/bin/sh", {"-c", "echo started; sleep 30 & sleep 30"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.output, "started");
  EXPECT_EQ(r.error->message(), "sh: started");
  EXPECT_LT(took, 5s);

  auto quiet = run(200ms, "/bin/sleep", {"30"});
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error->message(), "sleep: signal: killed");

  // No zombie left behind and no descriptor leaked.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(openDescriptors(), before);
}

TEST(Run, ChildGetsNoInheritedDescriptors) {
  auto r = run(5s, "/bin/sh", {"-c", "ls /dev/fd/ | wc -l"});
  ASSERT_TRUE(r.ok());
  // 0, 1, 2 and the descriptor ls itself opens for the directory.
  EXPECT_EQ(r.output, "4");
}

TEST(Run, StandardOutputOnlyOnRequest) {
  auto r = run(5s, "/bin/sh", {"-c", "echo 'warning: no name' >&2; echo ' Office Mac '"}, Streams::OutputOnly);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, "Office Mac");

  auto bad = run(5s, "/bin/sh", {"-c", "echo half; echo oops >&2; exit 2"}, Streams::OutputOnly);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error->message(), "sh: half");
}

// CUPS's tools answer in the user's language; what is read from them must
// not depend on it. The rest of the environment reaches the tool unchanged.
TEST(Run, ToolsRunInTheCLocaleUnlessTheyTalkToTheUser) {
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  ::setenv("LC_ALL", "zh_CN.UTF-8", 1);
  ::setenv("RVZ_RUN_PROBE", "kept", 1);
  const std::vector<std::string> show{"-c", "echo \"$LC_ALL|$LANG|$RVZ_RUN_PROBE\"; env | grep -c '^LC_ALL='"};
  auto tool = run(5s, "/bin/sh", show);
  auto dialog = run(5s, "/bin/sh", show, Streams::Both, Locale::Inherited);
  ::unsetenv("LC_ALL");
  auto unset = run(5s, "/bin/sh", show);
  ::unsetenv("LANG");
  ::unsetenv("RVZ_RUN_PROBE");
  EXPECT_EQ(tool.output, "C|zh_CN.UTF-8|kept\n1");
  EXPECT_EQ(dialog.output, "zh_CN.UTF-8|zh_CN.UTF-8|kept\n1");
  EXPECT_EQ(unset.output, "C|zh_CN.UTF-8|kept\n1");
}

// The daemon blocks SIGTERM and SIGINT in every thread for sigwait, and a
// process may ignore signals: none of that may reach the tools it starts.
TEST(Run, ToolsStartWithNoSignalBlockedOrIgnored) {
  std::string status;
  RunResult stopped;
  std::chrono::steady_clock::duration took{};
  std::thread t([&] {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGTERM);
    ::sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction ign {}, oldHup {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ign, &oldHup);

    auto r = run(5s, "/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});
    status = r.ok() ? r.output : r.error->message();
    // A tool that sends itself SIGTERM ends at once instead of running on.
    auto t0 = std::chrono::steady_clock::now();
    stopped = run(20s, "/bin/sh", {"-c", "kill -TERM $$; sleep 10"});
    took = std::chrono::steady_clock::now() - t0;

    ::sigaction(SIGHUP, &oldHup, nullptr);
  });
  t.join();
#if defined(__linux__)
  // (macOS has no such file to show it.)
  EXPECT_EQ(status, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000");
#endif
  ASSERT_FALSE(stopped.ok());
  // The system's name of the signal: "Terminated" on Linux, "Terminated: 15" on macOS.
  EXPECT_EQ(stopped.error->message(), std::string("sh: signal: ") + ::strsignal(SIGTERM));
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace macprint
