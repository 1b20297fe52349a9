/*
 * Runs a small HTTP server on a background thread and lets the test's handler choose the replies.
 * The factory functions bind the listener before the constructor starts the thread, so a client
 * can connect as soon as they return. Connections run as coroutines on that one thread: read one
 * request, record it, call the handler, write the reply, close the sending side. The destructor
 * stops the context and joins the thread before Impl is freed.
 */
#include "internal/macprint/testing/fake_cups.h"

#include <stdlib.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <thread>

#include "internal/base/task.h"

namespace macprint::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;
using tcp = asio::ip::tcp;

struct FakeCups::Impl {
  Handler handler;
  asio::io_context ioc;
  std::unique_ptr<local::acceptor> unixAcceptor;
  std::unique_ptr<tcp::acceptor> tcpAcceptor;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  // Written on the server's thread and read from the test's, so both sides take `mu`.
  std::vector<SeenRequest> seen;

  template <class Socket>
  asio::awaitable<void> serve(Socket sock) {
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    // 64 MiB, in place of Beast's much smaller default for requests, so that large print data
    // fits.
    parser.body_limit(64 << 20);
    auto [ec, n] = co_await http::async_read(sock, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto& req = parser.get();
    SeenRequest s;
    s.method = std::string(req.method_string());
    s.target = std::string(req.target());
    s.host = std::string(req[http::field::host]);
    s.contentType = std::string(req[http::field::content_type]);
    s.contentLength = std::string(req[http::field::content_length]);
    s.connection = std::string(req[http::field::connection]);
    // Tells a missing header from an empty one; both leave `authorization` empty.
    s.hasAuthorization = req.find(http::field::authorization) != req.end();
    s.authorization = std::string(req[http::field::authorization]);
    s.body = req.body();
    {
      // The lock ends before the handler runs, so a handler may call requests() without a deadlock
      // and finds its own request there.
      std::lock_guard lk(mu);
      seen.push_back(s);
    }
    Reply r = handler(s);
    // The connection stays open and silent. A test need not wait out the hour, since stopping the
    // context ends the thread's loop despite the pending timer.
    if (r.hang) {
      asio::steady_timer t(sock.get_executor(), std::chrono::hours(1));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    res.set(http::field::content_type, "application/ipp");
    res.keep_alive(false);
    res.body() = r.body;
    if (r.chunked) {
      res.chunked(true);
    } else {
      // Sets Content-Length from the body; a chunked reply goes without that header.
      res.prepare_payload();
    }
    co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    sock.shutdown(Socket::shutdown_send, ignored);
  }

  template <class Acceptor>
  asio::awaitable<void> acceptLoop(Acceptor& acc) {
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto serving = serve(std::move(sock));
      base::Spawn(ioc.get_executor(), std::move(serving), base::TaskEnd("CUPS 替身连接出错"));
    }
  }

  void start() {
    if (unixAcceptor) {
      auto accepting = acceptLoop(*unixAcceptor);
      base::Spawn(ioc.get_executor(), std::move(accepting), base::TaskEnd("CUPS 替身接受连接出错"));
    }
    if (tcpAcceptor) {
      auto accepting = acceptLoop(*tcpAcceptor);
      base::Spawn(ioc.get_executor(), std::move(accepting), base::TaskEnd("CUPS 替身接受连接出错"));
    }
    // The accept loops are queued before this, because run() returns at once when it has no work.
    thread = std::thread([this] { ioc.run(); });
  }
};

FakeCups::FakeCups(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->start(); }

FakeCups::~FakeCups() {
  // Without the stop, join would wait forever on the pending accept.
  impl_->ioc.stop();
  impl_->thread.join();
}

std::unique_ptr<FakeCups> FakeCups::OnSocket(const std::string& path, Handler h) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(h);
  ::unlink(path.c_str());
  // Binding fails when the path already exists, which is why it was unlinked first.
  impl->unixAcceptor = std::make_unique<local::acceptor>(impl->ioc, local::endpoint(path));
  return std::unique_ptr<FakeCups>(new FakeCups(std::move(impl)));
}

std::unique_ptr<FakeCups> FakeCups::OnTCP(Handler h) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(h);
  impl->tcpAcceptor = std::make_unique<tcp::acceptor>(
      impl->ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Port 0 made the system choose, so the real number is read back for address().
  impl->port = impl->tcpAcceptor->local_endpoint().port();
  return std::unique_ptr<FakeCups>(new FakeCups(std::move(impl)));
}

std::string FakeCups::address() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<SeenRequest> FakeCups::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

int ClosedPort() {
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acc.local_endpoint().port();
}

}  // namespace macprint::testing
