/*
 * Keeps one callback per waiting coroutine under mu_ and hands each back to its own executor when
 * the event fires.
 */
#include "internal/base/stop_signal.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace base {

namespace asio = boost::asio;

void StopSignal::Fire() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    waiters.swap(waiters_);
  }
  // Run after the lock is released, so no callback runs while mu_ is held.
  for (auto& resume : waiters) resume();
}

bool StopSignal::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

asio::awaitable<void> StopSignal::Wait() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        // std::function needs a copyable callable, but the handler can only be moved.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [h] {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, std::move(*h));
        };
        // Check and push share one lock, so Fire can't slip between them and miss this waiter.
        std::unique_lock lock(mu_);
        if (fired_) {
          lock.unlock();
          resume();
          return;
        }
        waiters_.push_back(std::move(resume));
      },
      asio::use_awaitable);
}

}  // namespace base
