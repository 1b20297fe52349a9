// The server core on real loopback sockets: accept retries, the stop in
// stages, task roots that log what kills them, and deadlines.
#include "internal/base/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cerrno>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/base/async.h"
#include "internal/base/testing/scratch.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using base::testing::LogCapture;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// An io_context run by two threads for the life of the fixture.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  explicit Loop(int n = 2) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Loop() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::shared_ptr<base::Server> StartServer(Loop& loop, base::Session session, base::ServerOptions opts = {}) {
  if (opts.what.empty()) opts.what = "测试服务";
  auto ex = loop.io.get_executor();
  auto ln = base::Listen(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!ln) throw std::runtime_error(ln.error().ec.message());
  auto srv = std::make_shared<base::Server>(ex, std::move(*ln), std::move(opts), std::move(session));
  srv->Start();
  return srv;
}

tcp::endpoint At(int port) { return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}; }

// Reads what the peer sends until it closes.
std::string ReadAll(tcp::socket& s) {
  std::string out;
  char buf[256];
  boost::system::error_code ec;
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) return out;
  }
}

asio::awaitable<void> Greet(std::shared_ptr<beast::tcp_stream> s) {
  auto op = asio::async_write(*s, asio::buffer(std::string_view("hi")), kTuple);
  co_await base::Timed(*s, 5s, std::move(op));
  s->close();
}

std::vector<std::string> Matching(LogCapture& log, const std::string& part) {
  std::vector<std::string> out;
  for (auto& l : log.Lines()) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST(Listen, ReportsTheStepThatFailed) {
  asio::io_context io;
  auto first = base::Listen(io.get_executor(), At(0));
  ASSERT_TRUE(first.has_value());
  auto second = base::Listen(io.get_executor(), At(first->local_endpoint().port()));
  ASSERT_FALSE(second.has_value());
  EXPECT_STREQ(second.error().op, "bind");
  EXPECT_EQ(second.error().ec, asio::error::address_in_use);
}

// With no descriptor left, accept fails; the loop pauses for a time that
// doubles up to its bound, and serves the waiting connection once
// descriptors are free again.
// Under the sanitizers this can't run: the undefined-behaviour sanitizer
// checks the first virtual call on each type with a probe that needs a free
// descriptor (clang's runtime makes a pipe), and with the table full every
// such first call (Asio's timers, the log's formatting) is reported as a
// false error. The normal build runs it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RVZ_UNDER_SANITIZERS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define RVZ_UNDER_SANITIZERS 1
#endif

TEST(Server, AcceptFailuresPauseWithABoundedBackOff) {
#ifdef RVZ_UNDER_SANITIZERS
  GTEST_SKIP() << "the sanitizers' own checks need free descriptors";
#endif
  Loop loop;
  base::ServerOptions opts;
  opts.retry = {20ms, 80ms};
  auto srv = StartServer(loop, Greet, opts);
  LogCapture log;

  tcp::socket client(loop.io);
  client.open(tcp::v4());  // its descriptor exists before the table is full
  // The undefined-behaviour sanitizer checks the first virtual call on each
  // type with a probe that needs a free descriptor (clang's runtime makes a
  // pipe); with the table full that probe fails and it reports a false
  // error. So the accept failure's message is made once beforehand, and the
  // call on the system error category is known when the table is full.
  (void)boost::system::error_code(EMFILE, boost::asio::error::get_system_category()).message();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fill;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fill.push_back(fd);
  }
  client.connect(At(srv->Port()));  // the kernel completes it; accept can't take it
  bool four = WaitFor([&] { return Matching(log, "测试服务: 接受连接失败: ").size() >= 4; });
  for (int fd : fill) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(four);

  EXPECT_EQ(ReadAll(client), "hi");
  auto lines = Matching(log, "测试服务: 接受连接失败: ");
  const char* pauses[] = {"，20 毫秒后再试\n", "，40 毫秒后再试\n", "，80 毫秒后再试\n", "，80 毫秒后再试\n"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(lines[i].ends_with(pauses[i])) << lines[i];
    EXPECT_NE(lines[i].find("Too many open files"), std::string::npos) << lines[i];
  }
  EXPECT_TRUE(srv->Stop());
}

