#include "internal/sharehost/host.h"

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/base/server.h"
#include "internal/sharehost/delivered.h"
#include "internal/sharehost/host_http.h"

namespace sharehost {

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

int hostConnectionBudget(uint64_t openFiles, int cap) {
  constexpr int kLeast = 16;
  if (openFiles <= static_cast<uint64_t>(kHostFileReserve)) return std::min(cap, kLeast);
  uint64_t budget = (openFiles - kHostFileReserve) / 2;
  budget = std::max<uint64_t>(budget, kLeast);
  return static_cast<int>(std::min<uint64_t>(budget, static_cast<uint64_t>(std::max(cap, 0))));
}

int hostPeerCap(int total, int cap) {
  if (cap <= 0) return total;
  return std::min(cap, std::max(1, total / kHostPeerShare));
}

std::string hostPeerKey(const asio::ip::address& ip) {
  if (!ip.is_v6()) return ip.to_string();
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto b = v6.to_bytes();
  std::fill(b.begin() + 8, b.end(), 0);
  return asio::ip::address_v6(b).to_string() + "/64";
}

// The connections held, per peer and in all, and those of refused peers
// apart. A slot is taken when a connection is accepted and given back when
// it ends. Thread-safe.
class hostConns : public std::enable_shared_from_this<hostConns> {
 public:
  hostConns(int perPeer, int total, int refused) : perPeer_(perPeer), total_(total), refusedMax_(refused) {}

  class Slot {
   public:
    Slot(std::shared_ptr<hostConns> owner, std::optional<std::string> peer)
        : owner_(std::move(owner)), peer_(std::move(peer)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { owner_->giveBack(peer_); }

   private:
    std::shared_ptr<hostConns> owner_;
    std::optional<std::string> peer_;  // none: a refused peer's
  };

  // A slot for a connection from `peer`, or none when it would go over a cap.
  std::unique_ptr<Slot> Take(const std::string& peer) {
    {
      std::lock_guard lock(mu_);
      if (all_ >= total_) return nullptr;
      int& n = byPeer_[peer];
      if (n >= perPeer_) {
        if (n == 0) byPeer_.erase(peer);
        return nullptr;
      }
      ++n;
      ++all_;
    }
    return std::make_unique<Slot>(shared_from_this(), peer);
  }

  // A slot for a connection of a peer the guard refuses, or none when too
  // many are held already.
  std::unique_ptr<Slot> TakeRefused() {
    {
      std::lock_guard lock(mu_);
      if (refused_ >= refusedMax_) return nullptr;
      ++refused_;
    }
    return std::make_unique<Slot>(shared_from_this(), std::nullopt);
  }

 private:
  void giveBack(const std::optional<std::string>& peer) {
    std::lock_guard lock(mu_);
    if (!peer) {
      --refused_;
      return;
    }
    --all_;
    auto it = byPeer_.find(*peer);
    if (it != byPeer_.end() && --it->second <= 0) byPeer_.erase(it);
  }

