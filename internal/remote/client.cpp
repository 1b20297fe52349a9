/*
 * Asks a share host over HTTP for its info, a printer's capabilities or a job's state. The Fetch
 * functions build the path and go through get(), which checks the address and key, dials with the
 * pin, sends one GET and reads the reply under a deadline; they then decode the body or turn the
 * status into an error. FetchInfoToPin works through the fetch function it is given, asking first
 * without the key and, where needed, again with it. dialTCP opens a bare TCP connection within its
 * own limit. Failures travel as Result errors.
 */
#include "internal/remote/client.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "internal/base/async.h"
#include "internal/base/url.h"
#include "internal/remote/host_conn.h"
#include "internal/tlsid/identity.h"

namespace remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// A colon marks an IPv6 address, which needs brackets before a port: "fe80::1" and 80 give
// "[fe80::1]:80". So `addr` must come without a port of its own.
std::string hostPort(std::string_view addr, int port) {
  if (addr.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", addr, port);
  return fmt::format("{}:{}", addr, port);
}

// The path is appended as it is, so it must begin with '/' and be escaped already.
std::string HostURL(const std::string& addr, int port, const std::string& pathAndQuery) {
  return "http://" + hostPort(addr, port) + pathAndQuery;
}

std::string statusText(int status) { return fmt::format("共享端返回 HTTP {}", status); }

// The key becomes a header value, where a line break would end the header and turn the rest into
// further header lines. An empty key passes; get() then sends no key header.
Result<void> checkKey(std::string_view key) {
  if (key.find_first_of("\r\n") != std::string_view::npos) return base::Fail(kKeyHasLineBreak);
  return base::Ok();
}

// Accepts host names and IP addresses, with '%' for an IPv6 zone as in "fe80::1%en0". Empty text,
// more than 255 bytes, spaces, slashes, brackets and bytes outside ASCII are refused.
Result<void> checkAddr(std::string_view addr) {
  bool ok = !addr.empty() && addr.size() <= 255;
  for (char c : addr) {
    bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == ':' || c == '-' || c == '%' || c == '_';
    if (!fine) ok = false;
  }
  if (!ok) return base::Fail(fmt::format("共享端地址无效: \"{}\"", addr));
  return base::Ok();
}

asio::awaitable<Result<tcp::socket>> dialTCP(std::string addr, int port,
                                             std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  // The clock starts here and is not renewed, so a name lookup uses up part of the time for
  // connecting: with a limit of 5 s, a lookup of 2 s leaves 3 s.
  stream.expires_after(limit);
  // The address text is checked whole first: the address parser stops at a
  // NUL byte and would take what comes before it.
  if (auto st = checkAddr(addr); !st) co_return std::unexpected(st.error());
  std::string where = hostPort(addr, port);
  // Checked before the cast to unsigned short below, which would turn 65536 into 0.
  if (port < 1 || port > 65535) co_return base::Fail(fmt::format("连接 {} 失败: 端口超出范围", where));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(addr, ec);
  // An error here only means that the text is a name and not an IP address, so it is looked up;
  // `ec` is then reused for the connection's result.
  if (!ec) {
    std::tie(ec) = co_await stream.async_connect(tcp::endpoint(ip, static_cast<unsigned short>(port)),
                                                 asio::as_tuple(asio::use_awaitable));
  } else {
    tcp::resolver resolver(ex);
    asio::steady_timer guard(ex, limit);
    // The name lookup counts towards the limit too.
    guard.async_wait([&resolver](boost::system::error_code e) {
      // A cancelled guard arrives here with an error and leaves the resolver alone.
      if (!e) resolver.cancel();
    });
    // Arguments of co_await expressions are named objects throughout: g++ 12
    // destroys some temporaries there twice.
    std::string service = std::to_string(port);
    auto [rec, results] = co_await resolver.async_resolve(addr, service, asio::as_tuple(asio::use_awaitable));
    guard.cancel();
    if (rec) co_return base::Fail(fmt::format("连接 {} 失败: {}", where, rec.message()));
    tcp::endpoint used;
    // Tries the addresses found one after another until one accepts; `used` is there only to take
    // the second half of the result.
    std::tie(ec, used) =
        co_await stream.async_connect(results, asio::as_tuple(asio::use_awaitable));
  }
  // The stream reports its own expiry with this code. A lookup that the guard cut short has
  // already returned above.
  if (ec == beast::error::timeout) co_return base::Fail(fmt::format("连接 {} 超时", where));
  if (ec) co_return base::Fail(fmt::format("连接 {} 失败: {}", where, ec.message()), ec.value());
  // The socket leaves the stream, and with it the stream's time limit, so the caller must set
  // limits for whatever follows.
  co_return stream.release_socket();
}

namespace {

// What get() learns from one exchange. `identity` is only the host's claim in a header, while
// `shown` comes from the connection itself, so the two must not be swapped. `body` stays empty
// when get() was told to skip it.
struct reply {
  int status = 0;
  std::string body;
  bool dedupe = false;     // the share host remembers delivery tokens
  bool jobStates = false;  // the share host answers /v1/job
  std::string identity;    // the reply's identity header
  std::string shown;       // the identity the handshake proved
};

// One step of an exchange, raced against the exchange's deadline: the step
// that loses is cancelled (operation_aborted).
asio::awaitable<boost::system::error_code> beforeDeadline(
    asio::steady_timer& timer, asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> op) {
  // The || ends with the first side that succeeds and cancels the other. as_tuple makes errors
  // plain values, so a failed step also ends the race at once instead of leaving it to the timer.
  // Index 1 means the timer won; otherwise the inner get takes the error code and drops the byte
  // count.
  auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return asio::error::operation_aborted;
  co_return std::get<0>(std::get<0>(r));
}

// One GET exchange within `limit`, plain or over TLS as the pin says (see
// client.h). With `bodyOnlyIf200` the body of any other status is not read.
// With a pin, nothing is written before the handshake proved it.
asio::awaitable<Result<reply>> get(const std::string& addr, int port, const std::string& key,
                                   const std::string& pin, const std::string& target,
                                   std::chrono::milliseconds limit, bool bodyOnlyIf200) {
  std::string url = HostURL(addr, port, target);
  if (auto st = checkAddr(addr); !st) co_return std::unexpected(st.error());
  if (auto st = checkKey(key); !st) co_return base::Fail(base::Error::Wrap("GET " + url, st.error()));
  // Taken before dialing, so the time spent connecting counts towards the whole exchange.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto dialing = dialShareHost(addr, port, pin, limit);
  auto conn = co_await std::move(dialing);
  if (!conn) co_return base::Fail(base::Error::Wrap("GET " + url, conn.error()));
  hostConn& stream = *conn;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Both the deadline and other cancellations arrive as operation_aborted; the timer's expiry
  // tells them apart, and only the deadline is reported as a timeout.
  auto timedOut = [&timer] { return timer.expiry() <= std::chrono::steady_clock::now(); };
  auto fail = [&](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted && timedOut()) return base::Error(fmt::format("GET {}: 超时", url));
    return base::Error(fmt::format("GET {}: {}", url, ec.message()), ec.value());
  };
  // Called on every way out once the request is being written. Errors from closing are dropped,
  // because the result is settled by then.
  auto done = [&stream] {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  };

  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, hostPort(addr, port));
  req.set(http::field::connection, "close");
  // An empty key sends no header at all, which FetchInfoToPin's first question relies on.
  if (!key.empty()) req.set(rprint::kKeyHeader, key);
  auto writing = beforeDeadline(timer, http::async_write(stream, req, asio::as_tuple(asio::use_awaitable)));
  if (auto ec = co_await std::move(writing)) {
    done();
    co_return std::unexpected(fail(ec));
  }

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // A longer reply ends in an error instead of filling memory.
  parser.body_limit(kMaxReplyBody);
  // The header is read on its own, so the status can decide whether the body is wanted.
  auto heading =
      beforeDeadline(timer, http::async_read_header(stream, buf, parser, asio::as_tuple(asio::use_awaitable)));
  if (auto ec = co_await std::move(heading)) {
    done();
    co_return std::unexpected(fail(ec));
  }
  reply out;
  out.status = static_cast<int>(parser.get().result_int());
  out.dedupe = parser.get()[rprint::kDedupeHeader] == "1";
  out.jobStates = parser.get()[rprint::kJobStateHeader] == "1";
  out.identity = std::string(parser.get()[rprint::kIdentityHeader]);
  out.shown = stream.identity();
  // The status and header flags are still returned, which is enough for infoReply and FetchDedupe.
  if (bodyOnlyIf200 && out.status != 200) {
    done();
    co_return out;
  }
  // Must go on with the same buffer and parser: the first bytes of the body may have arrived
  // together with the header and wait in `buf`.
  auto reading = beforeDeadline(timer, http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable)));
  auto bec = co_await std::move(reading);
  done();
  if (bec) co_return std::unexpected(fail(bec));
  out.body = std::move(parser.get().body());
  co_return out;
}

