#include "internal/delivery/local_job.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <thread>

#include "internal/base/file.h"
#include "internal/base/task.h"
#include "internal/base/testing/scratch.h"
#include "internal/remote/testing/print_client.h"

namespace delivery {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace remote::testing;

// The sender waits for the job's data in a race with the share host's
// answer, while the job is spooled into its copy. Losing that race loses
// nothing: the copy holds every byte the print system sent, and what the
// sender read, in order, is the job.
TEST(LocalJob, ARaceTheReaderLosesLosesNoData) {
  base::testing::TempDir dir;
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket printSystem(ioc);
  printSystem.connect(acc.local_endpoint());
  tcp::socket local = acc.accept();

  const std::string data = RandomBytes(4 * kJobBufferSize + 12345);
  std::thread writer([&] {
    // In pieces, so that the reads below find data arriving while they wait.
    boost::system::error_code ec;
    for (size_t off = 0; off < data.size() && !ec; off += 100 * 1024) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      asio::write(printSystem, asio::buffer(data.data() + off, std::min<size_t>(100 * 1024, data.size() - off)), ec);
    }
    printSystem.shutdown(tcp::socket::shutdown_send, ec);
  });

  jobCtl ctl;
  localJob job(local, std::chrono::seconds(10), ctl);
  ASSERT_TRUE(job.StartCopy(dir.path() + "/job-"));
  int lost = 0;
  std::string read;
  auto reader = [&]() -> asio::awaitable<Result<void>> {
    std::vector<char> out(64 * 1024);
    // The answer comes as the job's data does: both complete together, the
    // answer first (its wait began first), and the wait for data is
    // cancelled.
    auto answered = [&local]() -> asio::awaitable<void> {
      co_await local.async_wait(tcp::socket::wait_read, asio::use_awaitable);
    };
    for (;;) {
      if (!job.Ready()) {
        auto r = co_await (answered() || job.WaitReady());
        if (r.index() == 0) ++lost;
        continue;
      }
      auto n = co_await job.Read(out.data(), out.size());
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) break;
      read.append(out.data(), *n);
    }
    auto drained = co_await job.Drain();
    if (!drained) co_return drained;
    co_return co_await job.CloseCopy();
  };
  Result<void> st = base::Ok();
  auto run = [&]() -> asio::awaitable<void> {
    st = co_await (reader() && job.Spool(nullptr));
  };
  auto done = base::SpawnFuture(ioc.get_executor(), run());
  ioc.run();
  writer.join();
  done.get();
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(job.Complete());
  EXPECT_GT(lost, 0);
  EXPECT_TRUE(read == data) << "the reader got " << read.size() << " bytes of " << data.size();
  auto copy = base::ReadFile(job.CopyPath());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->size(), data.size());
  EXPECT_TRUE(*copy == data) << "the copy differs from what the print system sent";
  EXPECT_EQ(job.Total(), static_cast<int64_t>(data.size()));
}

}  // namespace
}  // namespace delivery
