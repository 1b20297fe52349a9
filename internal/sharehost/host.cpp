#include "internal/sharehost/host.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <limits>

#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/base/server.h"
#include "internal/sharehost/delivered.h"
#include "internal/sharehost/host_http.h"

namespace rprint {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool allowedV4(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  if (b[0] == 127) return true;                          // loopback
  if (b[0] == 10) return true;                           // 10.0.0.0/8
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;   // 172.16.0.0/12
  if (b[0] == 192 && b[1] == 168) return true;           // 192.168.0.0/16
  if (b[0] == 169 && b[1] == 254) return true;           // link-local
  if (b[0] == 100 && (b[1] & 0xc0) == 64) return true;   // 100.64.0.0/10
  return false;
}

}  // namespace

bool AllowedPeer(const asio::ip::address& ip) {
  if (ip.is_v4()) return allowedV4(ip.to_v4());
  if (!ip.is_v6()) return false;
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return allowedV4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  if (v6.is_loopback()) return true;
  auto b = v6.to_bytes();
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return false;
}

bool AllowedPeer(std::string_view ip) {
  // The address parser stops at a NUL byte: text with one is no address.
  if (ip.empty() || ip.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos) return false;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(ip), ec);
  if (ec) return false;
  return AllowedPeer(a);
}

std::optional<std::string> guardPeer(const tcp::endpoint& remote) {
  auto a = remote.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    // An address with a zone is not a plain IP address.
    if (v6.scope_id() != 0) return std::nullopt;
    if (v6.is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  }
  if (!AllowedPeer(a)) return std::nullopt;
  return a.to_string();
}

Host::~Host() = default;

void Host::SetConfig(ShareConfig c) {
  std::unique_lock lock(mu);
  cfg = std::move(c);
}

ShareConfig Host::config() const {
  std::shared_lock lock(mu);
  return cfg;
}

bool Host::authorized(const hostExchange& x) const {
  const std::string key = config().Key;
  if (key.empty()) return true;
  const std::string got = x.header(kKeyHeader);
  if (got.size() != key.size()) return false;
  // Every byte is looked at, whatever the first difference.
  unsigned char diff = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    diff |= static_cast<unsigned char>(got[i] ^ key[i]);
  }
  return diff == 0;
}

// One connection of the share host: requests one after the other, each
// through the peer guard.
struct hostSession {
  static asio::awaitable<void> serve(std::weak_ptr<Host> weak, std::shared_ptr<beast::tcp_stream> conn) {
    auto self = weak.lock();
    if (!self) co_return;
    const HostLimits& limits = self->Limits;
    beast::tcp_stream& stream = *conn;
    boost::system::error_code ec;
    auto remote = stream.socket().remote_endpoint(ec);
    std::optional<std::string> peer;
    if (!ec) peer = guardPeer(remote);

    beast::flat_buffer buf;
    for (bool first = true;; first = false) {
      if (!first && buf.size() == 0) {
        // Between requests: wait for the next one's first bytes.
        auto next = stream.async_read_some(buf.prepare(1024), kTuple);
        auto [e, n] = co_await base::Timed(stream, limits.IdleTimeout, std::move(next));
        if (e) break;
        buf.commit(n);
      }
      hostParser parser;
      parser.header_limit(kHostMaxHeaderBytes);
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      auto head = http::async_read_header(stream, buf, parser, kTuple);
      auto [e, n] = co_await base::Timed(stream, limits.HeaderTimeout, std::move(head));
      if (e) {
        // A malformed request gets a short answer; a vanished peer none.
        const char* status = nullptr;
        if (e == http::error::header_limit) {
          status = "431 Request Header Fields Too Large";
        } else if (e.category() == http::make_error_code(http::error::bad_target).category() &&
                   e != http::error::end_of_stream && e != http::error::partial_message) {
          status = "400 Bad Request";
        }
        if (status) {
          std::string text = fmt::format(
              "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
              status, status);
          auto refuse = asio::async_write(stream, asio::buffer(text), kTuple);
          co_await base::Timed(stream, limits.StallTimeout, std::move(refuse));
          co_await base::LingerClose(stream, limits.Linger);
        }
        break;
      }

      hostExchange x(stream, buf, parser, limits, peer);
      co_await self->guard(x);
      if (x.broken()) break;
      if (!x.keepAlive()) {
        co_await base::LingerClose(stream, limits.Linger);
        break;
      }
    }
    boost::system::error_code ignored;
    stream.socket().close(ignored);
  }
};

base::Result<void> Host::Start(int port) {
  if (srv) return base::Fail(fmt::format("共享端已在端口 {} 运行", boundPort));
  if (!Executor) return base::Fail("共享端没有可用的网络执行器");

  // Both address families on one socket where the system allows it.
  auto ln = base::Listen(Executor, tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port)), true);
  if (!ln) {
    const auto& ec = ln.error().ec;
    base::Error cause(fmt::format("listen tcp :{}: {}: {}", port, ln.error().op, ec.message()), ec.value());
    return base::Fail(base::Error::Wrap(fmt::format("监听端口 {} 失败（可能被占用）", port), cause));
  }
  base::ServerOptions opts;
  opts.what = "共享端";
  opts.stopWait = Limits.StopWait;
  std::weak_ptr<Host> weak = weak_from_this();
  base::Session session = [weak](std::shared_ptr<beast::tcp_stream> conn) {
    return hostSession::serve(weak, std::move(conn));
  };
  srv = std::make_shared<base::Server>(Executor, std::move(*ln), std::move(opts), std::move(session));
  boundPort = srv->Port();
  delivered = std::make_shared<DeliveredJobs>(
      (StateDir.empty() ? base::platform::DataDir() : StateDir) + "/" + kDeliveredFileName);
  delivered->Load();
  srv->Start();
  return base::Ok();
}

void Host::Stop() {
  std::shared_ptr<base::Server> s = std::move(srv);
  srv.reset();
  if (!s) return;
  // Requests in progress are cancelled at their next read or write.
  s->Stop();
}

asio::awaitable<void> Host::guard(hostExchange& x) {
  if (!x.peerAllowed()) {
    std::string text = "只接受 ZeroTier 或局域网内的连接\n";
    co_await x.Reply(403, "text/plain; charset=utf-8", std::move(text));
    co_return;
  }
  const auto start = std::chrono::steady_clock::now();
  co_await route(x);
  const auto took = std::chrono::steady_clock::now() - start;
  if (took > Limits.SlowRequest && !x.path().starts_with(kPathPrint) && x.path() != kPathDriver) {
    double secs = std::chrono::duration<double>(took).count();
    base::Logf("请求 {} 来自 {} 用了 {:.1f} 秒", x.path(), x.peer(), secs);
  }
}

asio::awaitable<void> Host::route(hostExchange& x) {
  const std::string& p = x.path();
  if (p == kPathInfo) {
    co_await handleInfo(x);
  } else if (p == kPathCaps) {
    co_await handleCaps(x);
  } else if (p == kPathDriver) {
    co_await handleDriver(x);
  } else if (p == kPathPrint) {
    co_await handlePrint(x);
  } else if (p == kPathPrintPDF) {
    co_await handlePrintPDF(x);
  } else {
    http::response<http::string_body> res{http::status::not_found, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "404 page not found\n";
    co_await x.Reply(std::move(res));
  }
}

}  // namespace rprint
