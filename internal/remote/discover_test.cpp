// The pure rules of discovery, and the probe window over loopback listeners.
#include "internal/remote/discover.h"
#include "internal/remote/discover_steps.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"

#include "internal/base/task.h"

namespace remote {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using winsys::IPv4;
using winsys::ZTAddr;

// An interface entry for the cases below: ip is the computer's own address there, cidr its network
// as text, so that a case can also give a text that doesn't parse. The last field stays empty.
ZTAddr entry(const char* iface, IPv4 ip, const char* cidr) { return ZTAddr{iface, ip, cidr, {}}; }

TEST(DiscoverTargets, Networks) {
  struct Case {
    const char* what;
    // In the order the interfaces are handed over, which is also the order in which their networks
    // are listed.
    std::vector<ZTAddr> entries;
    size_t count;
    const char* first;
    // The last in output order, not the highest address: where networks overlap, the last one
    // added may lie below earlier ones.
    const char* last;
    std::vector<std::string> absent;
  };
  // The counts are the network's size less its network and broadcast addresses and less the own
  // address: a /22 has 1024 addresses, so 1024 - 2 - 1 = 1021. A /21 or larger shrinks to the /24
  // around the own address, so it gives 256 - 2 - 1 = 253, as does a /0.
  const Case cases[] = {
      {"/24", {entry("en0", {192, 168, 1, 20}, "192.168.1.0/24")}, 253, "192.168.1.1", "192.168.1.254",
       {"192.168.1.0", "192.168.1.20", "192.168.1.255"}},
      {"/22 is scanned whole", {entry("en0", {192, 168, 1, 20}, "192.168.0.0/22")}, 1021, "192.168.0.1",
       "192.168.3.254", {"192.168.0.0", "192.168.1.20", "192.168.3.255"}},
      {"/21 becomes the /24 around the address", {entry("en0", {192, 168, 9, 20}, "192.168.8.0/21")}, 253,
       "192.168.9.1", "192.168.9.254", {"192.168.8.1", "192.168.9.20"}},
      {"a ZeroTier /16", {entry("zt0", {10, 147, 17, 5}, "10.147.0.0/16")}, 253, "10.147.17.1",
       "10.147.17.254", {"10.147.17.5", "10.147.0.1"}},
      {"/30", {entry("en0", {192, 168, 1, 5}, "192.168.1.4/30")}, 1, "192.168.1.6", "192.168.1.6",
       {"192.168.1.4", "192.168.1.5", "192.168.1.7"}},
      {"/31", {entry("en0", {192, 168, 1, 5}, "192.168.1.4/31")}, 0, "", "", {}},
      {"/32", {entry("en0", {192, 168, 1, 5}, "192.168.1.5/32")}, 0, "", "", {}},
      {"/0", {entry("en0", {192, 168, 1, 5}, "0.0.0.0/0")}, 253, "192.168.1.1", "192.168.1.254", {}},
      {"the same network twice, both own addresses skipped",
       {entry("zt0", {10, 0, 0, 1}, "10.0.0.0/24"), entry("en0", {10, 0, 0, 2}, "10.0.0.0/24")}, 252,
       "10.0.0.3", "10.0.0.254", {"10.0.0.1", "10.0.0.2"}},
      {"overlapping networks add nothing twice",
       {entry("zt0", {10, 0, 1, 9}, "10.0.1.0/24"), entry("en0", {10, 0, 0, 9}, "10.0.0.0/23")},
       253 + 255,  // the /23 adds 10.0.0.1-10.0.0.255 but its own address, and 10.0.1.0
       "10.0.1.1", "10.0.1.0", {"10.0.1.9", "10.0.0.9", "10.0.0.0", "10.0.1.255"}},
      {"an unreadable network is not scanned, its address still skipped",
       {entry("zt0", {10, 0, 0, 7}, "10.0.0.0/ff00ff00"), entry("en0", {10, 0, 0, 9}, "10.0.0.0/24")}, 252,
       "10.0.0.1", "10.0.0.254", {"10.0.0.7", "10.0.0.9"}},
      {"no entries", {}, 0, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = targetsFor(c.entries);
    // An assertion that ends the test here, because front() and back() below must not be called on
    // a list shorter than expected. The cases with count 0 leave first and last empty and never
    // compare them.
    ASSERT_EQ(got.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(got.front(), c.first);
      EXPECT_EQ(got.back(), c.last);
    }
    for (const auto& a : c.absent) EXPECT_THAT(got, ::testing::Not(::testing::Contains(a)));
    // adjacent_find sees only equal neighbours, so repeats have to be brought together first. That
    // is done on a copy; the order of the result itself is part of what is tested.
    std::vector<std::string> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a target repeats";
  }
}

TEST(DiscoverTargets, HostsInOrderAndSkips) {
  // ZeroTier's network first, then the LAN's, each in ascending order.
  auto got = hostsIn({{{10, 147, 17, 0}, 29}, {{192, 168, 1, 0}, 30}, {{10, 147, 17, 0}, 30}},
                     {"10.147.17.3"});
  // The /29 gives .1 to .6 without the skipped .3. The /30 at the end covers .1 and .2 of the same
  // network, both listed already, so it adds nothing, and the LAN's addresses stay last.
  EXPECT_EQ(got, (std::vector<std::string>{"10.147.17.1", "10.147.17.2", "10.147.17.4", "10.147.17.5",
                                           "10.147.17.6", "192.168.1.1", "192.168.1.2"}));
  EXPECT_EQ(hostsIn({{{192, 168, 1, 0}, 30}}, {}), (std::vector<std::string>{"192.168.1.1", "192.168.1.2"}));
  // 1024 - 2: no own address is taken off here, because hostsIn skips only what it is given.
  EXPECT_EQ(hostsIn({{{10, 0, 0, 0}, 22}}, {}).size(), 1022u);
  // Shrinking a large network to a /24 is the work of targetsFor; hostsIn itself gives nothing for
  // a /21.
  EXPECT_TRUE(hostsIn({{{10, 0, 0, 0}, 21}}, {}).empty());
  // Neither /31 nor /32 leaves a host between network and broadcast address, /0 is far over the
  // limit, and a length of 33, which is no valid prefix, gives an empty list as well.
  EXPECT_TRUE(hostsIn({{{10, 0, 0, 0}, 31}, {{10, 0, 0, 0}, 32}, {{0, 0, 0, 0}, 0}, {{10, 0, 0, 0}, 33}}, {})
                  .empty());
}

TEST(DiscoverTargets, ParseCIDR) {
  static constexpr struct {
    const char* text;
    const char* net;  // "" when it must not parse
    int bits;
  } cases[] = {
      {"10.147.17.0/24", "10.147.17.0", 24}, {"10.147.17.5/16", "10.147.0.0", 16},
      {"0.0.0.0/0", "0.0.0.0", 0},           {"255.255.255.255/32", "255.255.255.255", 32},
      {"10.1.2.3/33", "", 0},                {"10.1.2/24", "", 0},
      {"10.1.2.3", "", 0},                   {"10.1.2.256/24", "", 0},
      {"010.1.2.3/8", "", 0},                {"10.1.2.3/08", "", 0},
      {"10.0.2.0/ff00ff00", "", 0},          {"", "", 0},
      {"fe80::/64", "", 0},                  {"1.2.3.4/", "", 0},
      {"1.2.3.4/-1", "", 0},                 {"1.2.3.4.5/8", "", 0},
      {" 1.2.3.4/8", "", 0},
  };
  for (const auto& c : cases) {
    auto n = parseIPv4CIDR(c.text);
    if (*c.net == '\0') {
      EXPECT_FALSE(n) << c.text;
      continue;
    }
    // Ends the test on a failed parse, since the checks below dereference the result.
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(winsys::IPString(n->IP), c.net) << c.text;
    EXPECT_EQ(n->Bits, c.bits) << c.text;
  }
}

// Whole strings are compared, so the order of the keys, the escapes and the difference between
// null and an empty list are all fixed here.
TEST(DiscoverJSON, FoundHostBytes) {
  FoundHost h{"10.147.17.9", rprint::HostInfo{"财务<PC>", "1.0.0", true, false, std::nullopt, std::nullopt, false}};
  // Lists that are not set come out as null, "<" and ">" are escaped while the Chinese text stays
  // as UTF-8, and "pdf" is left out when false. No identity is set, so there is no key for it.
  EXPECT_EQ(base::json::Dump(ToJSON(h)),
            R"({"addr":"10.147.17.9","info":{"name":"财务\u003cPC\u003e","version":"1.0.0","needKey":true,)"
            R"("authorized":false,"addrs":null,"printers":null}})");
  // A list that is set but empty must come out as [], not as null.
  h.Info = rprint::HostInfo{"a", "1.0.0", false, true, std::vector<std::string>{"10.147.17.9"},
                    std::vector<rprint::PrinterInfo>{}, true};
  EXPECT_EQ(base::json::Dump(ToJSON(h)),
            R"({"addr":"10.147.17.9","info":{"name":"a","version":"1.0.0","needKey":false,)"
            R"("authorized":true,"addrs":["10.147.17.9"],"printers":[],"pdf":true}})");
}

// ---- Probing, over loopback only ----

template <class T>
T runScan(asio::io_context& ioc, asio::awaitable<T> a) {
  // The coroutine makes progress only inside run(), which works on this thread until nothing is
  // left to do. Waiting on the future before run() would block for good. A context whose run() has
  // returned is stopped, so each test makes its own.
  auto f = base::SpawnFuture(ioc.get_executor(), std::move(a));
  ioc.run();
  return f.get();
}

// A stand-in information request (without identities) as the scan's
// transport: the page's asking over it.
using infoFunc = std::function<asio::awaitable<Result<rprint::HostInfo>>(std::string, int, std::string, milliseconds)>;
AskFunc askOver(std::string key, infoFunc f) {
  return AskWithKey(std::move(key), [f](std::string a, int p, std::string k, std::string,
                                        milliseconds l) -> asio::awaitable<Result<InfoReply>> {
    auto info = co_await f(std::move(a), p, std::move(k), l);
    if (!info) co_return std::unexpected(info.error());
    co_return InfoReply{std::move(*info), "", false, ""};
  });
}

// Listening sockets on 127.0.0.1, 127.0.0.2, … that share one port and never
// accept: the kernel completes the handshakes, which is all a probe's
// connection needs.
class LoopbackListeners {
 public:
  // The first socket binds port 0 and the kernel picks a free port; the others must then get that
  // same port on their own addresses. If one of them can't, the whole set is given up and tried
  // again with a new port, up to 20 times.
  explicit LoopbackListeners(int count, int backlog = 64) {
    for (int attempt = 0; attempt < 20 && fds.empty(); ++attempt) {
      for (int i = 0; i < count; ++i) {
        std::string addr = addrOf(i);
        base::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(sharedPort));
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(fd.get(), backlog) != 0) {
          // Empties the list so that the outer loop goes on, and sets the port back to 0 so that
          // the next round asks for a new one. After the last round an empty list is what makes
          // ok() false.
          fds.clear();
          sharedPort = 0;
          break;
        }
        if (sharedPort == 0) {
          // Only after the first bind: getsockname tells which port the kernel chose, and the next
          // sockets in this round use it.
          socklen_t len = sizeof sa;
          ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
          sharedPort = ntohs(sa.sin_port);
        }
        fds.push_back(std::move(fd));
      }
    }
  }
  bool ok() const { return !fds.empty(); }
  int port() const { return sharedPort; }
  int fd(int i) const { return fds[i].get(); }
  static std::string addrOf(int i) {
    return "127.0." + std::to_string((i + 1) / 256) + "." + std::to_string((i + 1) % 256);
  }