asio::awaitable<Result<InfoReply>> infoReply(std::string addr, int port, std::string key, std::string pin,
                                             std::chrono::milliseconds limit) {
  std::string target = rprint::kPathInfo;
  auto r = co_await get(addr, port, key, pin, target, limit, true);
  if (!r) co_return std::unexpected(r.error());
  if (r->status != 200) co_return base::Fail(statusText(r->status));
  // A reply may be up to kMaxReplyBody long: it is decoded on the blocking
  // pool, so that a scan's other probes go on meanwhile.
  auto decode = [body = std::move(r->body)] { return rprint::Decode<rprint::HostInfo>(body); };
  auto info = co_await base::RunBlocking(std::move(decode));
  if (!info) co_return base::Fail("对方不是 Dazozazu 共享端");
  InfoReply out;
  out.Info = std::move(*info);
  out.Identity = std::move(r->identity);
  out.Dedupe = r->dedupe;
  out.JobStates = r->jobStates;
  out.Shown = std::move(r->shown);
  co_return out;
}

}  // namespace

asio::awaitable<Result<InfoReply>> FetchInfoReply(std::string addr, int port, std::string key, std::string pin,
                                                  std::chrono::milliseconds limit) {
  // Not a coroutine itself: the strings move into infoReply's frame, so the caller's arguments
  // need not outlive the call.
  return infoReply(std::move(addr), port, std::move(key), std::move(pin), limit);
}

