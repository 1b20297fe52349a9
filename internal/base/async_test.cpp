// Awaiting blocking work, and the life of the context that awaits it.
#include "internal/base/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(RunBlocking, ResultsAndExceptionsReachTheCaller) {
  asio::io_context io;
  std::string got;
  std::string thrown;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await base::RunBlocking([] { return std::string("done"); });
        co_await base::RunBlocking([] {});
        try {
          co_await base::RunBlocking([]() -> int { throw std::runtime_error("tool failed"); });
        } catch (const std::exception& e) {
          thrown = e.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, "done");
  EXPECT_EQ(thrown, "tool failed");
}

// A service stops its context while a tool is still running: the context
// must not go away under the job, which still has to hand its result back.
// Under the address sanitizer a job outliving its context is a use after
// free; here the destruction waits for the job.
TEST(RunBlocking, ContextOutlivesTheJobsItStarted) {
  for (int round = 0; round < 20; ++round) {
    auto io = std::make_unique<asio::io_context>();
    std::promise<void> started;
    std::atomic<bool> finished{false};
    asio::co_spawn(
        asio::make_strand(*io),
        [&]() -> asio::awaitable<void> {
          co_await base::RunBlocking([&] {
            started.set_value();
            std::this_thread::sleep_for(round % 2 ? 30ms : 0ms);
            finished = true;
          });
        },
        asio::detached);
    std::thread runner([&] { io->run(); });
    started.get_future().wait();
    io->stop();
    runner.join();
    io.reset();
    EXPECT_TRUE(finished) << "round " << round;
  }
}

}  // namespace