 private:
  int sharedPort = 0;
  std::vector<base::Fd> fds;
};

// What the fake information request saw, on the one thread of the scan.
struct fetchLog {
  std::vector<std::string> calls;
  size_t inflight = 0;
  size_t maxInflight = 0;
  size_t total = 0;  // calls expected in all
  // Used as a gate rather than a clock: calls wait on it, and cancelling it lets all that wait at
  // that moment go on.
  std::unique_ptr<asio::steady_timer> gate;
  std::vector<std::string> keys;
  std::vector<int> ports;
  std::vector<milliseconds> limits;
};

// Holds every call until kScanWindow of them are running (or every target
// has been asked), so that the window shows; then answers with an error.
asio::awaitable<Result<rprint::HostInfo>> gatedFetch(fetchLog* log, std::string addr, int port, std::string key,
                                             milliseconds limit) {
  log->calls.push_back(addr);
  log->keys.push_back(key);
  log->ports.push_back(port);
  log->limits.push_back(limit);
  // The call counts itself before the maximum is taken, so a full window shows as kScanWindow and
  // not one less.
  log->maxInflight = std::max(log->maxInflight, ++log->inflight);
  // Made by the first call, because the timer needs the executor the scan runs on. If the window
  // never fills, the 30 seconds run out and the test fails on its checks instead of hanging.
  if (!log->gate) {
    log->gate = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
    log->gate->expires_after(std::chrono::seconds(30));
  }
  // With 300 targets and a window of 128, the last calls can't fill a window again (300 - 2 * 128
  // = 44), so the call that completes the total opens the gate too. The call that opens it doesn't
  // wait itself.
  if (log->inflight == kScanWindow || log->calls.size() == log->total) {
    log->gate->cancel();
  } else {
    // The cancel comes back as a value. As an exception it would leave the coroutine before
    // inflight is counted down.
    co_await log->gate->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  --log->inflight;
  co_return base::Fail("no share host here");
}

TEST(DiscoverScan, WindowOf128InTargetOrder) {
  // More than two full windows, so that the scan has to refill its window as probes end.
  constexpr int kTargets = 300;
  LoopbackListeners hosts(kTargets);
  if (!hosts.ok()) GTEST_SKIP() << "can't listen on 127.0.0.0/8";
  std::vector<std::string> targets;
  for (int i = 0; i < kTargets; ++i) targets.push_back(LoopbackListeners::addrOf(i));

  asio::io_context ioc;  // outlives the gate timer in log
  fetchLog log;
  log.total = kTargets;
  auto found = runScan(ioc, scanList(targets, hosts.port(), askOver("k3y", [&log](std::string a, int p, std::string k,
                                                                              milliseconds l) {
    return gatedFetch(&log, std::move(a), p, std::move(k), l);
  })));
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(log.maxInflight, kScanWindow);
  // Ends the test if calls are missing, because the first window is cut out of the list by
  // iterator below.
  ASSERT_EQ(log.calls.size(), size_t(kTargets));
  // No later target starts before one of the first window has ended.
  std::vector<std::string> firstWave(log.calls.begin(), log.calls.begin() + kScanWindow);
  // Connections may complete in any order, so only the set of addresses in the first window is
  // compared, not their order.
  std::sort(firstWave.begin(), firstWave.end());
  std::vector<std::string> want(targets.begin(), targets.begin() + kScanWindow);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(firstWave, want);
  std::vector<std::string> all = log.calls;
  std::sort(all.begin(), all.end());
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(all, targets);
  // No address answered as a share host: the key went to none of them.
  EXPECT_THAT(log.keys, ::testing::Each(std::string("")));
  EXPECT_THAT(log.ports, ::testing::Each(hosts.port()));
  EXPECT_THAT(log.limits, ::testing::Each(milliseconds(15000)));
}

// Answers by address: a name, an error, or an exception.
asio::awaitable<Result<rprint::HostInfo>> namedFetch(std::vector<std::string>* calls, std::string addr, int, std::string,
                                             milliseconds) {
  // Noted before the throw below, so that the test can see that the failing address was asked.
  calls->push_back(addr);
  static const std::map<std::string, std::string> names = {
      {"127.0.0.1", "zulu"}, {"127.0.0.2", "beta"}, {"127.0.0.3", "beta"},  {"127.0.0.7", "Alpha"},
      {"127.0.0.8", "打印机"}, {"127.0.0.9", "alpha"}, {"::1", "six"},
  };
  // Leaves through the coroutine as an exception, not as an error result; the scan must survive
  // both.
  if (addr == "127.0.0.5") throw std::runtime_error("broken answer");
  auto it = names.find(addr);
  if (it == names.end()) co_return base::Fail("对方不是 Dazozazu 共享端");
  rprint::HostInfo h;
  h.Name = it->second;
  h.Version = "1.0.0";
  co_return h;
}

TEST(DiscoverScan, OneEntryPerNameSortedByBytes) {
  LoopbackListeners hosts(9);
  if (!hosts.ok()) GTEST_SKIP() << "can't listen on 127.0.0.0/8";
  // Nothing listens on 127.0.0.10: its probe must not ask for information.
  std::vector<std::string> targets = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                      "127.0.0.10", "127.0.0.7", "127.0.0.8", "127.0.0.9", "not-an-address"};
  // The same port on ::1 where this machine has IPv6 loopback.
  base::Fd six(::socket(AF_INET6, SOCK_STREAM, 0));
  sockaddr_in6 sa6{};
  sa6.sin6_family = AF_INET6;
  sa6.sin6_port = htons(static_cast<uint16_t>(hosts.port()));
  sa6.sin6_addr = in6addr_loopback;
  // False without IPv6 loopback, or when the port, chosen for IPv4 only, is taken on ::1. The
  // target and its expected name are then left out and the rest of the test still holds.
  bool haveSix = six && ::bind(six.get(), reinterpret_cast<sockaddr*>(&sa6), sizeof sa6) == 0 &&
                 ::listen(six.get(), 8) == 0;
  if (haveSix) targets.push_back("::1");

  std::vector<std::string> calls;
  asio::io_context ioc;
  auto found = runScan(ioc, scanList(targets, hosts.port(), askOver("", [&calls](std::string a, int p, std::string k,
                                                                            milliseconds l) {
    return namedFetch(&calls, std::move(a), p, std::move(k), l);
  })));

  std::vector<std::string> names;
  for (const auto& h : found) names.push_back(h.Info.Name);
  // Compared byte by byte: "A" (0x41) comes before "a" (0x61), so these are two names, and the
  // UTF-8 bytes of the Chinese name come after all ASCII. The two hosts called "beta" give one
  // entry.
  std::vector<std::string> want = {"Alpha", "alpha", "beta", "zulu", "打印机"};
  // Position 3 lies between "beta" and "zulu", where "six" sorts.
  if (haveSix) want.insert(want.begin() + 3, "six");
  EXPECT_EQ(names, want);
  for (const auto& h : found) {
    if (h.Info.Name == "beta") {
      // Either address will do, since the two probes run at the same time.
      EXPECT_THAT(h.Addr, ::testing::AnyOf("127.0.0.2", "127.0.0.3"));
    } else if (h.Info.Name == "Alpha") {
      EXPECT_EQ(h.Addr, "127.0.0.7");
    } else if (h.Info.Name == "six") {
      EXPECT_EQ(h.Addr, "::1");
    }
  }
  EXPECT_THAT(calls, ::testing::Not(::testing::Contains("127.0.0.10")));
  EXPECT_THAT(calls, ::testing::Not(::testing::Contains("not-an-address")));
  EXPECT_THAT(calls, ::testing::Contains("127.0.0.5"));  // the exception ended that probe only
}

