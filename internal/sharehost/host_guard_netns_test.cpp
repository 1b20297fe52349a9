// The peer guard seen from real peers: inside a network namespace of the
// test's own, the loopback interface carries public, private and
// carrier-grade addresses, and each request comes from one of them. Also
// the connection caps as such peers meet them: refused peers take no place
// of the others, and IPv6 peers count by their /64.
// ctest: labels=netns timeout=120
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "internal/sharehost/testing/host_env.h"
#include "internal/winsys/testing/netns.h"

namespace sharehost {
namespace {

using namespace sharehost::testing;

struct Peer {
  const char* addr;
  bool allowed;
};
constexpr Peer kPeers[] = {
    {"8.8.8.8", false},      {"172.32.0.1", false},  {"100.63.255.255", false}, {"100.128.0.1", false},
    {"100.64.0.1", true},    {"192.168.1.5", true},  {"10.1.2.3", true},        {"172.31.0.1", true},
    {"169.254.10.10", true}, {"100.127.255.254", true},
};

// One request from `src` to the host listening on `src`:`port`; the status
// line's number and the body, or the error.
std::string requestFrom(const std::string& src, int port, http::verb method, const std::string& target) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  auto addr = asio::ip::make_address(src);
  stream.socket().open(tcp::v4());
  stream.socket().bind(tcp::endpoint(addr, 0));
  stream.socket().connect(tcp::endpoint(addr, port));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, src);
  if (method == http::verb::post) {
    req.body() = "not even gzip";
    req.prepare_payload();
  }
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(stream, buf, res, ec);
  if (ec) return "error: " + ec.message();
  std::string body;
  for (char c : res.body()) body += c == '\n' ? std::string("\\n") : std::string(1, c);
  return std::to_string(res.result_int()) + " " + std::string(res[http::field::content_type]) + " " + body;
}

TEST(HostGuardNetns, OnlyLocalNetworksGetIn) {
  std::string why;
  auto ns = nstest::Netns::Make("hostguard", &why);
  if (!ns) GTEST_SKIP() << why;
  for (const auto& p : kPeers) {
    ASSERT_EQ(ns->Ip({"addr", "add", std::string(p.addr) + "/32", "dev", "lo"}), "");
  }

  auto res = nstest::InNetns(ns->name(), [] {
    HostFixture f;
    f.spool->SetPrinters({Printer("HP")});
    f.host->SetConfig(Share("k", {"HP"}));
    if (!f.host->Start(0)) return std::string("start failed");
    std::ostringstream out;
    for (const auto& p : kPeers) {
      out << p.addr << " info: " << requestFrom(p.addr, f.port(), http::verb::get, "/v1/info") << "\n";
      // Refused before the method, the key and the printer are looked at.
      out << p.addr << " print: "
          << requestFrom(p.addr, f.port(), http::verb::get, "/v1/print-pdf?printer=HP") << "\n";
    }
    return out.str();
  });
  ASSERT_TRUE(res.ok) << res.error << res.out;

  const std::string refused = "403 text/plain; charset=utf-8 只接受 ZeroTier 或局域网内的连接\\n";
  std::istringstream lines(res.out);
  for (const auto& p : kPeers) {
    std::string info, print;
    std::getline(lines, info);
    std::getline(lines, print);
    const std::string a = p.addr;
    if (!p.allowed) {
      EXPECT_EQ(info, a + " info: " + refused);
      EXPECT_EQ(print, a + " print: " + refused);
    } else {
      EXPECT_TRUE(info.starts_with(a + " info: 200 application/json; charset=utf-8 {")) << info;
      EXPECT_TRUE(print.starts_with(a + " print: 405 ")) << print;
    }
  }
}

// Two requests on one connection from `src`, the second sent right after
// the first reply: what came back for each ("status Connection-header", or
// the read's error).
std::string twoRequestsFrom(const std::string& src, int port) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  auto addr = asio::ip::make_address(src);
  stream.socket().open(tcp::v4());
  stream.socket().bind(tcp::endpoint(addr, 0));
  stream.socket().connect(tcp::endpoint(addr, port));
  stream.expires_after(std::chrono::seconds(10));
  beast::flat_buffer buf;
  std::string out;
  for (int i = 0; i < 2; i++) {
    http::request<http::string_body> req{http::verb::get, "/v1/info", 11};
    req.set(http::field::host, src);
    beast::error_code ec;
    http::write(stream, req, ec);
    http::response<http::string_body> res;
    if (!ec) http::read(stream, buf, res, ec);
    if (i) out += " | ";
    if (ec) {
      out += ec == http::error::end_of_stream ? "closed" : "error: " + ec.message();
      break;
    }
    out += std::to_string(res.result_int()) + " " + std::string(res[http::field::connection]);
  }
  return out;
}

