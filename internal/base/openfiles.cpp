/*
 * Raises the soft limit of open files and remembers the old value in one atomic, which a forked
 * child inherits and uses to undo the raise.
 */
#include "internal/base/openfiles.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>

#include "internal/base/platform.h"

namespace base {

namespace {

// The soft limit before the raise; 0: not raised. Read in forked children.
std::atomic<rlim_t> startLimit{0};

}  // namespace

OpenFileLimit RaiseOpenFileLimit() {
  OpenFileLimit out;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    out.err = errno;
    return out;
  }
  out.before = out.now = rl.rlim_cur;
  const rlim_t old = rl.rlim_cur;
  rlim_t want = static_cast<rlim_t>(platform::OpenFilesCeiling(rl.rlim_max));
  while (want > old && old != RLIM_INFINITY) {
    rlimit next = rl;
    next.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &next) == 0) {
      startLimit = old;
      out.now = want;
      out.err = 0;
      return out;
    }
    out.err = errno;
    // From 256 with 10240 refused, 5248 is tried, then 2752; at 257 the half rounds to 0, `want`
    // equals `old` and the loop ends.
    want = old + (want - old) / 2;
  }
  return out;
}

void RestoreOpenFileLimit() {
  const rlim_t old = startLimit.load(std::memory_order_relaxed);
  if (old == 0) return;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  // Only the soft value changes; the hard limit goes back as read.
  rl.rlim_cur = old;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace base
