/*
 * Serves the share host's HTTP endpoints on a Boost.Asio executor. Start opens the listening
 * socket and spawns acceptLoop, which gives each accepted socket a strand and a serve coroutine of
 * its own; serve parses requests one after another and passes each through guard, which refuses
 * peers outside the private ranges, to route and its handler. Server holds what these share, the
 * acceptor and a locked table of connections, through which Stop closes sockets that other
 * coroutines are using. Executor must be set before Start, and the Host must be owned by a
 * shared_ptr, because the coroutines call shared_from_this.
 */
#include "internal/rprint/host.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <mutex>

#include "internal/base/log.h"
#include "internal/rprint/client.h"
#include "internal/rprint/host_http.h"

namespace rprint {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Awaited operations return their error code as the first tuple element instead of throwing, so a
// dropped connection is an ordinary branch in the loops below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Pause before accepting again after a failed accept (out of descriptors).
constexpr std::chrono::milliseconds kAcceptRetry{100};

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

// Logs what ends a task by an exception; the service goes on.
void logTaskEnd(std::exception_ptr e) {
  // co_spawn calls its completion handler after a normal end too, then with a null pointer, which
  // must not be rethrown.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    base::Logf("共享端连接出错: {}", ex.what());
  } catch (...) {
    base::Log("共享端连接出错");
  }
}

// Whether the calling thread is one that runs `ex`: waiting there for work
// posted to `ex` could wait for itself.
bool onExecutorThread(const asio::any_io_executor& ex) {
  using IoExec = asio::io_context::executor_type;
  using IoExecTracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  // target() gives null unless the wrapper holds exactly that type, so each kind is tried in turn.
  // For an executor of another kind the answer is false, and Stop then waits, though no longer
  // than its limit.
  if (auto* e = ex.target<IoExec>()) return e->running_in_this_thread();
  if (auto* e = ex.target<IoExecTracked>()) return e->running_in_this_thread();
  if (auto* e = ex.target<asio::thread_pool::executor_type>()) return e->running_in_this_thread();
  return false;
}

// Waits for a number of arrivals, or until a time limit.
struct Countdown {
  std::mutex mu;
  std::condition_variable cv;
  size_t left;
  explicit Countdown(size_t n) : left(n) {}
  void arrive() {
    std::lock_guard lock(mu);
    // The test for zero keeps an extra arrival from wrapping the unsigned count round.
    if (left > 0 && --left == 0) cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping, so arrivals that came before the wait count as
    // well. The result is false when the limit passes first.
    return cv.wait_for(lock, limit, [&] { return left == 0; });
  }
};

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

// Text with a zone, such as fe80::1%eth0, is refused before parsing. The length 2 is spelled out
// because a string_view made from the literal alone would end at its NUL and search for '%' only.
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

// Owned by its serve coroutine. The table in Server refers to it weakly, and Stop takes a share
// just long enough to close the socket.
struct Host::Conn {
  beast::tcp_stream stream;
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
};

// The state of one run from Start to Stop. mu guards closed, nextId and conns; once the accept
// loop runs, the acceptor is touched on the strand only. strand must stay declared before
// acceptor, which is constructed from it.
struct Host::Server {
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  std::mutex mu;
  bool closed = false;
  uint64_t nextId = 0;
  std::map<uint64_t, std::weak_ptr<Conn>> conns;

  explicit Server(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), acceptor(strand) {}

  // Registers a connection; false when the server has been closed.
  bool track(const std::shared_ptr<Conn>& c, uint64_t& id) {
    std::lock_guard lock(mu);
    // Checked under the lock that Stop holds while it sets the flag and copies the table: a
    // connection is either in that copy or refused here, so none slips past Stop.
    if (closed) return false;
    id = nextId++;
    conns.emplace(id, c);
    return true;
  }
  void untrack(uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
  }
};

Host::~Host() = default;

void Host::SetConfig(ShareConfig c) {
  std::unique_lock lock(mu);
  cfg = std::move(c);
}