TEST(HostGuardNetns, RefusedPeersConnectionEndsAfterItsAnswer) {
  std::string why;
  auto ns = nstest::Netns::Make("hostguard2", &why);
  if (!ns) GTEST_SKIP() << why;
  for (const char* a : {"8.8.8.8", "192.168.1.5"}) {
    ASSERT_EQ(ns->Ip({"addr", "add", std::string(a) + "/32", "dev", "lo"}), "");
  }
  auto res = nstest::InNetns(ns->name(), [] {
    HostFixture f;
    f.host->SetConfig(Share("", {}));
    if (!f.host->Start(0)) return std::string("start failed");
    return twoRequestsFrom("8.8.8.8", f.port()) + "\n" + twoRequestsFrom("192.168.1.5", f.port()) + "\n";
  });
  ASSERT_TRUE(res.ok) << res.error << res.out;
  // Refused: one answer that says it closes, then the connection is gone.
  // Let in: the same connection carries both.
  EXPECT_EQ(res.out, "403 close | closed\n200  | 200 \n");
}

// A connection from `src` to the host on `dst`:`port`, kept open.
struct heldConn {
  asio::io_context io;
  tcp::socket s{io};
  beast::flat_buffer buf;
  heldConn(const std::string& src, const std::string& dst, int port) {
    auto from = asio::ip::make_address(src);
    s.open(from.is_v6() ? tcp::v6() : tcp::v4());
    s.bind(tcp::endpoint(from, 0));
    s.connect(tcp::endpoint(asio::ip::make_address(dst), static_cast<unsigned short>(port)));
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The status of an information request on this connection; 0 when the
  // host closed it without an answer.
  int Ask() {
    beast::error_code ec;
    asio::write(s, asio::buffer(std::string_view("GET /v1/info HTTP/1.1\r\nHost: h\r\n\r\n")), ec);
    if (ec) return 0;
    http::response<http::string_body> res;
    http::read(s, buf, res, ec);
    return ec ? 0 : res.result_int();
  }
};

TEST(HostGuardNetns, RefusedPeersTakeNoPlaceAndIPv6PeersCountByTheirSlash64) {
  std::string why;
  auto ns = nstest::Netns::Make("hostcaps", &why);
  if (!ns) GTEST_SKIP() << why;
  for (const char* a : {"8.8.8.8/32", "192.168.1.5/32", "10.1.2.3/32", "172.16.0.1/32"}) {
    ASSERT_EQ(ns->Ip({"addr", "add", a, "dev", "lo"}), "");
  }
  for (const char* a : {"fd00:1:2:3::1/128", "fd00:1:2:3::2/128", "fd00:1:2:4::1/128"}) {
    ASSERT_EQ(ns->Ip({"-6", "addr", "add", a, "dev", "lo", "nodad"}), "");
  }
  auto res = nstest::InNetns(ns->name(), [] {
    HostFixture f;
    f.host->Limits.MaxConnsPerPeer = 2;
    f.host->Limits.MaxConns = 8;
    f.host->Limits.MaxRefusedConns = 2;
    f.host->SetConfig(Share("", {}));
    if (!f.host->Start(0)) return std::string("start failed");
    std::ostringstream out;
    std::vector<std::unique_ptr<heldConn>> held;
    auto open = [&](const std::string& src, const std::string& dst) {
      held.push_back(std::make_unique<heldConn>(src, dst, f.port()));
      return held.back().get();
    };
    // A refused peer holds what it can: its own two places, no more.
    std::vector<heldConn*> refused;
    for (int i = 0; i < 3; i++) refused.push_back(open("8.8.8.8", "8.8.8.8"));
    // One /64 holds two connections, whichever of its addresses they come from.
    out << "fd00:1:2:3::1 " << open("fd00:1:2:3::1", "fd00:1:2:3::1")->Ask() << "\n";
    out << "fd00:1:2:3::1 " << open("fd00:1:2:3::1", "fd00:1:2:3::1")->Ask() << "\n";
    out << "fd00:1:2:3::2 " << open("fd00:1:2:3::2", "fd00:1:2:3::2")->Ask() << "\n";
    out << "fd00:1:2:4::1 " << open("fd00:1:2:4::1", "fd00:1:2:4::1")->Ask() << "\n";
    out << "fd00:1:2:4::1 " << open("fd00:1:2:4::1", "fd00:1:2:4::1")->Ask() << "\n";
    // The rest of the total goes to the other peers, the refused ones'
    // connections notwithstanding; then the total is reached.
    for (const char* a : {"192.168.1.5", "192.168.1.5", "10.1.2.3", "10.1.2.3", "172.16.0.1"}) {
      out << a << " " << open(a, a)->Ask() << "\n";
    }
    // Which of the refused peer's connections the host closed at once
    // depends on the order it took them in.
    std::vector<int> answers;
    for (auto* c : refused) answers.push_back(c->Ask());
    std::sort(answers.begin(), answers.end());
    out << "refused";
    for (int a : answers) out << " " << a;
    out << "\n";
    return out.str();
  });
  ASSERT_TRUE(res.ok) << res.error << res.out;
  EXPECT_EQ(res.out,
            "fd00:1:2:3::1 200\n"
            "fd00:1:2:3::1 200\n"
            "fd00:1:2:3::2 0\n"
            "fd00:1:2:4::1 200\n"
            "fd00:1:2:4::1 200\n"
            "192.168.1.5 200\n"
            "192.168.1.5 200\n"
            "10.1.2.3 200\n"
            "10.1.2.3 200\n"
            "172.16.0.1 0\n"
            "refused 0 403 403\n");
}

}  // namespace
}  // namespace sharehost
