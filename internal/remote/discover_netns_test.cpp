// A whole scan with the real information request, inside two network
// namespaces made for the test: "client" is this computer, with a ZeroTier
// and a LAN interface; "hosts" holds the share host stand-ins at the other
// ends of both links. Nothing leaves the two namespaces.
// ctest: labels=netns timeout=180
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/remote/discover.h"
#include "internal/remote/discover_steps.h"
#include "internal/winsys/testing/netns.h"

#include "internal/base/task.h"

namespace remote {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr int kPort = 9640;  // the namespaces' own port space
constexpr const char* kKey = "s3cret";

// The share host stand-ins, all on one io_context thread. Which host answers
// depends on the address a connection came to.
struct standIns {
  asio::io_context ioc;
  std::map<std::string, int> connections;  // by local address, probe connections included
  std::vector<std::string> alphaKeys;      // the key header alpha was sent each time
  int zuluAnswers = 0;
  asio::steady_timer zuluAnswered{ioc, std::chrono::steady_clock::time_point::max()};
};

rprint::HostInfo hostNamed(const std::string& name, bool needKey, bool authorized, std::vector<std::string> addrs) {
  rprint::HostInfo h;
  h.Name = name;
  h.Version = "1.0.0";
  h.NeedKey = needKey;
  h.Authorized = authorized;
  h.Addrs = std::move(addrs);
  if (authorized) h.Printers = std::vector<rprint::PrinterInfo>{rprint::PrinterInfo{"HP LaserJet", "HP Universal", "USB001",
                                                                    "就绪", true, 0, true}};
  h.PDF = true;
  return h;
}

asio::awaitable<void> serve(standIns* st, tcp::socket sock) {
  boost::system::error_code ec;
  std::string local = sock.local_endpoint(ec).address().to_string();
  st->connections[local]++;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [rec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return;  // a probe's bare connection, closed without a request

  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  std::optional<rprint::HostInfo> info;
  if (local == "10.200.1.2" || local == "192.168.77.2") {
    info = hostNamed("beta", false, true, {"10.200.1.2", "192.168.77.2"});
  } else if (local == "10.200.1.4") {
    // Answers only after zulu has, so that answers arrive out of name order.
    std::string key(req["X-VeziZadud-Key"]);
    st->alphaKeys.push_back(key);
    int turn = static_cast<int>(st->alphaKeys.size());
    while (st->zuluAnswers < turn) {
      auto [tec] = co_await st->zuluAnswered.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!tec) break;  // the timer's own expiry: give up waiting
    }
    info = hostNamed("alpha", true, key == kKey, {"10.200.1.4"});
  } else if (local == "192.168.77.3") {
    info = hostNamed("zulu", false, true, {"192.168.77.3"});
  } else if (local == "10.200.1.1" || local == "192.168.77.1") {
    info = hostNamed("self", false, true, {});
  } else {
    // 10.200.1.3: a web server, not a share host.
    res.set(http::field::content_type, "text/html");
    res.body() = "<html><body>It works</body></html>\n";
  }
  if (info) res.body() = base::json::Dump(ToJSON(*info)) + "\n";
  res.prepare_payload();
  co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (local == "192.168.77.3") {
    st->zuluAnswers++;
    st->zuluAnswered.cancel();
  }
}

asio::awaitable<void> acceptLoop(standIns* st, tcp::acceptor* acc) {
  while (true) {
    auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto serving = serve(st, std::move(sock));
    base::Spawn(st->ioc.get_executor(), std::move(serving), base::TaskEnd("共享端替身连接出错"));
  }
}

std::string describe(const std::vector<FoundHost>& found) {
  std::string out;
  for (const auto& h : found) {
    out += h.Addr + " " + h.Info.Name + (h.Info.Authorized ? " authorized " : " unauthorized ") +
           (h.Info.Printers ? std::to_string(h.Info.Printers->size()) : "null") + "\n";
  }
  return out;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Runs in the client namespace, in a child of the test.
std::string scenario(const std::string& hostsNs, const std::string& clientNs) {
  standIns st;
  tcp::endpoint any(asio::ip::address_v4::any(), kPort);
  std::string why;
  if (!nstest::EnterNetns(hostsNs, &why)) return "error " + why;
  tcp::acceptor hosts(st.ioc, any);  // lives in the hosts namespace
  if (!nstest::EnterNetns(clientNs, &why)) return "error " + why;
  tcp::acceptor self(st.ioc, any);  // this computer's own share port
  auto acceptHosts = acceptLoop(&st, &hosts);
  auto acceptSelf = acceptLoop(&st, &self);
  base::Spawn(st.ioc.get_executor(), std::move(acceptHosts), base::TaskEnd("共享端替身接受连接出错"));
  base::Spawn(st.ioc.get_executor(), std::move(acceptSelf), base::TaskEnd("本机共享端替身接受连接出错"));
  std::thread server([&st] { st.ioc.run(); });

  std::ostringstream out;
  out << "local " << join(winsys::LocalAddrs()) << "\n";
  out << "targets " << join(scanTargets()) << "\n";

  asio::io_context cli;
  auto firstScan = Scan(kPort, "wrong", {});
  auto first = base::SpawnFuture(cli.get_executor(), std::move(firstScan));
  cli.run();
  out << "scan wrong key\n" << describe(first.get());
  auto count = [](standIns* st) -> asio::awaitable<int> {
    co_return st->connections["10.200.1.1"] + st->connections["192.168.77.1"];
  };
  auto counting = count(&st);
  auto conns = base::SpawnFuture(st.ioc.get_executor(), std::move(counting));
  out << "connections to own addresses " << conns.get() << "\n";

  cli.restart();
  auto secondScan = Scan(kPort, kKey, {"10.200.1.1"});
  auto second = base::SpawnFuture(cli.get_executor(), std::move(secondScan));
  cli.run();
  out << "scan right key, own address as extra\n" << describe(second.get());

  // "-": asked without the key (who it is), before being asked with it.
  auto alphaKeys = [](standIns* st) -> asio::awaitable<std::string> {
    std::vector<std::string> shown;
    for (const auto& k : st->alphaKeys) shown.push_back(k.empty() ? "-" : k);
    co_return join(shown);
  };
  auto asking = alphaKeys(&st);
  auto keys = base::SpawnFuture(st.ioc.get_executor(), std::move(asking));
  out << "keys sent to alpha " << keys.get() << "\n";

  st.ioc.stop();
  server.join();
  return out.str();
}

TEST(DiscoverNetns, ScanFindsShareHosts) {
  std::string why;
  auto client = nstest::Netns::Make("scanc", &why);
  if (!client) GTEST_SKIP() << why;
  auto hostsNs = nstest::Netns::Make("scanh", &why);
  if (!hostsNs) GTEST_SKIP() << why;

  // The LAN link is made first, so the system lists it first; ZeroTier must
  // still come first in this computer's addresses.
  std::string err = client->IpAll({
      {"link", "add", "eth0", "type", "veth", "peer", "name", "hl", "netns", hostsNs->name()},
      {"link", "add", "zt0", "type", "veth", "peer", "name", "hz", "netns", hostsNs->name()},
      {"addr", "add", "192.168.77.1/28", "dev", "eth0"},
      {"addr", "add", "10.200.1.1/28", "dev", "zt0"},
      {"link", "set", "eth0", "up"},
      {"link", "set", "zt0", "up"},
  });
  if (err.empty()) {
    err = hostsNs->IpAll({
        {"addr", "add", "10.200.1.2/28", "dev", "hz"},
        {"addr", "add", "10.200.1.3/28", "dev", "hz"},
        {"addr", "add", "10.200.1.4/28", "dev", "hz"},
        {"addr", "add", "192.168.77.2/28", "dev", "hl"},
        {"addr", "add", "192.168.77.3/28", "dev", "hl"},
        {"link", "set", "hz", "up"},
        {"link", "set", "hl", "up"},
    });
  }
  // A second ZeroTier interface holding the same address (no network of its
  // own), and a virtual adapter that is neither ZeroTier nor LAN.
  for (const auto& [name, addr] : {std::pair{"feth9", "10.200.1.1/32"}, std::pair{"docker0", "172.17.0.1/24"}}) {
    if (!err.empty()) break;
    if (!client->Ip({"link", "add", name, "type", "dummy"}).empty()) {
      err = client->Ip({"link", "add", name, "type", "bridge"});
    }
    if (err.empty()) err = client->IpAll({{"addr", "add", addr, "dev", name}, {"link", "set", name, "up"}});
  }
  if (!err.empty()) GTEST_SKIP() << "can't build the test's networks: " << err;

  auto r = nstest::InNetns(client->name(), [&] { return scenario(hostsNs->name(), client->name()); });
  ASSERT_TRUE(r.ok) << r.error;

  // beta answers on both links; the first answer decides its address.
  std::string out = std::regex_replace(r.out, std::regex("(10\\.200\\.1\\.2|192\\.168\\.77\\.2) beta"), "<either> beta");
  std::string targets;
  for (int i = 2; i <= 14; ++i) targets += " 10.200.1." + std::to_string(i);
  for (int i = 2; i <= 14; ++i) targets += " 192.168.77." + std::to_string(i);
  EXPECT_EQ(out,
            "local 10.200.1.1 192.168.77.1\n"
            "targets" + targets + "\n"
            "scan wrong key\n"
            "10.200.1.4 alpha unauthorized null\n"
            "<either> beta authorized 1\n"
            "192.168.77.3 zulu authorized 1\n"
            "connections to own addresses 0\n"
            "scan right key, own address as extra\n"
            "10.200.1.4 alpha authorized 1\n"
            "<either> beta authorized 1\n"
            "10.200.1.1 self authorized 1\n"
            "192.168.77.3 zulu authorized 1\n"
            "keys sent to alpha - wrong - s3cret\n");
}

}  // namespace
}  // namespace remote