// Returns a copy, so a request keeps working with the settings it read even if SetConfig replaces
// them meanwhile.
ShareConfig Host::config() const {
  std::shared_lock lock(mu);
  return cfg;
}

bool Host::authorized(const hostExchange& x) const {
  const std::string key = config().Key;
  if (key.empty()) return true;
  const std::string got = x.header(kKeyHeader);
  // The loop below indexes both strings up to key.size(), so a value of another length must be
  // turned away first.
  if (got.size() != key.size()) return false;
  // Every byte is looked at, whatever the first difference.
  unsigned char diff = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    // XOR gives 0 for equal bytes only, and OR keeps each bit once set: 'a' against 'c' gives 2,
    // and diff stays non-zero whatever follows.
    diff |= static_cast<unsigned char>(got[i] ^ key[i]);
  }
  return diff == 0;
}

base::Result<void> Host::Start(int port) {
  auto fail = [port](const std::string& op, const boost::system::error_code& ec) {
    base::Error cause(fmt::format("listen tcp :{}: {}: {}", port, op, ec.message()), ec.value());
    return base::Fail(base::Error::Wrap(fmt::format("监听端口 {} 失败（可能被占用）", port), cause));
  };
  if (srv) return base::Fail(fmt::format("共享端已在端口 {} 运行", port_));
  if (!Executor) return base::Fail("共享端没有可用的网络执行器");

  auto s = std::make_shared<Server>(Executor);
  boost::system::error_code ec;
  // Both address families on one socket where the system allows it.
  tcp::endpoint ep(tcp::v6(), static_cast<unsigned short>(port));
  s->acceptor.open(tcp::v6(), ec);
  if (ec) {
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    s->acceptor.open(tcp::v4(), ec);
    if (ec) return fail("socket", ec);
  } else {
    // Must come before bind. If the system refuses, the error is dropped and the listener goes on
    // with whatever the IPv6 socket accepts.
    s->acceptor.set_option(asio::ip::v6_only(false), ec);
    ec.clear();
  }
  s->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  s->acceptor.bind(ep, ec);
  if (ec) return fail("bind", ec);
  s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  // Read back from the socket because with port 0 the system picks the number.
  port_ = s->acceptor.local_endpoint(ec).port();

  // Set only after listen has succeeded: a failed Start leaves srv empty and can be tried again,
  // while the local Server closes its socket as it goes.
  srv = s;
  asio::co_spawn(s->strand, acceptLoop(s), logTaskEnd);
  return base::Ok();
}

void Host::Stop() {
  // Taking srv out first makes a second Stop return at once and lets Start be called again.
  std::shared_ptr<Server> s = std::move(srv);
  srv.reset();
  if (!s) return;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(s->mu);
    s->closed = true;
    for (auto& [id, w] : s->conns) {
      if (auto c = w.lock()) conns.push_back(std::move(c));
    }
  }
  // Each socket is closed on its own strand; requests in progress see
  // their next read or write fail.
  auto done = std::make_shared<Countdown>(1 + conns.size());
  asio::post(s->strand, [s, done] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
    done->arrive();
  });
  for (auto& c : conns) {
    asio::post(c->stream.get_executor(), [c, done] {
      boost::system::error_code ec;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      c->stream.close();
      done->arrive();
    });
  }
  // With three connections the count is 4, the acceptor included. On an executor thread the wait
  // is skipped, since the posted closes may need that very thread. After a timeout the late closes
  // still find the Countdown alive, because each shares ownership of it.
  if (!onExecutorThread(Executor)) done->wait(Limits.StopWait);
}

