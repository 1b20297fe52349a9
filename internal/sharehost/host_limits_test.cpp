// The share host under load: connections capped per peer and in all, the
// header's deadline and the body's minimum rate, jobs at once and the
// spool's bytes refused with 503, and its own pool for blocking work.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <random>

#include "internal/base/async.h"
#include "internal/sharehost/host.h"
#include "internal/sharehost/testing/host_env.h"

namespace sharehost {
namespace {

using namespace sharehost::testing;
using namespace std::chrono_literals;

const std::string kBusyBody = "{\"ok\":false,\"job\":0,\"error\":\"共享端正忙，请稍后再试\"}\n";

std::string noise(size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// A raw connection from a loopback address of the test's choosing
// (127.0.0.0/8 is all loopback), for peers that misbehave.
struct Conn {
  asio::io_context io;
  tcp::socket s{io};
  beast::flat_buffer buf;

  Conn(const char* from, int port) {
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool Send(std::string_view bytes) {
    beast::error_code ec;
    asio::write(s, asio::buffer(bytes), ec);
    return !ec;
  }
  // An information request on this connection: whether it was answered.
  bool Served() {
    if (!Send("GET /v1/info HTTP/1.1\r\nHost: h\r\n\r\n")) return false;
    return ReadReply(s, buf).status == 200;
  }
  // Whether the host closed this connection without a byte.
  bool ClosedAtOnce() {
    char b;
    beast::error_code ec;
    size_t n = s.read_some(asio::buffer(&b, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }
};

TEST(HostLimits, ConnectionsCappedPerPeerAndInAll) {
  HostFixture f;
  f.host->Limits.MaxConnsPerPeer = 3;
  f.host->Limits.MaxConns = 12;
  f.Start(Share("", {}));
  ASSERT_EQ(f.host->MaxConns(), 12);
  ASSERT_EQ(f.host->MaxConnsPerPeer(), 3);

  std::vector<std::unique_ptr<Conn>> held;
  auto hold = [&](const char* from) {
    held.push_back(std::make_unique<Conn>(from, f.port()));
    return held.back()->Served();
  };
  for (int i = 0; i < 3; i++) ASSERT_TRUE(hold("127.0.0.2")) << i;
  // One over the peer's cap: closed, and another peer still gets in.
  EXPECT_TRUE(Conn("127.0.0.2", f.port()).ClosedAtOnce());
  for (const char* peer : {"127.0.0.3", "127.0.0.5", "127.0.0.6"}) {
    for (int i = 0; i < 3; i++) ASSERT_TRUE(hold(peer)) << peer << " " << i;
  }
  // One over the total: closed, whoever it comes from.
  EXPECT_TRUE(Conn("127.0.0.4", f.port()).ClosedAtOnce());
  // The held ones are still served.
  for (auto& c : held) EXPECT_TRUE(c->Served());

  // A connection that ends gives its place back.
  held.erase(held.begin());
  EXPECT_TRUE(WaitFor([&] { return Conn("127.0.0.4", f.port()).Served(); }));
  EXPECT_TRUE(WaitFor([&] { return Conn("127.0.0.2", f.port()).Served(); }));
}

TEST(HostLimits, TotalCapFitsTheOpenFileLimit) {
  static constexpr struct {
    uint64_t files;
    int cap;
    int want;
  } cases[] = {
      {1024, 512, 384},     // a program started by hand, or a unit's default
      {65536, 512, 512},    // a raised limit: the cap itself
      {1024, 100, 100},     //
      {300, 512, 22},       //
      {100, 512, 16},       // below the reserve: a few still
      {100, 8, 8},          //
  };
  for (const auto& c : cases) EXPECT_EQ(hostConnectionBudget(c.files, c.cap), c.want) << c.files << " " << c.cap;

  // One peer never holds more than a quarter of the total, whatever the
  // limit: at a launch daemon's 256 files as at a raised 10,240.
  static constexpr struct {
    uint64_t files;
    int total, perPeer;
  } byLimit[] = {
      {256, 16, 4},      // a launch daemon's soft limit, not raised
      {1024, 384, 32},   //
      {10240, 512, 32},  // macOS's most (OPEN_MAX)
  };
  for (const auto& c : byLimit) {
    int total = hostConnectionBudget(c.files, kHostMaxConns);
    EXPECT_EQ(total, c.total) << c.files;
    EXPECT_EQ(hostPeerCap(total, kHostMaxConnsPerPeer), c.perPeer) << c.files;
  }
  static constexpr struct {
    int total, cap, want;
  } peerCases[] = {
      {12, 3, 3}, {5, 3, 1}, {2, 32, 1}, {100, 0, 100},  // 0: no cap of its own
  };
  for (const auto& c : peerCases) EXPECT_EQ(hostPeerCap(c.total, c.cap), c.want) << c.total << " " << c.cap;

  // Start reads the process's limit.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    HostFixture f;
    f.Start(Share("", {}));
    EXPECT_EQ(f.host->MaxConns(), 384);
    EXPECT_EQ(f.host->MaxConnsPerPeer(), 32);
  }
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    HostFixture f;
    f.Start(Share("", {}));
    EXPECT_EQ(f.host->MaxConns(), 16);
    EXPECT_EQ(f.host->MaxConnsPerPeer(), 4);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
}

// A peer is an IPv4 address, or an IPv6 network of 64 bits: one host's
// temporary addresses, and its network's other hosts, count together.
TEST(HostLimits, PeersAreCountedByAddressOrSlash64) {
  static constexpr struct {
    const char* addr;
    const char* key;
  } cases[] = {
      {"192.168.1.5", "192.168.1.5"},
      {"::ffff:192.168.1.5", "192.168.1.5"},
      {"fd00:1:2:3::1", "fd00:1:2:3::/64"},
      {"fd00:1:2:3:aaaa:bbbb:cccc:dddd", "fd00:1:2:3::/64"},
      {"fd00:1:2:4::1", "fd00:1:2:4::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostPeerKey(asio::ip::make_address(c.addr)), c.key) << c.addr;
}

TEST(HostLimits, TricklingHeaderIsCutAtItsDeadline) {
  HostFixture f;
  f.host->Limits.HeaderTimeout = 400ms;
  f.Start(Share("", {}));
  Conn c("127.0.0.1", f.port());
  // A byte every 50 ms: each read is quick, the header never ends.
  std::atomic<bool> closed{false};
  std::chrono::steady_clock::duration took{};
  std::thread reader([&] {
    const auto start = std::chrono::steady_clock::now();
    closed = c.ClosedAtOnce();
    took = std::chrono::steady_clock::now() - start;
  });
  const std::string head = "GET /v1/info HTTP/1.1\r\nX-Pad: " + std::string(200, 'a');
  for (size_t i = 0; i < head.size() && c.Send(head.substr(i, 1)); i++) std::this_thread::sleep_for(50ms);
  reader.join();
  EXPECT_TRUE(closed);
  EXPECT_LT(took, 2500ms);
}

// A job sent at a given pace, in chunks; what came back.
struct Paced {
  Reply reply;
  bool cut = false;  // the host closed the connection while the body came
  std::chrono::steady_clock::duration took{};
};

Paced sendPaced(int port, const std::string& body, size_t piece, std::chrono::milliseconds every,
                std::chrono::milliseconds giveUp) {
  Paced out;
  Conn c("127.0.0.1", port);
  const auto start = std::chrono::steady_clock::now();
  c.Send("POST /v1/print?printer=HP HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (size_t at = 0; at < body.size(); at += piece) {
    if (!c.Send(chunk(std::string_view(body).substr(at, piece)))) {
      out.cut = true;
      break;
    }
    if (std::chrono::steady_clock::now() - start > giveUp) break;
    std::this_thread::sleep_for(every);
  }
  if (!out.cut) c.Send("0\r\n\r\n");
  out.reply = ReadReply(c.s, c.buf);
  out.took = std::chrono::steady_clock::now() - start;
  if (out.reply.status == 0) out.cut = true;
  return out;
}

TEST(HostLimits, BodyBelowTheMinimumRateIsCut) {
  HostFixture f;
  f.spool->SetPrinters({Printer("HP")});
  f.host->Limits.MinBodyRate = 2000;
  f.host->Limits.BodyGrace = 300ms;
  f.Start(Share("", {"HP"}));

  static const struct {
    const char* name;
    size_t piece;  // bytes every 50 ms
    bool cut;
  } cases[] = {
      {"400 bytes a second", 20, true},
      {"8000 bytes a second", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = f.spool->Jobs().size();
    const std::string body = Gzip(noise(c.cut ? 200000 : 8000));
    auto r = sendPaced(f.port(), body, c.piece, 50ms, 8s);
    ASSERT_TRUE(WaitFor([&] { return f.host->Busy() == 0; }));
    EXPECT_TRUE(f.SpoolFiles().empty());
    if (c.cut) {
      EXPECT_TRUE(r.cut);
      EXPECT_LT(r.took, 3s);
      EXPECT_EQ(f.spool->Jobs().size(), before);
      auto jobs = f.Jobs();
      ASSERT_FALSE(jobs.empty());
      EXPECT_EQ(jobs.back().Error, "打印数据传输中断: i/o timeout");
    } else {
      EXPECT_EQ(r.reply.status, 200) << r.reply.body << r.reply.error;
      EXPECT_EQ(f.spool->Jobs().size(), before + 1);
    }
  }
}

TEST(HostLimits, JobsOverTheCapAreRefusedWithBusy) {
  HostFixture f;
  f.spool->SetPrinters({Printer("HP")});
  f.host->Limits.MaxJobs = 1;
  f.Start(Share("", {"HP"}));

  // One job on its way, its body half sent.
  const std::string body = Gzip(noise(100000));
  Conn first("127.0.0.1", f.port());
  first.Send("POST /v1/print?printer=HP&doc=first HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  first.Send(chunk(body.substr(0, 50000)));
  // Taken: its spool file is there.
  ASSERT_TRUE(WaitFor([&] { return !f.SpoolFiles().empty(); }));

  // Another is refused at once, as a passing refusal, and leaves no trace.
  auto r = Post(f.port(), "/v1/print?printer=HP&doc=second", Gzip(noise(1000)));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, kBusyBody);
  EXPECT_EQ(r.headers[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_TRUE(f.Jobs().empty());

  // The first ends well; then there is room again.
  first.Send(chunk(body.substr(50000)) + "0\r\n\r\n");
  EXPECT_EQ(ReadReply(first.s, first.buf).status, 200);
  ASSERT_TRUE(WaitFor([&] { return f.host->Busy() == 0; }));
  EXPECT_EQ(Post(f.port(), "/v1/print?printer=HP&doc=third", Gzip(noise(1000))).status, 200);
  ASSERT_EQ(f.spool->Jobs().size(), 2u);
  ASSERT_TRUE(WaitFor([&] { return f.host->Busy() == 0; }));
  EXPECT_TRUE(f.SpoolFiles().empty());
}

TEST(HostLimits, BusyAnswerArrivesOverTLSWhileTheBodyIsStillComing) {
  HostFixture f;
  f.spool->SetPrinters({Printer("HP")});
  f.host->Limits.MaxJobs = 0;
  f.UseIdentity();
  f.Start(Share("", {"HP"}));
  // Far more than the socket buffers take before the host answers: the
  // host reads and drops the rest for a moment, so the whole request goes
  // out without a reset and the answer is read after it.
  TLSClient c(f.port());
  ASSERT_EQ(c.handshakeError, "");
  http::request<http::string_body> req{http::verb::post, "/v1/print?printer=HP", 11};
  req.set(http::field::host, "127.0.0.1");
  req.body() = Gzip(noise(4 << 20));
  req.prepare_payload();
  beast::error_code ec;
  http::write(c.stream, req, ec);
  EXPECT_FALSE(ec) << ec.message();
  auto r = c.Read();
  EXPECT_EQ(r.status, 503) << r.error;
  EXPECT_EQ(r.body, kBusyBody);
  EXPECT_EQ(r.headers[http::field::connection], "close");
}

TEST(HostLimits, SpoolBytesOverTheCapAreRefusedWithBusy) {
  HostFixture f;
  f.spool->SetPrinters({Printer("HP")});
  f.host->Limits.MaxSpoolBytes = 1 << 20;
  f.Start(Share("", {"HP"}));

  auto big = Post(f.port(), "/v1/print?printer=HP", Gzip(noise(3 << 20)));
  EXPECT_EQ(big.status, 503);
  EXPECT_EQ(big.body, kBusyBody);
  ASSERT_TRUE(WaitFor([&] { return f.host->Busy() == 0; }));
  EXPECT_TRUE(f.SpoolFiles().empty());
  EXPECT_TRUE(f.Jobs().empty());
  // The refused job's bytes are given back: one just below the cap goes,
  // twice in a row.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(Post(f.port(), "/v1/print?printer=HP", Gzip(noise(900 << 10, i))).status, 200) << i;
  }
  EXPECT_EQ(f.spool->Jobs().size(), 2u);
}

TEST(HostLimits, JobsPrintWhileTheServicesOwnPoolIsBusy) {
  // The forwarders' blocking pool, every thread of it held.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  for (int i = 0; i < 64; i++) {
    asio::post(base::BlockingPool(), [&holding, released] {
      ++holding;
      released.wait();
      --holding;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return holding.load() > 0; }));
  std::this_thread::sleep_for(50ms);
  const int threads = holding.load();

  HostFixture f;
  f.spool->SetPrinters({Printer("HP")});
  f.Start(Share("", {"HP"}));
  auto r = Post(f.port(), "/v1/print?printer=HP", Gzip(noise(300000)));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(f.spool->Jobs().size(), 1u);
  EXPECT_EQ(holding.load(), threads);  // still all held
  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return holding.load() == 0; }));
}

}  // namespace
}  // namespace sharehost
