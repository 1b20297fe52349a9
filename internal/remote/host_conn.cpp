/*
 * Dials a share host and hands back one stream, over plain TCP or over TLS, or an error that says
 * which identity was shown. dialShareHost does the TCP connect, the handshake and the comparison
 * with the pin before a hostConn exists, so its caller has nothing to write to until the pin has
 * matched. An identity failure carries a marked innermost cause, which IdentityChanged and
 * IdentityShown look for, so it is still recognised after callers wrap it with a cause.
 */
#include "internal/remote/host_conn.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>

#include "internal/remote/client.h"
#include "internal/tlsid/identity.h"

namespace remote {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

// Marks the innermost error of an identity that was not proved; its text is
// the identity the host showed ("" when none).
constexpr int kIdentityCode = -0x1D;

// The result points into `err`'s own cause chain, so it is valid only as long as `err` is.
const base::Error* identityMark(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->cause() == nullptr && e->code() == kIdentityCode) return e;
  }
  return nullptr;
}

// One client context for the process: it trusts no authority, the pin is
// checked after the handshake.
ssl::context& clientContext() {
  static std::shared_ptr<ssl::context> ctx = tlsid::ClientContext();
  return *ctx;
}

}  // namespace

hostConn::hostConn(tcp::socket sock) : plain(std::move(sock)) {}

hostConn::hostConn(std::unique_ptr<tlsStream> stream, std::string identity)
    : secure(std::move(stream)), shown(std::move(identity)) {}

hostConn::hostConn(hostConn&&) noexcept = default;
hostConn& hostConn::operator=(hostConn&&) noexcept = default;
hostConn::~hostConn() = default;

// The constructors set exactly one of `secure` and `plain`. After a TLS connection is moved from,
// both are empty, and neither this nor socket() may be called on it.
hostConn::executor_type hostConn::get_executor() {
  return secure ? secure->get_executor() : plain->get_executor();
}

tcp::socket& hostConn::socket() { return secure ? secure->next_layer() : *plain; }

base::Error IdentityError(const std::string& where, const std::string& pin, const std::string& shown) {
  std::string text;
  if (pin == kAnyIdentity) {
    text = fmt::format("{} 没有用加密连接应答", where);
  } else if (shown.empty()) {
    text = fmt::format("{} 没有用加密连接应答，不是记下的那台电脑（身份 {}）", where, tlsid::ShortIdentity(pin));
  } else {
    text = fmt::format("{} 出示的身份 {} 不是记下的 {}", where, tlsid::ShortIdentity(shown), tlsid::ShortIdentity(pin));
  }
  return base::Error::WithCause(std::move(text), base::Error(shown, kIdentityCode));
}

bool IdentityChanged(const base::Error& err) { return identityMark(err) != nullptr; }

// "" has two meanings, no identity error or a host that showed none; IdentityChanged tells them
// apart.
std::string IdentityShown(const base::Error& err) {
  const base::Error* m = identityMark(err);
  return m ? m->message() : std::string();
}

asio::awaitable<Result<hostConn>> dialShareHost(std::string addr, int port, std::string pin,
                                                std::chrono::milliseconds limit) {
  // Taken before the TCP dial, so the handshake gets only what is left: with a limit of 300 ms and
  // a connect of 100 ms, 200 ms.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto sock = co_await dialTCP(addr, port, limit);
  if (!sock) co_return std::unexpected(sock.error());
  if (pin.empty()) co_return hostConn(std::move(*sock));

  const std::string where = hostPort(addr, port);
  auto tls = std::make_unique<hostConn::tlsStream>(std::move(*sock), clientContext());
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // as_tuple makes a failed handshake an ordinary result, so || ends at once and cancels the
  // timer. If it threw instead, || would go on waiting for the timer.
  auto r = co_await (tls->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  auto drop = [&tls] {
    error_code ignored;
    tls->next_layer().close(ignored);
  };
  // Index 1 means that the timer ended first; otherwise the inner get is the handshake's error
  // code.
  if (r.index() == 1 || std::get<0>(std::get<0>(r))) {
    // Taken, but no handshake: the host there does not speak TLS (or not
    // to us). It showed no identity.
    drop();
    co_return std::unexpected(IdentityError(where, pin, ""));
  }
  std::string shown = tlsid::PeerIdentity(tls->native_handle());
  if (pin != kAnyIdentity && shown != pin) {
    drop();
    co_return std::unexpected(IdentityError(where, pin, shown));
  }
  co_return hostConn(std::move(tls), std::move(shown));
}

}  // namespace remote
