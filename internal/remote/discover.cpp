/*
 * Builds a list of IPv4 addresses and runs a bounded number of coroutines over it; each takes the
 * next address, tries a bare TCP connection and asks an address that accepts who it is. The list
 * is the caller's extra addresses followed by the hosts of this computer's own networks. The
 * coroutines share one state object, whose mutex guards the cursor, the names and the results and
 * is not held across a co_await. The results are taken and sorted once all the coroutines have
 * ended.
 */
#include "internal/remote/discover.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>

#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/remote/discover_steps.h"

namespace remote {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

std::uint32_t toU32(const winsys::IPv4& ip) {
  return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) | (std::uint32_t{ip[2]} << 8) |
         std::uint32_t{ip[3]};
}

winsys::IPv4 fromU32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// A decimal number of 1 to maxDigits digits without a leading zero.
std::optional<int> decimal(std::string_view s, std::size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  // from_chars would accept a leading minus sign; this check refuses it.
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// What the probes of one scan share.
struct scanState {
  // These three are set before the first prober starts and only read afterwards, so they need no
  // lock.
  std::vector<std::string> targets;
  int port = 0;
  AskFunc ask;

  std::mutex mu;  // guards everything below
  std::size_t next = 0;               // the next target to take
  std::set<std::string> names;        // host names already found
  std::vector<FoundHost> found;
};

// One address: a TCP connection first, closed at once, then the information
// request to an address that accepted.
asio::awaitable<void> probe(std::shared_ptr<scanState> st, std::string addr) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(addr, ec);
  // The port is checked before the cast below, which would turn 75176 into 9640. make_address
  // looks up no names, so a host name among the targets ends here without a result.
  if (ec || st->port < 0 || st->port > 65535) co_return;
  {
    // The block ends this connection before the question is asked, as asking opens one of its own.
    beast::tcp_stream conn(co_await asio::this_coro::executor);
    conn.expires_after(kProbeConnectLimit);
    auto [err] = co_await conn.async_connect(asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(st->port)),
                                             asio::as_tuple(asio::use_awaitable));
    if (err) co_return;
    conn.close();
  }
  auto got = co_await st->ask(addr, st->port, kProbeInfoLimit);
  if (!got) co_return;
  std::lock_guard lock(st->mu);
  // A host reached at two addresses is kept under the one that answered first. The set copies the
  // name, so Info can still be moved below.
  if (!st->names.insert(got->Info.Name).second) co_return;
  st->found.push_back(FoundHost{addr, std::move(got->Info), std::move(got->Shown)});
}

// Takes the next target whenever its probe before has ended: with
// kScanWindow of these running, that is a window of kScanWindow probes
// taken in target order.
asio::awaitable<void> prober(std::shared_ptr<scanState> st) {
  while (true) {
    std::string addr;
    {
      // The lock ends with this block: held across the co_await below, it would block the other
      // probers and might be released on another thread.
      std::lock_guard lock(st->mu);
      if (st->next >= st->targets.size()) co_return;
      addr = st->targets[st->next++];
    }
    // Caught for each address, so one failing probe neither ends this prober nor narrows the
    // window for the remaining targets.
    try {
      co_await probe(st, addr);
    } catch (const std::exception& e) {
      base::Logf("搜索 {} 出错: {}", addr, e.what());
    } catch (...) {
      base::Logf("搜索 {} 出错", addr);
    }
  }
}

}  // namespace

base::json::Value ToJSON(const FoundHost& h) {
  base::json::Value v = base::json::Value::object();
  v["addr"] = h.Addr;
  v["info"] = ToJSON(h.Info);
  if (!h.Identity.empty()) v["identity"] = h.Identity;
  return v;
}

AskFunc AskWithKey(std::string key, InfoReplyFunc fetch) {
  return [key = std::move(key), fetch = std::move(fetch)](std::string addr, int port,
                                                          std::chrono::milliseconds limit) {
    // The key and fetch are copied, not moved, because one AskFunc serves all the probes of a
    // scan.
    return FetchInfoToPin(std::move(addr), port, key, limit, fetch);
  };
}

