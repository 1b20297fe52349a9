// The pieces every TCP server of the service is built from: a listening
// socket, an accept loop with one retry policy, the running connections
// kept in a TaskGroup (task.h), a stop in stages, and deadlines on every
// read and write.
//
// How a server uses it:
//   auto ln = base::Listen(ex, endpoint);           // its own error text on failure
//   auto srv = std::make_shared<base::Server>(ex, std::move(*ln), opts, session);
//   srv->Start();
//   ...
//   srv->Stop(grace);
// `session` is called once per accepted connection, on a strand of its
// own, with the connection's stream; it reads and writes only through
// base::Timed, so no operation waits longer than the server's limits.
//
// Stop: the listener is closed (the port is free when Stop returns, unless
// it was called on one of the server's threads); the connections may run
// on for `grace`; then they are cancelled (the operation each waits in
// ends with operation_aborted), given up to opts.stopWait to end, and
// their sockets are closed by force if they still run.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "internal/base/task.h"

namespace base {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// ---- deadlines ----------------------------------------------------------

// One read or write on a connection with a time limit: the stream's timer
// is set before the operation starts and cleared after it ends. An
// operation still waiting when `limit` passes fails with
// beast::error::timeout (the stream is closed). In a task that has been
// cancelled (TaskGroup::Cancel) it fails at once with operation_aborted.
//   auto op = http::async_read_header(stream, buf, parser, kTuple);
//   auto [ec, n] = co_await base::Timed(stream, limits.header, std::move(op));
namespace detail {

// A task that has been cancelled starts no more operations: the
// cancellation may have come while it was between two of them, where
// nothing could take it. The operation fails with operation_aborted as if
// it had been cut.
template <class T>
asio::awaitable<bool> refuseCancelled(T& out) {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() == asio::cancellation_type::none) co_return false;
  if constexpr (requires { std::get<0>(out) = asio::error::operation_aborted; }) {
    std::get<0>(out) = asio::error::operation_aborted;
  } else {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return true;
}

}  // namespace detail

template <class T>
asio::awaitable<T> Timed(beast::tcp_stream& stream, std::chrono::steady_clock::duration limit,
                         asio::awaitable<T> op) {
  T refused{};
  if (co_await detail::refuseCancelled(refused)) co_return refused;
  stream.expires_after(limit);
  T out = co_await std::move(op);
  stream.expires_never();
  co_return out;
}

// The same for an operation on a plain socket, with a steady_timer: an
// operation that completes as (error_code, ...) is cancelled when `limit`
// passes first, and then gives beast::error::timeout.
template <class... R>
asio::awaitable<std::tuple<boost::system::error_code, R...>> Timed(
    std::chrono::steady_clock::duration limit,
    asio::awaitable<std::tuple<boost::system::error_code, R...>> op) {
  using namespace asio::experimental::awaitable_operators;
  std::tuple<boost::system::error_code, R...> refused{};
  if (co_await detail::refuseCancelled(refused)) co_return refused;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto race = std::move(op) || std::move(expiry);
  auto won = co_await std::move(race);
  if (won.index() == 0) co_return std::get<0>(std::move(won));
  std::tuple<boost::system::error_code, R...> out{};
  std::get<0>(out) = beast::error::timeout;
  co_return out;
}

// ---- listening ------------------------------------------------------------

// Why a listening socket could not be made: the step ("socket", "bind",
// "listen") and the system's error. Each server words it its own way.
struct ListenFailure {
  const char* op = "";
  boost::system::error_code ec;
};

// A socket listening on `ep`, with address reuse. With `dualStack`, `ep`
// should be an IPv6 address: the socket takes IPv4 connections too, and
// where IPv6 is missing an IPv4 socket on the same port is made instead.
std::expected<tcp::acceptor, ListenFailure> Listen(const asio::any_io_executor& ex, const tcp::endpoint& ep,
                                                   bool dualStack = false);

// After a failed accept the accept loop pauses for `first`, doubling on
// each failure in a row up to `max`; a success starts over at `first`.
// Each failure is logged. Every server of the service uses the same pause:
// an accept fails when the process has no descriptor left (or the system
// is short of memory), which no server can cure by itself. It waits for
// connections to end and give theirs back: a tenth of a second is about
// what a short exchange takes, and without the pause the loop would spin
// and fill the log; at most a second, so that a freed descriptor takes the
// next caller soon.
inline constexpr std::chrono::milliseconds kAcceptRetryFirst{100};
inline constexpr std::chrono::milliseconds kAcceptRetryMax{1000};
struct AcceptRetry {
  std::chrono::milliseconds first = kAcceptRetryFirst;
  std::chrono::milliseconds max = kAcceptRetryMax;
};

struct ServerOptions {
  // Names the server in the log ("共享端"); its connections are named
  // "<what>连接".
  std::string what;
  // The program keeps the default; tests shorten it.
  AcceptRetry retry;
  // After cancelling its connections, how long Stop waits for them before
  // it closes their sockets (and how long it waits again after that).
  std::chrono::milliseconds stopWait{30000};
};

// An accepted connection, on a strand of its own.
using Session = std::function<asio::awaitable<void>(std::shared_ptr<beast::tcp_stream>)>;

// A connection's task with its own ways to stop (see TaskGroup::Spawn):
// `cancel` (optional) replaces the cancellation signal, `force` (optional)
// replaces the default force, which shuts the socket down and closes it.
struct Connection {
  asio::awaitable<void> task;
  std::function<void()> cancel;
  std::function<void()> force;
};
using ConnectionFactory = std::function<Connection(std::shared_ptr<beast::tcp_stream>)>;

// Create with std::make_shared. Start once; Stop before dropping it.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // `ex` runs the server; `acceptor` listens already (see Listen).
  Server(asio::any_io_executor ex, tcp::acceptor acceptor, ServerOptions opts, Session session);
  // The same for connections that stop their own way.
  Server(asio::any_io_executor ex, tcp::acceptor acceptor, ServerOptions opts, ConnectionFactory connect);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting.
  void Start();
  // The port listened on.
  int Port() const { return port_; }

  // Closes the listener (bounded: it waits for the listener's strand at
  // most opts.stopWait, and not at all on one of the server's threads).
  // Connections go on.
  void CloseListener();
  // The stop described at the top. True when every connection has ended
  // (always false-or-pending on one of the server's threads, where it
  // does not block). Safe to call more than once.
  bool Stop(std::chrono::milliseconds grace = {});
  asio::awaitable<bool> AsyncStop(std::chrono::milliseconds grace = {});

  // The running connections.
  TaskGroup& Tasks() { return tasks_; }
  const ServerOptions& options() const { return opts_; }

 private:
  asio::awaitable<void> acceptLoop();

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;  // the listener's
  tcp::acceptor acceptor_;
  ServerOptions opts_;
  ConnectionFactory connect_;
  TaskGroup tasks_;
  asio::steady_timer retry_;  // the pause after a failed accept; on strand_
  int port_ = 0;
  bool started_ = false;
};

}  // namespace base