  const int perPeer_;
  const int total_;
  const int refusedMax_;
  std::mutex mu_;
  std::unordered_map<std::string, int> byPeer_;
  int all_ = 0;
  int refused_ = 0;
};

Host::~Host() = default;

void Host::SetConfig(rprint::ShareConfig c) {
  std::unique_lock lock(mu_);
  cfg_ = std::move(c);
}

rprint::ShareConfig Host::config() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

bool Host::authorized(const hostExchange& x) const {
  const std::string key = config().Key;
  if (key.empty()) return true;
  const std::string got = x.header(rprint::kKeyHeader);
  if (got.size() != key.size()) return false;
  // Every byte is looked at, whatever the first difference.
  unsigned char diff = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    diff |= static_cast<unsigned char>(got[i] ^ key[i]);
  }
  return diff == 0;
}

// One connection of the share host: its slot, TLS when its first byte says
// so, then requests one after the other, each through the peer guard.
struct hostSession {
  static asio::awaitable<void> serve(std::weak_ptr<Host> weak, std::shared_ptr<beast::tcp_stream> conn) {
    auto self = weak.lock();
    if (!self) co_return;
    const HostLimits& limits = self->Limits;
    beast::tcp_stream& stream = *conn;
    boost::system::error_code ec;
    auto remote = stream.socket().remote_endpoint(ec);
    if (ec) {
      stream.close();
      co_return;
    }
    std::optional<std::string> peer = guardPeer(remote);
    // Over a cap: closed at once, before a byte is read. A refused peer
    // takes no place of those that may connect.
    auto slot = peer ? self->conns_->Take(hostPeerKey(remote.address())) : self->conns_->TakeRefused();
    if (!slot) {
      stream.close();
      co_return;
    }

    beast::flat_buffer buf;
    std::unique_ptr<hostStream::tlsStream> tls;
    if (self->tls_) {
      auto detect = beast::async_detect_ssl(stream, buf, kTuple);
      auto [e, isTLS] = co_await base::Timed(stream, limits.HeaderTimeout, std::move(detect));
      if (e) {
        stream.close();
        co_return;
      }
      if (isTLS) {
        tls = std::make_unique<hostStream::tlsStream>(stream, *self->tls_);
        auto hello = tls->async_handshake(asio::ssl::stream_base::server, buf.data(), kTuple);
        auto [he, used] = co_await base::Timed(stream, limits.HandshakeTimeout, std::move(hello));
        if (he) {
          stream.close();
          co_return;
        }
        buf.consume(used);
      }
    }
    hostStream io(stream, tls.get());

    for (bool first = true;; first = false) {
      if (!first && buf.size() == 0) {
        // Between requests: wait for the next one's first bytes.
        auto next = io.async_read_some(buf.prepare(1024), kTuple);
        auto [e, n] = co_await base::Timed(stream, limits.IdleTimeout, std::move(next));
        if (e) break;
        buf.commit(n);
      }
      hostParser parser;
      parser.header_limit(kHostMaxHeaderBytes);
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      // The header as a whole has one deadline, however its bytes trickle in.
      auto head = http::async_read_header(io, buf, parser, kTuple);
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
          std::string idLine;
          if (!self->identity_.empty()) idLine = fmt::format("{}: {}\r\n", rprint::kIdentityHeader, self->identity_);
          std::string text = fmt::format(
              "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Connection: close\r\n\r\n{}",
              status, idLine, status);
          auto refuse = asio::async_write(io, asio::buffer(text), kTuple);
          co_await base::Timed(stream, limits.StallTimeout, std::move(refuse));
          co_await closeGently(io, limits);
        }
        break;
      }

      hostExchange x(io, buf, parser, limits, peer, self->identity_);
      co_await self->guard(x);
      if (x.broken()) break;
      if (!x.keepAlive()) {
        co_await closeGently(io, limits);
        break;
      }
    }
    boost::system::error_code ignored;
    stream.socket().close(ignored);
  }

  // Ends a connection after its last reply: the sending side is shut and
  // what the peer still sends is read and dropped for a moment
  // (base::LingerClose), so that a peer still sending a body it was
  // refused reads its answer instead of a reset. Over TLS the same happens
  // beneath it, without a close_notify: every reply says where it ends
  // (its length, or its last chunk), and waiting for the peer's
  // close_notify while it still sends data is not possible.
  static asio::awaitable<void> closeGently(hostStream& io, const HostLimits& limits) {
    co_await base::LingerClose(io.tcp(), limits.Linger);
  }
};