std::optional<IPv4Net> parseIPv4CIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto bits = decimal(text.substr(slash + 1), 2);
  if (!bits || *bits > 32) return std::nullopt;
  winsys::IPv4 ip{};
  std::string_view rest = text.substr(0, slash);
  for (int i = 0; i < 4; ++i) {
    auto dot = rest.find('.');
    // The first three octets need a dot after them and the fourth must have none: "1.2.3" fails at
    // i = 2, "1.2.3.4.5" at i = 3.
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    auto octet = decimal(rest.substr(0, dot), 3);
    if (!octet || *octet > 255) return std::nullopt;
    ip[i] = static_cast<std::uint8_t>(*octet);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  std::uint32_t mask = *bits == 0 ? 0 : ~std::uint32_t{0} << (32 - *bits);
  return IPv4Net{fromU32(toU32(ip) & mask), *bits};
}

// Expects each IP to be the network address already, since offsets are added to it unmasked. An
// address in two overlapping networks keeps its first place.
std::vector<std::string> hostsIn(const std::vector<IPv4Net>& nets, const std::set<std::string>& skip) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& n : nets) {
    if (n.Bits < 0 || n.Bits > 32) continue;
    int hostBits = 32 - n.Bits;
    std::uint64_t size = hostBits >= 32 ? 0 : std::uint64_t{1} << hostBits;
    // Lets /30 (4 addresses) to /22 (1024) through; /31 and /32 are too small, and /0 arrives here
    // as size 0.
    if (size < 4 || size > 1024) continue;
    std::uint32_t base = toU32(n.IP);
    // Leaves out the network and broadcast addresses: a /28 gives offsets 1 to 14.
    for (std::uint64_t off = 1; off + 1 < size; ++off) {
      std::string addr = winsys::IPString(fromU32(base + static_cast<std::uint32_t>(off)));
      if (skip.contains(addr) || !seen.insert(addr).second) continue;
      out.push_back(std::move(addr));
    }
  }
  return out;
}

std::vector<std::string> targetsFor(const std::vector<winsys::ZTAddr>& entries) {
  std::set<std::string> skip;
  std::vector<IPv4Net> nets;
  for (const auto& e : entries) {
    // Done before the CIDR is parsed, so an own address is left out even when its network is
    // unusable or it lies in another entry's network.
    skip.insert(winsys::IPString(e.IP));
    auto net = parseIPv4CIDR(e.CIDR);
    if (!net) continue;
    if (32 - net->Bits > kMaxScanHostBits) {
      net = IPv4Net{fromU32(toU32(e.IP) & 0xffffff00u), 24};
    }
    nets.push_back(*net);
  }
  return hostsIn(nets, skip);
}

std::vector<std::string> scanTargets() {
  auto entries = winsys::ZeroTierAddrs();
  auto lan = winsys::LANAddrs();
  entries.insert(entries.end(), lan.begin(), lan.end());
  return targetsFor(entries);
}

asio::awaitable<std::vector<FoundHost>> scanList(std::vector<std::string> targets, int port, AskFunc ask) {
  auto st = std::make_shared<scanState>();
  st->targets = std::move(targets);
  st->port = port;
  st->ask = std::move(ask);

  std::size_t probers = std::min(kScanWindow, st->targets.size());
  if (probers > 0) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<base::DeferredTask<decltype(ex), void>> ops;
    ops.reserve(probers);
    for (std::size_t i = 0; i < probers; ++i) {
      auto task = prober(st);
      ops.push_back(base::Deferred(ex, std::move(task)));
    }
    // Probers end at different times once the targets run out; wait_for_all lets the others finish
    // instead of cancelling them.
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }

  std::vector<FoundHost> found;
  {
    std::lock_guard lock(st->mu);
    found = std::move(st->found);
  }
  // Answers arrive in no fixed order. Names are unique here, so the sorted order has no ties.
  std::sort(found.begin(), found.end(),
            [](const FoundHost& a, const FoundHost& b) { return a.Info.Name < b.Info.Name; });
  co_return found;
}

asio::awaitable<std::vector<FoundHost>> Scan(int port, std::vector<std::string> extra, AskFunc ask) {
  // The extra addresses go first and skip the filtering in targetsFor, so this computer's own
  // address is probed when given here.
  auto targets = std::move(extra);
  auto own = scanTargets();
  targets.insert(targets.end(), own.begin(), own.end());
  co_return co_await scanList(std::move(targets), port, std::move(ask));
}

asio::awaitable<std::vector<FoundHost>> Scan(int port, std::string key, std::vector<std::string> extra) {
  co_return co_await Scan(port, std::move(extra), AskWithKey(std::move(key)));
}

}  // namespace remote
