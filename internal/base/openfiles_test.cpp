// The service's own limit of open files: raised at start as far as the
// system allows, and given back to the programs it starts.
#include "internal/base/openfiles.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/platform.h"

namespace base {
namespace {

TEST(OpenFiles, RaisedToTheCeilingAndGivenBackToChildren) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const uint64_t ceiling = platform::OpenFilesCeiling(old.rlim_max);
  if (ceiling <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise: " << old.rlim_max;
  // A launch daemon's soft limit.
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  OpenFileLimit got = RaiseOpenFileLimit();
  EXPECT_EQ(got.before, 256u);
  EXPECT_EQ(got.now, ceiling);
  EXPECT_EQ(got.err, 0);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, ceiling);
  EXPECT_EQ(now.rlim_max, old.rlim_max);

  // A child, between fork and exec, goes back to the limit at start.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    RestoreOpenFileLimit();
    rlimit in{};
    ::getrlimit(RLIMIT_NOFILE, &in);
    (void)!::write(fds[1], &in.rlim_cur, sizeof in.rlim_cur);
    ::_exit(0);
  }
  ::close(fds[1]);
  rlim_t childLimit = 0;
  EXPECT_EQ(::read(fds[0], &childLimit, sizeof childLimit), static_cast<ssize_t>(sizeof childLimit));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(childLimit, 256u);
  // The process itself keeps the raised limit.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, ceiling);

  // A second raise finds nothing left to raise.
  got = RaiseOpenFileLimit();
  EXPECT_EQ(got.before, ceiling);
  EXPECT_EQ(got.now, ceiling);

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
}

}  // namespace
}  // namespace base
