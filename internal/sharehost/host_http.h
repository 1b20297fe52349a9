// One request on a share-host connection, and the ways its reply goes out:
// a whole reply, a reply streamed in chunks, or a cut connection.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <type_traits>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/async.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/url.h"
#include "internal/sharehost/limits.h"

namespace sharehost {

using hostParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The share host's own pool for blocking work (spool writes, the print
// system, the job history), kHostPoolThreads threads, made on first use:
// however many peers it serves, this computer's forwarders keep
// base::BlockingPool to themselves.
boost::asio::thread_pool& hostPool();

// base::RunBlocking on hostPool (the context waits for the job as there).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> hostRun(F f) {
  auto run = base::RunBlockingOn(hostPool(), std::move(f));  // named (base/async.h's rule)
  co_return co_await std::move(run);
}

// A connection's byte stream: the TCP stream itself, or TLS over it. Reads
// and writes go to whichever the connection speaks; deadlines (base::Timed)
// and closing always act on the TCP stream.
class hostStream {
 public:
  using tlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream&>;
  using executor_type = boost::beast::tcp_stream::executor_type;

  explicit hostStream(boost::beast::tcp_stream& tcp, tlsStream* tls = nullptr) : tcp_(tcp), tls_(tls) {}

  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  boost::beast::tcp_stream& tcp() { return tcp_; }
  tlsStream* tls() { return tls_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        initRead{this}, token, buffers);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        initWrite{this}, token, buffers);
  }

 private:
  struct initRead {
    hostStream* s;
    template <class Handler, class Buffers>
    void operator()(Handler&& h, const Buffers& b) const {
      if (s->tls_) {
        s->tls_->async_read_some(b, std::forward<Handler>(h));
      } else {
        s->tcp_.async_read_some(b, std::forward<Handler>(h));
      }
    }
  };
  struct initWrite {
    hostStream* s;
    template <class Handler, class Buffers>
    void operator()(Handler&& h, const Buffers& b) const {
      if (s->tls_) {
        s->tls_->async_write_some(b, std::forward<Handler>(h));
      } else {
        s->tcp_.async_write_some(b, std::forward<Handler>(h));
      }
    }
  };

  boost::beast::tcp_stream& tcp_;
  tlsStream* tls_;
};

class hostExchange {
 public:
  // `peer` is the remote address text when the guard lets the peer in.
  // `identity` (may be empty) goes out in every reply's kIdentityHeader.
  hostExchange(hostStream& stream, boost::beast::flat_buffer& buf, hostParser& parser, const HostLimits& limits,
               std::optional<std::string> peer, std::string_view identity);

  bool peerAllowed() const { return peer_.has_value(); }
  // The remote end's IP address.
  const std::string& peer() const { return peerText_; }
  // The request path without its query.
  const std::string& path() const { return path_; }
  const base::Query& query() const { return query_; }
  boost::beast::http::verb method() const { return parser_.get().method(); }
  // The first value of a header; "" when absent.
  std::string header(std::string_view name) const;
  // A header that the reply carries (set before the reply goes out).
  void SetReplyHeader(std::string name, std::string value);

  // Reads the next piece of the request body into p (at most n bytes);
  // 0 at its end. Each read waits at most Limits.StallTimeout, and the body
  // as a whole must keep up Limits.MinBodyRate once Limits.BodyGrace has
  // passed: a sender that trickles is cut off ("i/o timeout").
  boost::asio::awaitable<base::Result<size_t>> ReadBody(char* p, size_t n);

  // Sends a whole reply. A failed write only marks the connection broken.
  boost::asio::awaitable<void> Reply(boost::beast::http::response<boost::beast::http::string_body> res);
  boost::asio::awaitable<void> Reply(int status, std::string_view contentType, std::string body);

  // A reply whose body follows in chunks.
  boost::asio::awaitable<base::Result<void>> StartChunked(
      boost::beast::http::response<boost::beast::http::empty_body> res);
  boost::asio::awaitable<base::Result<void>> WriteChunk(std::string_view data);
  boost::asio::awaitable<base::Result<void>> EndChunked();
  // Cuts the connection: a reply in progress ends short.
  void Abort();
  // The reply closes the connection ("Connection: close"), whatever the
  // request asked for.
  void CloseAfterReply() { closeAfter_ = true; }

  bool replied() const { return replied_; }
  // The connection can't carry another request.
  bool broken() const { return broken_; }
  // The reply allowed another request on this connection.
  bool keepAlive() const { return keepAlive_; }

 private:
  void prepare(boost::beast::http::fields& f, unsigned& version, bool& keepAlive);

  // How long the next body read may wait: the stall limit, or less when the
  // sender has fallen behind the minimum rate. Only the time spent waiting
  // for the sender counts, not the time this side took to write the data
  // away.
  std::chrono::steady_clock::duration bodyWait() const;

  hostStream& stream_;
  boost::beast::flat_buffer& buf_;
  hostParser& parser_;
  const HostLimits& limits_;
  std::optional<std::string> peer_;
  std::string peerText_;
  std::string path_;
  base::Query query_;
  std::string_view identity_;
  bool continueSent_ = false;
  bool closeAfter_ = false;
  // The body's bytes read so far, and the time spent waiting for them.
  uint64_t bodyBytes_ = 0;
  std::chrono::steady_clock::duration bodyWaited_{};
  std::optional<base::Error> readErr_;
  bool replied_ = false;
  bool broken_ = false;
  bool keepAlive_ = false;
  std::vector<std::pair<std::string, std::string>> replyHeaders_;
};

// A JSON reply: "application/json; charset=utf-8", the value in compact
// form and a line feed. Write errors are ignored.
boost::asio::awaitable<void> writeJSON(hostExchange& w, int status, const base::json::Value& v);
// The body writeJSON sends for `v`.
std::string jsonBody(const base::json::Value& v);

// A refusal: `PrintResult` with "ok" false, "job" 0 and the error text.
boost::asio::awaitable<void> writeFailure(hostExchange& w, int status, std::string error);
struct hostRefusal;
boost::asio::awaitable<void> writeFailure(hostExchange& w, const hostRefusal& r);

// A header value with CR and LF turned into blanks, as HTTP servers send
// values that can't stand in a header.
std::string headerSafe(std::string_view v);

// Text of a network error, in the words a peer's log understands.
std::string netErrorText(const boost::system::error_code& ec);

}  // namespace sharehost
