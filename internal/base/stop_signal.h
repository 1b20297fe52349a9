// An event raised once, at shutdown, that tasks on any executor can wait
// for: the daemon fires it on SIGTERM or SIGINT, and the servers it stops
// (the web UI) wait for it.
//
// Thread-safety: Fire and fired may be called from any thread; Fire is
// idempotent. Wait completes on the waiter's own executor once the event
// has fired (at once when it has fired already).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <mutex>
#include <vector>

namespace base {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Fire();
  bool fired() const;
  boost::asio::awaitable<void> Wait();

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace base
