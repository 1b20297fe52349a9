// One request on a share-host connection, and the ways its reply goes out:
// a whole reply, a reply streamed in chunks, or a cut connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/url.h"
#include "internal/sharehost/limits.h"

namespace rprint {

using hostParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

class hostExchange {
 public:
  // `peer` is the remote address text when the guard lets the peer in.
  hostExchange(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buf, hostParser& parser,
               const HostLimits& limits, std::optional<std::string> peer);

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
  // 0 at its end. Each read waits at most Limits.StallTimeout.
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

  bool replied() const { return replied_; }
  // The connection can't carry another request.
  bool broken() const { return broken_; }
  // The reply allowed another request on this connection.
  bool keepAlive() const { return keepAlive_; }

 private:
  void prepare(boost::beast::http::fields& f, unsigned& version, bool& keepAlive);

  boost::beast::tcp_stream& stream_;
  boost::beast::flat_buffer& buf_;
  hostParser& parser_;
  const HostLimits& limits_;
  std::optional<std::string> peer_;
  std::string peerText_;
  std::string path_;
  base::Query query_;
  bool continueSent_ = false;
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

// A header value with CR and LF turned into blanks, as HTTP servers send
// values that can't stand in a header.
std::string headerSafe(std::string_view v);

// Text of a network error, in the words a peer's log understands.
std::string netErrorText(const boost::system::error_code& ec);

}  // namespace rprint