base::Result<void> Host::Start(int port) {
  if (srv_) return base::Fail(fmt::format("共享端已在端口 {} 运行", boundPort_));
  if (!Executor) return base::Fail("共享端没有可用的网络执行器");

  // Both address families on one socket where the system allows it.
  auto ln = base::Listen(Executor, tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port)), true);
  if (!ln) {
    const auto& ec = ln.error().ec;
    base::Error cause(fmt::format("listen tcp :{}: {}: {}", port, ln.error().op, ec.message()), ec.value());
    return base::Fail(base::Error::Wrap(fmt::format("监听端口 {} 失败（可能被占用）", port), cause));
  }
  tls_.reset();
  identity_.clear();
  if (Identity) {
    auto ctx = tlsid::ServerContext(*Identity);
    if (ctx) {
      tls_ = std::move(*ctx);
      identity_ = Identity->Identity;
    } else {
      // Peers of the other editions and clients without a pin go on as
      // before; a client that keeps a pin refuses a host without TLS.
      base::Logf("共享端证书无法使用，只接受明文连接: {}", ctx.error().message());
    }
  }
  // The connections must fit in the open files the process may have.
  maxConns_ = Limits.MaxConns;
  rlimit rl{};
  const bool limited = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY;
  if (limited) maxConns_ = hostConnectionBudget(rl.rlim_cur, Limits.MaxConns);
  maxPerPeer_ = hostPeerCap(maxConns_, Limits.MaxConnsPerPeer);
  if (limited && maxConns_ < Limits.MaxConns) {
    base::Logf("共享端最多同时保持 {} 个连接，每个对端最多 {} 个（进程最多打开 {} 个文件）", maxConns_, maxPerPeer_,
               static_cast<uint64_t>(rl.rlim_cur));
  }
  conns_ = std::make_shared<hostConns>(maxPerPeer_, maxConns_, Limits.MaxRefusedConns);

  base::ServerOptions opts;
  opts.what = "共享端";
  opts.stopWait = Limits.StopWait;
  std::weak_ptr<Host> weak = weak_from_this();
  base::Session session = [weak](std::shared_ptr<beast::tcp_stream> conn) {
    return hostSession::serve(weak, std::move(conn));
  };
  srv_ = std::make_shared<base::Server>(Executor, std::move(*ln), std::move(opts), std::move(session));
  boundPort_ = srv_->Port();
  delivered_ = DeliveredJobs::Open((StateDir.empty() ? base::platform::DataDir() : StateDir) + "/" + kDeliveredFileName);
  srv_->Start();
  return base::Ok();
}

void Host::Stop() {
  std::shared_ptr<base::Server> s = std::move(srv_);
  srv_.reset();
  if (!s) return;
  // Requests in progress are cancelled at their next read or write.
  s->Stop();
}

asio::awaitable<void> Host::guard(hostExchange& x) {
  if (!x.peerAllowed()) {
    // One answer and no more: the connection ends after it.
    x.CloseAfterReply();
    std::string text = "只接受 ZeroTier 或局域网内的连接\n";
    co_await x.Reply(403, "text/plain; charset=utf-8", std::move(text));
    co_return;
  }
  const auto start = std::chrono::steady_clock::now();
  co_await route(x);
  const auto took = std::chrono::steady_clock::now() - start;
  if (took > Limits.SlowRequest && !x.path().starts_with(rprint::kPathPrint) && x.path() != rprint::kPathDriver) {
    double secs = std::chrono::duration<double>(took).count();
    base::Logf("请求 {} 来自 {} 用了 {:.1f} 秒", x.path(), x.peer(), secs);
  }
}

asio::awaitable<void> Host::route(hostExchange& x) {
  const std::string& p = x.path();
  if (p == rprint::kPathInfo) {
    co_await handleInfo(x);
  } else if (p == rprint::kPathCaps) {
    co_await handleCaps(x);
  } else if (p == rprint::kPathDriver) {
    co_await handleDriver(x);
  } else if (p == rprint::kPathPrint) {
    co_await handlePrint(x);
  } else if (p == rprint::kPathPrintPDF) {
    co_await handlePrintPDF(x);
  } else if (p == rprint::kPathJob && answersJobs()) {
    co_await handleJob(x);
  } else {
    http::response<http::string_body> res{http::status::not_found, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "404 page not found\n";
    co_await x.Reply(std::move(res));
  }
}

}  // namespace sharehost
