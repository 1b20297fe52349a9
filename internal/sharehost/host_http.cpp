/*
 * Carries one HTTP request and its reply over a stream: splits the target into path and query,
 * hands the body out piece by piece, and sends a whole or chunked reply. Reads and writes are
 * coroutines under a time limit, and a failed one sets broken_. Reply and StartChunked both go
 * through prepare(), which fixes the headers and decides whether the connection may carry another
 * request, so reply headers must be set before either. A chunked reply is StartChunked, then
 * WriteChunk as needed, then EndChunked, or Abort to cut it short.
 */
#include "internal/sharehost/host_http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

#include "internal/base/fold.h"
#include "internal/base/server.h"
#include "internal/rprint/proto.h"
#include "internal/sharehost/host.h"

namespace sharehost {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Completions give the error code back as a tuple element, so a network failure is a value to
// check and not an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The buffer a body is read through: the parser reads as much as the
// buffer has room for, and one the size of a header would take a job in
// reads (and timer settings, and file writes) of a few hundred bytes.
constexpr size_t kBodyReadRoom = 64 * 1024;

// The path of a request target in origin form ("/a?b") or absolute form
// ("http://host/a?b"; "http://host?b" has the path "/"). The authority ends
// at the first "/", "?" or "#".
std::string_view targetPath(std::string_view target, std::string_view& rawQuery) {
  std::string_view path = target;
  bool absolute = false;
  if (!target.starts_with('/')) {
    if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
      auto end = target.find_first_of("/?#", scheme + 3);
      path = end == std::string_view::npos ? std::string_view() : target.substr(end);
      absolute = true;
    }
  }
  std::string_view query;
  bool hasQuery = false;
  if (auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
    hasQuery = true;
  }
  rawQuery = hasQuery ? query : std::string_view();
  // Only the absolute form gets this default; a target such as "*" is returned as it stands.
  if (absolute && path.empty()) return "/";
  return path;
}

}  // namespace