// A connection waiting to read is cancelled at stop and ends at once; the
// port is closed when Stop returns.
TEST(Server, StopCancelsWaitingConnections) {
  Loop loop;
  std::atomic<int> aborted{0};
  auto srv = StartServer(loop, [&](std::shared_ptr<beast::tcp_stream> s) -> asio::awaitable<void> {
    char c;
    auto op = s->async_read_some(asio::buffer(&c, 1), kTuple);
    auto [ec, n] = co_await base::Timed(*s, 60s, std::move(op));
    if (ec == asio::error::operation_aborted) ++aborted;
  });
  tcp::socket idle(loop.io);
  idle.connect(At(srv->Port()));
  ASSERT_TRUE(WaitFor([&] { return srv->Tasks().Size() == 1; }));

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(aborted.load(), 1);
  EXPECT_EQ(srv->Tasks().Size(), 0u);
  EXPECT_EQ(ReadAll(idle), "");
  tcp::socket late(loop.io);
  boost::system::error_code ec;
  late.connect(At(srv->Port()), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

// A cancellation that comes while a connection is busy elsewhere (here in
// blocking work, where nothing can take it) still stops its next read.
TEST(Server, CancelBetweenOperationsStopsTheNextOne) {
  Loop loop;
  std::atomic<bool> busy{false}, release{false};
  boost::system::error_code seen;
  auto srv = StartServer(loop, [&](std::shared_ptr<beast::tcp_stream> s) -> asio::awaitable<void> {
    auto work = [&] {
      busy = true;
      while (!release) std::this_thread::sleep_for(1ms);
    };
    co_await base::RunBlocking(std::move(work));
    char c;
    auto op = s->async_read_some(asio::buffer(&c, 1), kTuple);
    auto [ec, n] = co_await base::Timed(*s, 60s, std::move(op));
    seen = ec;
  });
  LogCapture log;
  tcp::socket client(loop.io);
  client.connect(At(srv->Port()));
  ASSERT_TRUE(WaitFor([&] { return busy.load(); }));
  srv->Tasks().Cancel();
  ASSERT_TRUE(WaitFor([&] { return srv->Tasks().Closed(); }));
  release = true;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(seen, asio::error::operation_aborted);
  EXPECT_TRUE(Matching(log, "强制关闭").empty());
}

// A connection that goes on after its cancellation is given stopWait, then
// its socket is closed by force, which ends it.
TEST(Server, StopForcesWhatOutlivesTheWait) {
  Loop loop;
  base::ServerOptions opts;
  opts.stopWait = 300ms;
  auto srv = StartServer(
      loop,
      [](std::shared_ptr<beast::tcp_stream> s) -> asio::awaitable<void> {
        char c;
        for (;;) {
          auto [ec, n] = co_await s->socket().async_read_some(asio::buffer(&c, 1), kTuple);
          if (ec == asio::error::operation_aborted && s->socket().is_open()) continue;  // stubborn
          if (ec) co_return;
        }
      },
      opts);
  LogCapture log;
  tcp::socket idle(loop.io);
  idle.connect(At(srv->Port()));
  ASSERT_TRUE(WaitFor([&] { return srv->Tasks().Size() == 1; }));

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv->Stop());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 600ms + 1s);
  auto forced = Matching(log, "测试服务连接: 还有 1 个没有按时结束，强制关闭\n");
  EXPECT_EQ(forced.size(), 1u);
}

// With a grace period, a connection in progress finishes its reply before
// anything is cancelled; the listener is closed from the start.
TEST(Server, GraceLetsConnectionsFinish) {
  Loop loop;
  auto srv = StartServer(loop, [](std::shared_ptr<beast::tcp_stream> s) -> asio::awaitable<void> {
    asio::steady_timer t(s->get_executor(), 300ms);
    co_await t.async_wait(kTuple);
    auto op = asio::async_write(*s, asio::buffer(std::string_view("done")), kTuple);
    co_await base::Timed(*s, 5s, std::move(op));
    s->close();
  });
  tcp::socket busy(loop.io);
  busy.connect(At(srv->Port()));
  ASSERT_TRUE(WaitFor([&] { return srv->Tasks().Size() == 1; }));
  std::thread stopper([&] { EXPECT_TRUE(srv->Stop(5s)); });
  EXPECT_EQ(ReadAll(busy), "done");
  stopper.join();
}

// Stop called on one of the server's own threads (one thread only here)
// does not wait for itself; the stop completes behind it.
TEST(Server, StopOnItsOwnThreadDoesNotBlock) {
  Loop loop(1);
  std::shared_ptr<base::Server> srv;
  std::atomic<bool> returned{false};
  srv = StartServer(loop, [&](std::shared_ptr<beast::tcp_stream> s) -> asio::awaitable<void> {
    srv->Stop();
    returned = true;
    char c;
    auto op = s->async_read_some(asio::buffer(&c, 1), kTuple);
    co_await base::Timed(*s, 60s, std::move(op));
  });
  tcp::socket c(loop.io);
  c.connect(At(srv->Port()));
  ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
  ASSERT_TRUE(WaitFor([&] { return srv->Tasks().Size() == 0; }));
  EXPECT_EQ(ReadAll(c), "");
}

