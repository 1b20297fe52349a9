#include "internal/base/stop_signal.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace base {
namespace {

namespace asio = boost::asio;

// Waiters on different executors all resume, each on its own executor,
// once; a wait after the event completes at once; firing twice is harmless.
TEST(StopSignal, WakesEveryWaiterOnItsOwnExecutor) {
  StopSignal stop;
  asio::io_context a, b;
  std::atomic<int> woke{0};
  std::thread::id onA, onB;
  auto waiter = [&](std::thread::id& where) -> asio::awaitable<void> {
    co_await stop.Wait();
    where = std::this_thread::get_id();
    ++woke;
  };
  asio::co_spawn(a, waiter(onA), asio::detached);
  asio::co_spawn(b, waiter(onB), asio::detached);
  a.poll();
  b.poll();
  EXPECT_EQ(woke, 0);
  EXPECT_FALSE(stop.fired());

  auto keepA = asio::make_work_guard(a);
  auto keepB = asio::make_work_guard(b);
  std::thread ta([&] { a.run(); });
  std::thread tb([&] { b.run(); });
  auto idA = ta.get_id(), idB = tb.get_id();
  stop.Fire();
  stop.Fire();
  for (int i = 0; i < 500 && woke < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  keepA.reset();
  keepB.reset();
  ta.join();
  tb.join();
  EXPECT_EQ(woke, 2);
  EXPECT_EQ(onA, idA);
  EXPECT_EQ(onB, idB);
  EXPECT_TRUE(stop.fired());

  asio::io_context late;
  std::thread::id onLate;
  asio::co_spawn(late, waiter(onLate), asio::detached);
  late.run();
  EXPECT_EQ(woke, 3);
}

}  // namespace
}  // namespace base
