/*
 * Provides a pool of eight threads for blocking work and a count of running jobs that holds up a
 * context's destruction until the last one has called End().
 */
#include "internal/base/async.h"

namespace base {

asio::thread_pool& BlockingPool() {
  static asio::thread_pool pool(8);
  return pool;
}

namespace detail {

void BlockingJobs::Begin() {
  std::lock_guard lk(mu_);
  ++running_;
}

void BlockingJobs::End() {
  std::lock_guard lk(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void BlockingJobs::shutdown() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [this] { return running_ == 0; });
}

}  // namespace detail

}  // namespace base
