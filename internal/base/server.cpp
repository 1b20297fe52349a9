/*
 * Opens a listening socket, accepts connections on it and winds both down again. A Server moves
 * the listener onto its own strand, where the accept loop, its retry timer and the closing of the
 * listener take turns without a lock. Accepted sockets get strands of their own and their tasks go
 * to tasks_. Stopping deals with the listener first, then with those tasks.
 */
#include "internal/base/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <future>

#include "internal/base/log.h"

namespace base {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Ends the sending side first, then discards what the peer still sends: closing a socket with
// unread input can reset the connection and cost the peer the end of the reply. `linger` bounds
// the whole drain, not each read. The size is checked before a read, so with maxBytes 20000 two
// full reads may drop 32768.
asio::awaitable<void> LingerClose(beast::tcp_stream& stream, std::chrono::milliseconds linger,
                                  std::size_t maxBytes) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    char scratch[16 * 1024];
    const auto end = std::chrono::steady_clock::now() + linger;
    std::size_t dropped = 0;
    while (dropped < maxBytes) {
      auto left = end - std::chrono::steady_clock::now();
      if (left <= left.zero()) break;
      auto drop = stream.async_read_some(asio::buffer(scratch), kTuple);
      auto [e, n] = co_await Timed(stream, left, std::move(drop));
      if (e) break;
      dropped += n;
    }
  }
  stream.close();
}

std::expected<tcp::acceptor, ListenFailure> Listen(const asio::any_io_executor& ex, const tcp::endpoint& at,
                                                   bool dualStack) {
  auto fail = [](const char* op, boost::system::error_code ec) {
    return std::unexpected(ListenFailure{op, ec});
  };
  tcp::endpoint ep = at;
  tcp::acceptor a(ex);
  boost::system::error_code ec;
  a.open(ep.protocol(), ec);
  if (ec && dualStack && ep.protocol() == tcp::v6()) {
    // Only the port survives the fallback; the address becomes the IPv4 wildcard.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    a.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  // This has to come before bind, which fixes the choice. A refusal is ignored and leaves the
  // system's default.
  if (dualStack && ep.protocol() == tcp::v6()) {
    boost::system::error_code ignored;
    a.set_option(asio::ip::v6_only(false), ignored);
  }
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  a.bind(ep, ec);
  if (ec) return fail("bind", ec);
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return a;
}

Server::Server(asio::any_io_executor ex, tcp::acceptor acceptor, ServerOptions opts, Session session)
    : Server(std::move(ex), std::move(acceptor), std::move(opts),
             [session = std::move(session)](std::shared_ptr<beast::tcp_stream> stream) {
               return Connection{session(std::move(stream)), {}, {}};
             }) {}

Server::Server(asio::any_io_executor ex, tcp::acceptor acceptor, ServerOptions opts, ConnectionFactory connect)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      acceptor_(strand_),
      opts_(std::move(opts)),
      connect_(std::move(connect)),
      tasks_(ex, opts_.what + "连接"),
      retry_(strand_) {
  // The listener moves onto the server's strand.
  boost::system::error_code ec;
  // The port is read before release gives up the descriptor; for a listener bound to port 0 it is
  // the one the system picked. An acceptor that isn't open leaves port_ at 0.
  if (acceptor.is_open()) {
    auto protocol = acceptor.local_endpoint(ec).protocol();
    port_ = acceptor.local_endpoint(ec).port();
    acceptor_.assign(protocol, acceptor.release(ec), ec);
  }
}

Server::~Server() = default;

void Server::Start() {
  if (started_) return;
  started_ = true;
  auto loop = acceptLoop();
  Spawn(strand_, std::move(loop), TaskEnd(opts_.what + "接受连接出错"));
}

asio::awaitable<void> Server::acceptLoop() {
  // Keeps the server alive for as long as the loop runs.
  auto self = shared_from_this();
  auto pause = opts_.retry.first;
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(ex_), kTuple);
    if (!acceptor_.is_open()) co_return;
    if (ec) {
      Logf("{}: 接受连接失败: {}，{} 毫秒后再试", opts_.what, ec.message(), pause.count());
      retry_.expires_after(pause);
      co_await retry_.async_wait(kTuple);
      // Expiry and the cancel from CloseListener both arrive here; the open check tells them
      // apart.
      if (!acceptor_.is_open()) co_return;
      // With the default options the pauses run 100, 200, 400, 800, 1000, 1000 ms.
      pause = std::min(pause * 2, opts_.retry.max);
      continue;
    }
    pause = opts_.retry.first;
    auto ex = sock.get_executor();
    auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
    auto conn = connect_(stream);
    std::function<void()> force = std::move(conn.force);
    if (!force) {
      force = [stream] {
        boost::system::error_code ignored;
        stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream->close();
      };
    }
    // `force` is passed as a copy, so it is still callable here when the group refuses the task.
    if (!tasks_.Spawn(ex, std::move(conn.task), force, std::move(conn.cancel))) {
      // Stopping: the connection is not served.
      force();
    }
  }
}

void Server::CloseListener() {
  auto self = shared_from_this();
  auto close = [self] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    self->retry_.cancel();
  };
  // Already on the strand, so the listener can be closed directly and is closed on return.
  if (strand_.running_in_this_thread()) {
    close();
    return;
  }
  if (RunningIn(ex_)) {
    // Waiting here could wait for this very thread.
    asio::post(strand_, close);
    return;
  }
  // Shared with the posted handler, which may run after the wait below has given up.
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  asio::post(strand_, [close, done] {
    close();
    done->set_value();
  });
  closed.wait_for(opts_.stopWait);
}

bool Server::Stop(std::chrono::milliseconds grace) {
  CloseListener();
  return tasks_.Stop(grace, opts_.stopWait);
}

namespace {

asio::awaitable<void> closeOn(std::shared_ptr<Server> s) {
  s->CloseListener();
  co_return;
}

}  // namespace

asio::awaitable<bool> Server::AsyncStop(std::chrono::milliseconds grace) {
  // The listener is closed on its strand before the connections are stopped.
  auto closing = closeOn(shared_from_this());
  // Run on strand_, CloseListener takes its direct branch, so the listener is closed when this
  // await ends and no thread blocks.
  auto closed = asio::co_spawn(strand_, std::move(closing), asio::use_awaitable);
  co_await std::move(closed);
  auto stopping = tasks_.AsyncStop(grace, opts_.stopWait);
  co_return co_await std::move(stopping);
}

}  // namespace base