TEST(DiscoverScan, NothingToProbe) {
  std::vector<std::string> calls;
  asio::io_context ioc;
  // No listener is set up: with no targets the port is not used, and the scan must still end by
  // itself with an empty list.
  auto found = runScan(ioc, scanList({}, 9640, askOver("", [&calls](std::string a, int p, std::string k, milliseconds l) {
    return namedFetch(&calls, std::move(a), p, std::move(k), l);
  })));
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(calls.empty());
}

// A listener whose queue is full drops new handshakes: the probe must give
// up at its own connect limit rather than wait for the kernel's retries.
TEST(DiscoverScan, ConnectLimit) {
  LoopbackListeners hosts(1, 0);
  if (!hosts.ok()) GTEST_SKIP() << "can't listen on 127.0.0.1";
  std::vector<base::Fd> fillers;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(hosts.port()));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  // These connections take up the listener's queue of length 0. They are non-blocking because one
  // that finds the queue full would otherwise hold up the test.
  for (int i = 0; i < 3; ++i) {
    base::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Kept open until the test ends, so that the queue stays full during the scan.
    fillers.push_back(std::move(fd));
  }
  std::vector<std::string> calls;
  auto start = std::chrono::steady_clock::now();
  asio::io_context ioc;
  auto found = runScan(ioc, scanList({"127.0.0.1"}, hosts.port(),
                                     askOver("", [&calls](std::string a, int p, std::string k, milliseconds l) {
                                       return namedFetch(&calls, std::move(a), p, std::move(k), l);
                                     })));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(calls.empty());
  // The lower bound shows that the probe did wait on a silent address and was not simply refused;
  // the upper one leaves room for a slow machine.
  EXPECT_GE(took, milliseconds(700));
  EXPECT_LT(took, std::chrono::seconds(10));
}