// Each CR or LF becomes a space, so a value can't end its header line and begin another; "a\r\nb"
// becomes "a", two spaces, "b".
std::string headerSafe(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string netErrorText(const boost::system::error_code& ec) {
  if (ec == http::error::partial_message || ec == asio::error::eof ||
      ec == http::error::end_of_stream) {
    return "unexpected EOF";
  }
  if (ec == beast::error::timeout) return "i/o timeout";
  return ec.message();
}

// The pool is made at the first call and shared by every caller until the process exits.
asio::thread_pool& hostPool() {
  static asio::thread_pool pool(kHostPoolThreads);
  return pool;
}

// The parser must have read the request's header already, since the target is taken from it here.
hostExchange::hostExchange(hostStream& stream, beast::flat_buffer& buf, hostParser& parser,
                           const HostLimits& limits, std::optional<std::string> peer, std::string_view identity)
    : stream_(stream),
      buf_(buf),
      parser_(parser),
      limits_(limits),
      peer_(std::move(peer)),
      identity_(identity) {
  if (peer_) peerText_ = *peer_;
  std::string_view rawQuery;
  path_ = std::string(targetPath(parser_.get().target(), rawQuery));
  query_ = base::ParseQuery(rawQuery);
}

// A missing header and an empty one both give an empty string.
std::string hostExchange::header(std::string_view name) const {
  const auto& h = parser_.get();
  auto it = h.find(name);
  if (it == h.end()) return {};
  return std::string(it->value());
}

// Gives up to n bytes of body; 0 means the body has ended (or n was 0). An error is kept, and
// every later call returns it again.
asio::awaitable<base::Result<size_t>> hostExchange::ReadBody(char* p, size_t n) {
  if (readErr_) co_return base::Fail(*readErr_);
  if (n == 0 || parser_.is_done()) co_return size_t{0};
  if (!continueSent_) {
    // Asked for only when the body is first read, so a request answered without reading it never
    // invites the client to send it. The flag is set whether or not the client expects it, which
    // makes this a one-time check.
    continueSent_ = true;
    if (parser_.get().version() >= 11 &&
        base::EqualFold(base::TrimSpace(header("Expect")), "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, parser_.get().version()};
      if (!identity_.empty()) cont.set(rprint::kIdentityHeader, identity_);
      auto write = http::async_write(stream_, cont, kTuple);
      auto [ec, _] = co_await base::Timed(stream_.tcp(), limits_.StallTimeout, std::move(write));
      if (ec) {
        broken_ = true;
        readErr_ = base::Error(netErrorText(ec));
        co_return base::Fail(*readErr_);
      }
    }
  }
  if (buf_.capacity() - buf_.size() < kBodyReadRoom) buf_.reserve(buf_.size() + kBodyReadRoom);
  for (;;) {
    // The parser moves these fields on as it writes, so they are set anew for each read.
    auto& body = parser_.get().body();
    body.data = p;
    body.size = n;
    body.more = true;
    const auto wait = bodyWait();
    const auto began = std::chrono::steady_clock::now();
    auto read = http::async_read_some(stream_, buf_, parser_, kTuple);
    auto [ec, _] = co_await base::Timed(stream_.tcp(), wait, std::move(read));
    // Only time spent waiting for the network counts against the sender, not what the caller takes
    // between reads.
    bodyWaited_ += std::chrono::steady_clock::now() - began;
    // The parser leaves the unused room in size: with n = 4096 and 1096 left, 3000 bytes came.
    size_t got = n - parser_.get().body().size;
    bodyBytes_ += got;
    // The caller's buffer is full, which is a normal end of a read.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      broken_ = true;
      readErr_ = base::Error(netErrorText(ec));
      // Data that came with the error is handed out first.
      if (got > 0) co_return got;
      co_return base::Fail(*readErr_);
    }
    // A read may bring only chunk framing and no data. Returning 0 then would look like the end of
    // the body, so it reads on.
    if (got > 0 || parser_.is_done()) co_return got;
  }
}

// The time the next read may take. The allowance grows with what has arrived: with a grace of 10
// s, a rate of 1000 bytes/s, 5000 bytes received and 12 s waited, 10 + 5 - 12 leaves 3 s, and
// never more than StallTimeout.
std::chrono::steady_clock::duration hostExchange::bodyWait() const {
  using namespace std::chrono;
  steady_clock::duration allowed = limits_.BodyGrace;
  if (limits_.MinBodyRate > 0) {
    allowed += duration_cast<steady_clock::duration>(duration<double>(double(bodyBytes_) / limits_.MinBodyRate));
  }
  // Behind already: the read fails at once (a zero wait still takes what
  // has arrived).
  auto left = std::max(allowed - bodyWaited_, steady_clock::duration::zero());
  return std::min<steady_clock::duration>(left, limits_.StallTimeout);
}

void hostExchange::SetReplyHeader(std::string name, std::string value) {
  replyHeaders_.emplace_back(std::move(name), std::move(value));
}

void hostExchange::prepare(http::fields& f, unsigned& version, bool& keepAlive) {
  replied_ = true;
  // set() replaces, so these win over the reply's own headers, the last of one name wins, and the
  // identity wins over them all.
  for (const auto& [name, value] : replyHeaders_) f.set(name, value);
  if (!identity_.empty()) f.set(rprint::kIdentityHeader, identity_);
  version = parser_.get().version();
  // A body left unread can't be skipped reliably: the connection ends
  // after this reply.
  keepAlive = parser_.get().keep_alive() && parser_.is_done() && !broken_ && !closeAfter_;
  // The decision as it stood before the reply was written; a write that fails afterwards shows in
  // broken_.
  keepAlive_ = keepAlive;
}

asio::awaitable<void> hostExchange::Reply(http::response<http::string_body> res) {
  unsigned version = 11;
  bool keep = false;
  prepare(res.base(), version, keep);
  res.version(version);
  res.keep_alive(keep);
  auto st = res.result_int();
  // These statuses have no body in HTTP; bytes sent after them would be taken for the next reply.
  if (st == 204 || st == 304 || (st >= 100 && st < 200)) {
    res.erase(http::field::content_length);
    res.body().clear();
  } else {
    res.content_length(res.body().size());
  }
  if (parser_.get().method() == http::verb::head) {
    // The header says how long the body would be; the body is not sent,
    // or a kept-alive connection would read it as the next reply.
    http::response<http::empty_body> head{res.base()};
    http::response_serializer<http::empty_body> sr{head};
    auto write = http::async_write_header(stream_, sr, kTuple);
    auto [ec, _] = co_await base::Timed(stream_.tcp(), limits_.StallTimeout, std::move(write));
    if (ec) broken_ = true;
    co_return;
  }
  auto write = http::async_write(stream_, res, kTuple);
  auto [ec, _] = co_await base::Timed(stream_.tcp(), limits_.StallTimeout, std::move(write));
  if (ec) broken_ = true;
}

asio::awaitable<void> hostExchange::Reply(int status, std::string_view contentType, std::string body) {
  http::response<http::string_body> res;
  res.result(static_cast<http::status>(status));
  if (!contentType.empty()) res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  co_await Reply(std::move(res));
}

asio::awaitable<base::Result<void>> hostExchange::StartChunked(http::response<http::empty_body> res) {
  unsigned version = 11;
  bool keep = false;
  prepare(res.base(), version, keep);
  res.version(version);
  res.keep_alive(keep);
  res.chunked(true);
  http::response_serializer<http::empty_body> sr{res};
  auto write = http::async_write_header(stream_, sr, kTuple);
  auto [ec, _] = co_await base::Timed(stream_.tcp(), limits_.StallTimeout, std::move(write));
  if (ec) {
    broken_ = true;
    co_return base::Fail(netErrorText(ec));
  }
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> hostExchange::WriteChunk(std::string_view data) {
  // An empty chunk has size zero, which is the mark that ends a chunked body.
  if (data.empty()) co_return base::Ok();
  // The chunk refers to the data without copying it, so the caller keeps it alive until this
  // returns.
  auto write = asio::async_write(stream_, http::make_chunk(asio::const_buffer(data.data(), data.size())), kTuple);
  auto [ec, _] = co_await base::Timed(stream_.tcp(), limits_.StallTimeout, std::move(write));
  if (ec) {
    broken_ = true;
    co_return base::Fail(netErrorText(ec));
  }
  co_return base::Ok();
}

// Without the last chunk the client would go on waiting for more of the body.
asio::awaitable<base::Result<void>> hostExchange::EndChunked() {
  auto write = asio::async_write(stream_, http::make_chunk_last(), kTuple);
  auto [ec, _] = co_await base::Timed(stream_.tcp(), limits_.StallTimeout, std::move(write));
  if (ec) {
    broken_ = true;
    co_return base::Fail(netErrorText(ec));
  }
  co_return base::Ok();
}

// Closing without the last chunk lets the client tell a chunked reply that was cut off from a
// complete one. The shutdown's error is ignored, as the socket is closed either way.
void hostExchange::Abort() {
  broken_ = true;
  keepAlive_ = false;
  boost::system::error_code ec;
  stream_.tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream_.tcp().close();
}

std::string jsonBody(const base::json::Value& v) { return base::json::Dump(v) + "\n"; }

asio::awaitable<void> writeJSON(hostExchange& w, int status, const base::json::Value& v) {
  std::string body = jsonBody(v);
  co_await w.Reply(status, rprint::kJSONType, std::move(body));
}

asio::awaitable<void> writeFailure(hostExchange& w, int status, std::string error) {
  rprint::PrintResult res;
  res.Error = std::move(error);
  const base::json::Value v = ToJSON(res);
  co_await writeJSON(w, status, v);
}

asio::awaitable<void> writeFailure(hostExchange& w, const hostRefusal& r) {
  co_await writeFailure(w, r.status, r.error);
}

}  // namespace sharehost