// A task that throws is logged in the log's format; the server and other
// connections go on.
TEST(Server, AThrowingConnectionIsLoggedAndOthersGoOn) {
  Loop loop;
  std::atomic<int> n{0};
  auto srv = StartServer(loop, [&](std::shared_ptr<beast::tcp_stream> s) -> asio::awaitable<void> {
    if (n++ == 0) throw std::runtime_error("boom");
    co_await Greet(s);
  });
  LogCapture log;
  tcp::socket first(loop.io);
  first.connect(At(srv->Port()));
  ASSERT_TRUE(WaitFor([&] { return !Matching(log, "boom").empty(); }));
  tcp::socket second(loop.io);
  second.connect(At(srv->Port()));
  EXPECT_EQ(ReadAll(second), "hi");
  auto lines = Matching(log, "boom");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d 测试服务连接出错: boom\n")))
      << lines[0];
  EXPECT_TRUE(srv->Stop());
}

TEST(TaskEnd, LogsEveryEscapeAndAlwaysRunsThen) {
  struct NotStd {};
  asio::io_context io;
  LogCapture log;
  int thens = 0;
  auto ok = []() -> asio::awaitable<int> { co_return 1; };
  auto bad = []() -> asio::awaitable<void> {
    throw std::runtime_error("lost");
    co_return;
  };
  auto odd = []() -> asio::awaitable<void> {
    throw NotStd{};
    co_return;
  };
  base::Spawn(io.get_executor(), ok(), base::TaskEnd("甲出错", [&] { ++thens; }));
  base::Spawn(io.get_executor(), bad(), base::TaskEnd("乙出错", [&] { ++thens; }));
  base::Spawn(io.get_executor(), odd(), base::TaskEnd("丙出错", [&] { ++thens; }));
  io.run();
  EXPECT_EQ(thens, 3);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" 乙出错: lost\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" 丙出错: 未知异常\n")) << lines[1];
}

// Deadlines on a tcp_stream and on a plain socket: a silent peer times out
// after the limit; an operation that completes in time keeps its result.
TEST(Timed, SilentPeersTimeOutAndPromptOnesDoNot) {
  Loop loop;
  struct Seen {
    boost::system::error_code stream, plain, prompt;
    std::chrono::steady_clock::duration streamTook{}, plainTook{};
    size_t promptBytes = 0;
  };
  auto seen = std::make_shared<Seen>();
  std::atomic<bool> done{false};
  auto srv = StartServer(loop, [&, seen](std::shared_ptr<beast::tcp_stream> s) -> asio::awaitable<void> {
    char c[8];
    auto t0 = std::chrono::steady_clock::now();
    auto first = s->async_read_some(asio::buffer(c), kTuple);
    auto [e1, n1] = co_await base::Timed(*s, 200ms, std::move(first));
    seen->stream = e1;
    seen->streamTook = std::chrono::steady_clock::now() - t0;
    co_return;
  });
  tcp::socket silent(loop.io);
  silent.connect(At(srv->Port()));
  EXPECT_EQ(ReadAll(silent), "");  // closed by the deadline
  ASSERT_TRUE(WaitFor([&] { return srv->Tasks().Size() == 0; }));
  EXPECT_EQ(seen->stream, beast::error::timeout);
  EXPECT_GE(seen->streamTook, 200ms);
  EXPECT_LT(seen->streamTook, 2s);

  // The plain-socket form, on both sides of one connected pair.
  tcp::acceptor acc(loop.io, At(0));
  tcp::socket a(loop.io), b(loop.io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  auto run = [&]() -> asio::awaitable<void> {
    char c[8];
    auto t0 = std::chrono::steady_clock::now();
    auto quiet = b.async_read_some(asio::buffer(c), kTuple);
    auto [e1, n1] = co_await base::Timed(200ms, std::move(quiet));
    seen->plain = e1;
    seen->plainTook = std::chrono::steady_clock::now() - t0;
    asio::write(a, asio::buffer(std::string_view("abc")));
    auto prompt = b.async_read_some(asio::buffer(c), kTuple);
    auto [e2, n2] = co_await base::Timed(5s, std::move(prompt));
    seen->prompt = e2;
    seen->promptBytes = n2;
    done = true;
  };
  auto task = run();
  base::Spawn(b.get_executor(), std::move(task), base::TaskEnd("测试出错"));
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  EXPECT_EQ(seen->plain, beast::error::timeout);
  EXPECT_GE(seen->plainTook, 200ms);
  EXPECT_LT(seen->plainTook, 2s);
  EXPECT_FALSE(seen->prompt) << seen->prompt.message();
  EXPECT_EQ(seen->promptBytes, 3u);
  EXPECT_TRUE(srv->Stop());
}

}  // namespace
