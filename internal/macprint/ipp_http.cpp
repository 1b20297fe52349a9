// The HTTP side of the IPP client: one POST per attempt, each on a
// connection and an io_context of its own, with a deadline over the whole
// attempt.
#include <fmt/format.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>

#include "internal/base/task.h"
#include "internal/macprint/ipp.h"

namespace macprint {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using local = asio::local::stream_protocol;

// Carries one request to the daemon and returns the body of the answer without interpreting it. Do
// starts the attempts; each is a coroutine, overSocket or overTCP, that connects and hands its
// stream to exchange, while runAttempt drives it to its end and turns exceptions into failed
// Results. One absolute deadline covers connecting, writing and reading, plus the name lookup on
// TCP. This token makes asynchronous calls return their error code as a value instead of throwing
// it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string describe(const boost::system::error_code& ec) {
  // Expiry shows up in two forms: the stream reports beast's timeout, a cancelled resolver reports
  // operation_aborted.
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return "i/o timeout";
  return ec.message();
}

// Sends the request on a connected stream and reads the answer.
template <class Stream>
asio::awaitable<Result<std::string>> exchange(Stream& stream, const std::string& where,
                                              const std::string& path, const std::string& body,
                                              const std::string& authorization) {
  http::request<http::string_body> req{http::verb::post, path, 11};
  req.set(http::field::host, "localhost");
  req.set(http::field::content_type, "application/ipp");
  if (!authorization.empty()) req.set(http::field::authorization, authorization);
  req.keep_alive(false);
  req.body() = body;
  // Sets Content-Length from the body, so it must follow the assignment of the body.
  req.prepare_payload();

  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec) co_return base::Fail(fmt::format("write {}: {}", where, describe(wec)));

  beast::flat_buffer buffer;
  // buffer_body writes into memory supplied by the caller, which lets the loop below stop at the
  // cap.
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);  // the cap below cuts instead of failing
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (hec) co_return base::Fail(fmt::format("read {}: {}", where, describe(hec)));
  unsigned status = parser.get().result_int();
  if (status != 200) co_return base::Fail(fmt::format("CUPS 返回 HTTP {}", status));

  std::string out;
  std::array<char, 64 * 1024> chunk;
  while (!parser.is_done()) {
    // Each read needs the whole chunk offered again, because the parser moves data and size on as
    // it fills it.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    // need_buffer only means that the chunk is full while more body follows.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return base::Fail(fmt::format("read {}: {}", where, describe(ec)));
    // size now holds the unused space: with 60000 of 65536 bytes left, 5536 are appended.
    out.append(chunk.data(), chunk.size() - parser.get().body().size);
    // A cut body still counts as success here; decodeGroups reports it when the cut falls inside
    // an attribute.
    if (out.size() >= kIppMaxBody) {
      out.resize(kIppMaxBody);
      break;
    }
  }
  co_return out;
}

// The parameters are taken by value so that they live in the coroutine frame until the attempt
// ends; exchange can then refer to them.
asio::awaitable<Result<std::string>> overSocket(std::string socketPath, std::string path,
                                                std::string body, std::string authorization,
                                                Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  beast::basic_stream<local, asio::any_io_executor> stream(ex);
  stream.expires_at(deadline);
  auto [ec] = co_await stream.async_connect(local::endpoint(socketPath), kTuple);
  if (ec) co_return base::Fail(fmt::format("connect {}: {}", socketPath, describe(ec)));
  co_return co_await exchange(stream, socketPath, path, body, authorization);
}

asio::awaitable<Result<std::string>> overTCP(std::string hostPort, std::string path, std::string body,
                                             Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  std::string host = hostPort, port = "631";
  // Splits at the last colon unless a ']' follows it: "[::1]:631" gives host "[::1]" and port
  // "631", while a bare "[::1]" stays whole and keeps the default port.
  if (auto colon = hostPort.rfind(':'); colon != std::string::npos &&
                                        hostPort.find(']', colon) == std::string::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  // The resolver has no deadline of its own: a timer cancels it.
  asio::ip::tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, deadline);
  // No error means that the timer ran out; a cancelled timer arrives with an error and leaves the
  // resolver alone.
  timer.async_wait([&resolver](boost::system::error_code ec) {
    if (!ec) resolver.cancel();
  });
  auto [rec, results] = co_await resolver.async_resolve(host, port, kTuple);
  timer.cancel();
  if (rec) co_return base::Fail(fmt::format("dial tcp {}: {}", hostPort, describe(rec)));

  beast::basic_stream<asio::ip::tcp, asio::any_io_executor> stream(ex);
  stream.expires_at(deadline);
  auto [cec, endpoint] = co_await stream.async_connect(results, kTuple);
  if (cec) co_return base::Fail(fmt::format("dial tcp {}: {}", hostPort, describe(cec)));
  co_return co_await exchange(stream, hostPort, path, body, "");
}

// Runs one attempt to its end on an io_context of its own.
Result<std::string> runAttempt(asio::awaitable<Result<std::string>> attempt) {
  try {
    // kTuple covers only the awaited operations. Other steps can still throw, such as building an
    // endpoint from a socket path that is too long.
    return base::RunToEnd(std::move(attempt));
  } catch (const std::exception& ex) {
    return base::Fail(std::string("IPP: ") + ex.what());
  } catch (...) {
    return base::Fail("IPP: unknown failure");
  }
}

}  // namespace

Result<std::string> ippClient::Do(const std::string& path, const std::string& request) const {
  if (!socket.empty()) {
    // Any failure, an HTTP status other than 200 included, moves on to the next attempt. Each gets
    // a fresh deadline, so with the default of 5 seconds a call can last about 15.
    for (const std::string& auth : {"PeerCred " + user, std::string()}) {
      auto r = runAttempt(overSocket(socket, path, request, auth, Clock::now() + attemptTimeout));
      if (r) return r;
    }
  }
  return runAttempt(overTCP(tcp, path, request, Clock::now() + attemptTimeout));
}

}  // namespace macprint