// The page's scan with a key: every address that answers is asked first
// without it; a host that names an identity is asked again over TLS (any
// certificate) and listed with the identity its handshake proved; a host
// of another edition is asked again in plain HTTP, as before.
TEST(DiscoverScan, TheKeyGoesOverTLSToHostsThatNameAnIdentity) {
  LoopbackListeners hosts(3);
  if (!hosts.ok()) GTEST_SKIP() << "can't listen on 127.0.0.0/8";
  const std::string id = "sha256:" + std::string(64, 'c');
  std::vector<std::string> asked;
  auto fetch = [&](std::string a, int, std::string k, std::string pin,
                   milliseconds) -> asio::awaitable<Result<InfoReply>> {
    // Address, key and pin with a space between each, so a first request without key and pin ends
    // in two spaces.
    asked.push_back(a + " " + k + " " + pin);
    if (a == "127.0.0.3") co_return base::Fail("对方不是 Dazozazu 共享端");
    rprint::HostInfo h;
    h.Name = a == "127.0.0.1" ? "new" : "old";
    // True only in the answer to a request with the key, so an authorized entry in the result
    // shows that the second answer was the one listed.
    h.Authorized = k == "k3y";
    const bool ours = a == "127.0.0.1";
    // The second field is the identity the host names, the last the one proved by the handshake,
    // which is there only when a pin was asked for.
    co_return InfoReply{h, ours ? id : "", false, pin.empty() ? "" : id};
  };
  asio::io_context ioc;
  auto found = runScan(ioc, scanList({"127.0.0.1", "127.0.0.2", "127.0.0.3"}, hosts.port(), AskWithKey("k3y", fetch)));
  // The probes run side by side, so the requests of different hosts may mix.
  std::sort(asked.begin(), asked.end());
  // The first host is asked again with the key and the pin "*", the second with the key and no
  // pin. The third failed its first request and is not asked again, so it never gets the key.
  EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1  ", "127.0.0.1 k3y *", "127.0.0.2  ", "127.0.0.2 k3y ",
                                             "127.0.0.3  "}));
  ASSERT_EQ(found.size(), 2u);
  // The entries are sorted by name, so "new" is at index 0 whichever host answered first.
  EXPECT_EQ(found[0].Info.Name, "new");
  EXPECT_TRUE(found[0].Info.Authorized);
  EXPECT_EQ(found[0].Identity, id);
  EXPECT_EQ(found[1].Info.Name, "old");
  EXPECT_TRUE(found[1].Info.Authorized);
  EXPECT_EQ(found[1].Identity, "");
  // The identity is in the page's answer only where there is one.
  EXPECT_EQ(base::json::Dump(ToJSON(found[1])).find("identity"), std::string::npos);
  EXPECT_NE(base::json::Dump(ToJSON(found[0])).find("\"identity\":\"" + id + "\""), std::string::npos);
}

}  // namespace
}  // namespace remote