// Calls `fetch` once or twice, each time with the full limit, so it can take up to twice `limit`.
// It ends in one of three ways: a host that announces an identity is asked again over TLS with the
// key, one that announces none is asked again plainly if there is a key, and otherwise the first
// reply is the answer.
asio::awaitable<Result<InfoReply>> FetchInfoToPin(std::string addr, int port, std::string key,
                                                  std::chrono::milliseconds limit, InfoReplyFunc fetch) {
  // The key is not sent in clear to a host that can take it over TLS.
  std::string plain;
  auto asking = fetch(addr, port, plain, plain, limit);
  auto first = co_await std::move(asking);
  if (!first) co_return std::unexpected(first.error());
  std::string any(kAnyIdentity);
  // The announced identity is not used as the pin. It only shows that the host can do TLS, and the
  // handshake then tells which identity it has.
  std::string pin = first->Identity.empty() ? plain : any;
  // With no identity and no key, a second question would be the same as the first.
  if (pin.empty() && key.empty()) co_return std::move(*first);
  auto again = fetch(addr, port, key, pin, limit);
  auto asked = co_await std::move(again);
  if (!asked) co_return std::unexpected(asked.error());
  // Only the handshake proves an identity: a TLS reply without one (it
  // cannot happen with a real handshake) is not pinned.
  if (pin == any && !tlsid::ValidIdentity(asked->Shown)) co_return base::Fail("对方没有出示有效的身份");
  co_return std::move(*asked);
}

