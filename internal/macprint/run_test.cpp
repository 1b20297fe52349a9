#include "internal/macprint/run.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

namespace macprint {
namespace {

using namespace std::chrono_literals;

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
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
      {"/bin/false", {}, "", "false: exit status 1"},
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
  auto r = run(5s, "/bin/sh", {"-c", "ls /proc/self/fd | wc -l"});
  ASSERT_TRUE(r.ok());
  // 0, 1, 2 and the descriptor ls itself opens for the directory.
  EXPECT_EQ(r.output, "4");
}

}  // namespace
}  // namespace macprint