asio::awaitable<void> Host::acceptLoop(std::shared_ptr<Server> s) {
  auto self = shared_from_this();
  for (;;) {
    // The new socket's strand keeps one connection's operations from overlapping, while different
    // connections can run in parallel.
    auto [ec, sock] = co_await s->acceptor.async_accept(asio::make_strand(Executor), kTuple);
    if (ec) {
      if (!s->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      asio::steady_timer t(s->strand, kAcceptRetry);
      co_await t.async_wait(kTuple);
      // Stop may have closed the acceptor during the pause; the timer does not notice that by
      // itself.
      if (!s->acceptor.is_open()) co_return;
      continue;
    }
    auto ex = sock.get_executor();
    asio::co_spawn(ex, serve(s, std::move(sock)), logTaskEnd);
  }
}

namespace {

// After the last reply: no more sending; what the peer still sends is read
// and dropped for a moment, so that it can read the reply rather than get a
// reset for unread data.
asio::awaitable<void> lingerClose(beast::tcp_stream& stream, std::chrono::milliseconds linger) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    char scratch[16 * 1024];
    // Set once, before the loop, so the limit covers all the reading together: a peer that keeps
    // sending cannot prolong it.
    stream.expires_after(linger);
    for (;;) {
      auto [e, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
      if (e) break;
    }
  }
  stream.close();
}

}  // namespace

asio::awaitable<void> Host::serve(std::shared_ptr<Server> s, tcp::socket sock) {
  auto self = shared_from_this();
  auto conn = std::make_shared<Conn>(std::move(sock));
  uint64_t id = 0;
  if (!s->track(conn, id)) co_return;
  // Removes the table entry on every way out, exceptions included. The reference stays valid
  // because the parameter s outlives the coroutine's locals.
  struct Untrack {
    Server& s;
    uint64_t id;
    ~Untrack() { s.untrack(id); }
  } untrack{*s, id};

  beast::tcp_stream& stream = conn->stream;
  boost::system::error_code ec;
  auto remote = stream.socket().remote_endpoint(ec);
  std::optional<std::string> peer;
  // A refused or unknown address leaves peer empty, and the request is still parsed, so that guard
  // can answer it with 403.
  if (!ec) peer = guardPeer(remote);

  beast::flat_buffer buf;
  for (bool first = true;; first = false) {
    // Bytes left over from the previous read already belong to the next request, so there is no
    // idle wait then. The first request falls under the header timeout from the start.
    if (!first && buf.size() == 0) {
      // Between requests: wait for the next one's first bytes.
      stream.expires_after(Limits.IdleTimeout);
      auto [e, n] = co_await stream.async_read_some(buf.prepare(1024), kTuple);
      if (e) break;
      buf.commit(n);
    }
    hostParser parser;
    parser.header_limit(kHostMaxHeaderBytes);
    // Beast's default limit for request bodies is 1 MiB, which a print job can easily exceed.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(Limits.HeaderTimeout);
    auto [e, n] = co_await http::async_read_header(stream, buf, parser, kTuple);
    // Otherwise the header deadline would go on running and could cut off the body or the reply.
    stream.expires_never();
    if (e) {
      // A malformed request gets a short answer; a vanished peer none.
      const char* status = nullptr;
      // Parse errors share the category of bad_target, so they get 400. A reset connection has a
      // system category and a peer that closed gives end_of_stream or partial_message: status
      // stays null and nothing is sent.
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
        stream.expires_after(Limits.StallTimeout);
        co_await asio::async_write(stream, asio::buffer(text), kTuple);
        co_await lingerClose(stream, Limits.Linger);
      }
      break;
    }

    hostExchange x(stream, buf, parser, Limits, peer);
    co_await guard(x);
    stream.expires_never();
    if (x.broken()) break;
    if (!x.keepAlive()) {
      co_await lingerClose(stream, Limits.Linger);
      break;
    }
  }
  boost::system::error_code ignored;
  stream.socket().close(ignored);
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
  // The prefix test leaves out every path that begins with kPathPrint, not just that one.
  if (took > Limits.SlowRequest && !x.path().starts_with(kPathPrint) && x.path() != kPathDriver) {
    double secs = std::chrono::duration<double>(took).count();
    base::Logf("请求 {} 来自 {} 用了 {:.1f} 秒", x.path(), x.peer(), secs);
  }
}

// Paths must match exactly. The key is not checked here but further on: handleInfo, for one,
// answers without a printer list when authorized says no.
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