asio::awaitable<Result<rprint::HostInfo>> FetchInfo(std::string addr, int port, std::string key,
                                            std::chrono::milliseconds limit) {
  auto r = co_await infoReply(std::move(addr), port, std::move(key), std::string(), limit);
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(r->Info);
}

// A status other than 200 gives false and not an error; an error means that the exchange itself
// failed.
asio::awaitable<Result<bool>> FetchDedupe(std::string addr, int port, std::string key, std::string pin,
                                          std::chrono::milliseconds limit) {
  std::string target = rprint::kPathInfo;
  auto r = co_await get(addr, port, key, pin, target, limit, true);
  if (!r) co_return std::unexpected(r.error());
  // Any answer tells: only a share host that says so remembers tokens.
  co_return r->status == 200 && r->dedupe;
}

asio::awaitable<Result<bool>> FetchDedupe(std::string addr, int port, std::string key,
                                          std::chrono::milliseconds limit) {
  return FetchDedupe(std::move(addr), port, std::move(key), std::string(), limit);
}

asio::awaitable<Result<rprint::PrinterCaps>> FetchCaps(std::string addr, int port, std::string key, std::string pin,
                                               std::string printer, std::chrono::milliseconds limit) {
  // Printer names may hold spaces, '&' or Chinese characters, which would break the query
  // unescaped.
  std::string target = std::string(rprint::kPathCaps) + "?printer=" + base::QueryEscape(printer);
  // The body is read for other statuses too, because it may hold a PrintResult with the host's own
  // explanation.
  auto r = co_await get(addr, port, key, pin, target, limit, false);
  if (!r) co_return std::unexpected(r.error());
  if (r->status == 200) {
    auto caps = rprint::Decode<rprint::PrinterCaps>(r->body);
    if (!caps) co_return std::unexpected(caps.error());
    co_return *caps;
  }
  auto res = rprint::Decode<rprint::PrintResult>(r->body);
  // The host's own words come first; the bare status is used when the body does not decode or has
  // no message.
  if (res && !res->Error.empty()) co_return base::Fail(res->Error);
  co_return base::Fail(statusText(r->status));
}

asio::awaitable<Result<rprint::PrinterCaps>> FetchCaps(std::string addr, int port, std::string key, std::string printer,
                                               std::chrono::milliseconds limit) {
  return FetchCaps(std::move(addr), port, std::move(key), std::string(), std::move(printer), limit);
}

// Has three outcomes: a job's status, an empty optional when the host answers that it does not
// know the token, and an error for everything else. Callers must check the optional as well as the
// Result.
asio::awaitable<Result<std::optional<rprint::JobStatus>>> FetchJob(std::string addr, int port, std::string key,
                                                           std::string pin, std::string token,
                                                           std::chrono::milliseconds limit) {
  std::string target = std::string(rprint::kPathJob) + "?token=" + base::QueryEscape(token);
  auto r = co_await get(addr, port, key, pin, target, limit, false);
  if (!r) co_return std::unexpected(r.error());
  if (r->status == 200) {
    auto st = rprint::Decode<rprint::JobStatus>(r->body);
    if (!st) co_return std::unexpected(st.error());
    co_return std::optional<rprint::JobStatus>(std::move(*st));
  }
  auto res = rprint::Decode<rprint::PrintResult>(r->body);
  // Both the 404 and the message are required. A 404 alone could come from a host without this
  // path, which says nothing about the job, so it goes on to the errors below.
  if (r->status == 404 && res && res->Error == rprint::kJobUnknown) co_return std::optional<rprint::JobStatus>();
  if (res && !res->Error.empty()) co_return base::Fail(res->Error);
  co_return base::Fail(statusText(r->status));
}

}  // namespace remote
