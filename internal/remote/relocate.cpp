/*
 * Keeps the stored addresses of share hosts up to date. Answered leads to learn, which takes the
 * addresses a host reports about itself; Lost leads to search, which probes the network for a host
 * that no longer answers. Both finish in store, which saves through Adopt and then tells Moved.
 * The tasks run in one group that Close stops; `mu` guards the host states and flags, `cbMu` the
 * Moved callback. Tasks hold the object through shared_from_this, so a shared_ptr must own it.
 */
#include "internal/remote/relocate.h"

#include <boost/asio.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/async.h"
#include "internal/base/fold.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/tlsid/identity.h"
#include "internal/winsys/iface.h"

namespace remote {

namespace asio = boost::asio;

namespace {

// A private IPv4 address in plain dotted text.
bool privateV4(const std::string& addr) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(addr, ec);
  // Printing the parsed address must give the same text back. Addresses are compared as strings
  // later on, so a second spelling of one address would count as a new one.
  if (ec || ip.to_string() != addr) return false;
  auto b = ip.to_bytes();
  return winsys::IsPrivateIPv4(b);
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? "（无）" : out;
}

bool listsPrinter(const rprint::HostInfo& info, const std::string& printer) {
  if (!info.Printers) return false;
  return std::any_of(info.Printers->begin(), info.Printers->end(),
                     [&](const rprint::PrinterInfo& p) { return base::EqualFold(p.Name, printer); });
}

}  // namespace

std::vector<std::string> LearnedAddrs(const std::string& answered,
                                      const std::optional<std::vector<std::string>>& reported) {
  std::vector<std::string> out{answered};
  if (!reported) return out;
  for (const auto& a : *reported) {
    if (!privateV4(a) || std::find(out.begin(), out.end(), a) != out.end()) continue;
    out.push_back(a);
  }
  return out;
}

// Order and duplicates don't count, so a host that lists the same addresses in another order
// causes no write to the settings.
bool SameAddrSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

// Returns the first reason why the answering computer is not the wanted host, or "" when it is.
// Name, key and printer must all fit.
std::string NotTheHost(const rprint::Remote& r, const rprint::HostInfo& info) {
  if (!base::EqualFold(info.Name, r.HostName)) return fmt::format("它是「{}」", info.Name);
  if (!info.Authorized) return "它不接受本机保存的访问口令";
  if (!listsPrinter(info, r.Printer)) return fmt::format("它没有共享打印机「{}」", r.Printer);
  return "";
}

// The caller holds `mu`, and uses the reference only while it does. An unknown name gets a new
// entry with an empty state.
Relocator::hostState& Relocator::hostNoLock(std::string_view name) {
  for (auto& h : hosts) {
    if (base::EqualFold(h.name, name)) return h;
  }
  hosts.push_back(hostState{std::string(name), std::nullopt, std::nullopt, ""});
  return hosts.back();
}

void Relocator::Answered(const rprint::Remote& r, const std::string& addr, std::optional<rprint::HostInfo> info) {
  if (r.HostName.empty()) return;  // nothing to recognise the host by
  {
    std::lock_guard lk(mu);
    if (closed || !Executor) return;
    auto& h = hostNoLock(r.HostName);
    auto now = std::chrono::steady_clock::now();
    // Only a contact without info is held back, since learn would have to ask the host again. Info
    // that came along costs no request and passes every time.
    if (!info && h.lastInfo && now - *h.lastInfo < InfoRefresh) return;
    h.lastInfo = now;
  }
  auto learning = learn(shared_from_this(), r, addr, std::move(info));
  spawn(std::move(learning));
}

// Takes `mu` itself, so callers let go of it first. False after Close: the task was not started.
bool Relocator::spawn(asio::awaitable<void> task) {
  std::shared_ptr<base::TaskGroup> group;
  {
    std::lock_guard lk(mu);
    if (closed) return false;
    if (!tasks) tasks = std::make_shared<base::TaskGroup>(Executor, "共享端地址任务");
    group = tasks;
  }
  // Each task on a strand of its own: a cancellation reaches it there.
  return group->Spawn(asio::make_strand(Executor), std::move(task));
}

void Relocator::Lost(const rprint::Remote& r) {
  if (r.HostName.empty()) return;
  {
    std::lock_guard lk(mu);
    // One search at a time for all hosts together. A call turned away here leaves `lastSearch`
    // alone, so that host may be searched for as soon as the running search ends.
    if (closed || !Executor || searching) return;
    auto& h = hostNoLock(r.HostName);
    auto now = std::chrono::steady_clock::now();
    if (h.lastSearch && now - *h.lastSearch < SearchGap) return;
    h.lastSearch = now;
    h.state = kSearching;
    searching = true;
    ++searches;
  }
  auto task = searchTask(shared_from_this(), r);
  if (!spawn(std::move(task))) {
    // The task did not run, so its `ended` guard can't reset the flag; left set, it would block
    // each later search.
    std::lock_guard lk(mu);
    searching = false;
  }
}

asio::awaitable<void> Relocator::searchTask(std::shared_ptr<Relocator> self, rprint::Remote r) {
  // Its destructor runs however the search ends, by return or by exception. A state still at
  // kSearching means that search did not clear it, so nothing was found.
  struct ended {
    std::shared_ptr<Relocator> self;
    std::string name;
    ~ended() {
      std::lock_guard lk(self->mu);
      self->searching = false;
      auto& h = self->hostNoLock(name);
      if (h.state == kSearching) h.state = kNotFound;
    }
  } end{self, r.HostName};
  auto finding = search(self, std::move(r));
  co_await std::move(finding);
}

std::string Relocator::State(std::string_view hostName) {
  std::lock_guard lk(mu);
  for (const auto& h : hosts) {
    if (base::EqualFold(h.name, hostName)) return h.state;
  }
  return "";
}

int Relocator::Searches() {
  std::lock_guard lk(mu);
  return searches;
}

// The order matters: `closed` first, so that spawn takes no new task; then the stop, without `mu`,
// because running tasks need it to finish; last `cbMu`, which waits for a Moved call under way.
// Once Moved is empty, moved() does nothing.
void Relocator::Close() {
  std::shared_ptr<base::TaskGroup> group;
  {
    std::lock_guard lk(mu);
    closed = true;
    group = tasks;
  }
  if (group) group->Stop(std::chrono::milliseconds(0), kRelocateStopWait);
  std::lock_guard cb(cbMu);
  Moved = nullptr;
}

void Relocator::moved(const std::string& hostName) {
  std::lock_guard cb(cbMu);
  if (Moved) Moved(hostName);
}

// The unnamed pointer is kept in the coroutine's frame and holds the object alive while the task
// runs.
asio::awaitable<void> Relocator::learn(std::shared_ptr<Relocator>, rprint::Remote r, std::string addr,
                                       std::optional<rprint::HostInfo> info) {
  if (!info) {
    auto got = co_await Fetch(addr, r.Port, r.Key, r.Identity, ContactInfoLimit);
    if (!got && IdentityChanged(got.error())) {
      // Another computer answers at the host's address.
      Lost(r);
      co_return;
    }
    if (!got) {
      // No answer to remember: the next contact asks again.
      std::lock_guard lk(mu);
      hostNoLock(r.HostName).lastInfo.reset();
      co_return;
    }
    info = std::move(got->Info);
  }
  if (!base::EqualFold(info->Name, r.HostName)) {
    // Another computer took the host's address: the host itself is lost.
    Lost(r);
    co_return;
  }
  // The right name, but the key is refused or the printer is gone: the addresses are left as they
  // are, and no search starts, as the host isn't lost.
  if (!NotTheHost(r, *info).empty()) co_return;
  {
    // The host answers: whatever an earlier search said no longer holds.
    std::lock_guard lk(mu);
    auto& h = hostNoLock(r.HostName);
    // kSearching is left alone: the search under way settles that state itself.
    if (h.state == kNotFound) h.state.clear();
  }
  auto addrs = LearnedAddrs(addr, info->Addrs);
  if (SameAddrSet(addrs, r.AddrList())) co_return;
  co_await store(std::move(r), std::move(*info), std::move(addrs), false);
}

asio::awaitable<void> Relocator::search(std::shared_ptr<Relocator>, rprint::Remote r) {
  base::Logf("共享端「{}」的地址 {} 都连不上，在本机的网络里重新寻找", r.HostName, joined(r.AddrList()));
  struct match {
    std::string addr;
    std::chrono::steady_clock::duration took;
    rprint::HostInfo info;
  };
  // Shared by the probes of this search, which run on several threads.
  struct shared {
    std::mutex mu;
    std::vector<match> matches;
    std::map<std::string, std::string> strangers;  // address → why not
  };
  auto sh = std::make_shared<shared>();
  // The probe coroutines read these captures through the lambda object, so whoever runs a probe
  // must keep its AskFunc until the probe ends.
  AskFunc ask = [sh, fetch = Fetch, r](std::string addr, int port,
                                       std::chrono::milliseconds limit) -> asio::awaitable<Result<InfoReply>> {
    auto start = std::chrono::steady_clock::now();
    // Who is it? Asked without the key.
    auto first = co_await fetch(addr, port, "", "", limit);
    if (!first) co_return first;
    if (!base::EqualFold(first->Info.Name, r.HostName)) co_return base::Fail(fmt::format("它是「{}」", first->Info.Name));
    // A computer of the host's name: asked with the key, over TLS with the
    // pinned identity when there is one (nothing is sent unless the
    // handshake proves it).
    auto got = co_await fetch(addr, port, r.Key, r.Identity, limit);
    auto took = std::chrono::steady_clock::now() - start;
    std::string why;
    if (!got && IdentityChanged(got.error())) {
      std::string shown = IdentityShown(got.error());
      why = shown.empty() ? std::string("它没有证明自己的身份")
                          : fmt::format("它的身份是 {}，不是 {}", tlsid::ShortIdentity(shown), tlsid::ShortIdentity(r.Identity));
    } else if (!got) {
      // A failure that says nothing about identity, such as a timeout, makes the address neither a
      // match nor a stranger.
      co_return got;
    } else {
      why = NotTheHost(r, got->Info);
    }
    {
      std::lock_guard lk(sh->mu);
      if (why.empty()) {
        sh->matches.push_back(match{addr, took, got->Info});
      } else {
        sh->strangers.emplace(addr, why);
      }
    }
    // Only the host itself counts: a stranger of the same name must not
    // hide it from the scan, which lists one answer per name.
    if (!why.empty()) co_return base::Fail(why);
    co_return got;
  };
  if (Search) {
    (void)co_await Search(r.Port, ask);
  } else {
    (void)co_await Scan(r.Port, {}, ask);
  }
  // Cut short by Close: what it found so far is not the answer.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;

  std::vector<match> matches;
  std::map<std::string, std::string> strangers;
  {
    std::lock_guard lk(sh->mu);
    matches = std::move(sh->matches);
    strangers = std::move(sh->strangers);
  }
  for (const auto& [addr, why] : strangers) {
    base::Logf("共享端「{}」: {} 上的同名电脑不是它，不用这个地址: {}", r.HostName, addr, why);
  }
  if (matches.empty()) {
    base::Logf("没找到共享端「{}」，它可能关机了", r.HostName);
    co_return;  // the task's end marks the search as found nothing
  }
  // The host may have answered at several addresses. The quickest wins and goes first in the
  // stored list: of 40 ms and 15 ms, the second.
  auto best = std::min_element(matches.begin(), matches.end(),
                               [](const match& a, const match& b) { return a.took < b.took; });
  {
    std::lock_guard lk(mu);
    // Must happen before the task ends, or the guard in searchTask would mark the host as not
    // found.
    hostNoLock(r.HostName).state.clear();
  }
  auto addrs = LearnedAddrs(best->addr, best->info.Addrs);
  co_await store(std::move(r), std::move(best->info), std::move(addrs), true);
}

// Adopt's result has three cases: an error means nothing was saved, an empty optional that no
// addresses were replaced, and a value holds the old addresses. Adopt and Moved both run on the
// blocking pool, off the network threads.
asio::awaitable<void> Relocator::store(rprint::Remote r, rprint::HostInfo info, std::vector<std::string> addrs, bool found) {
  auto self = shared_from_this();
  auto write = [self, r, info, addrs]() -> Result<std::optional<std::vector<std::string>>> {
    if (!self->Adopt) return std::optional<std::vector<std::string>>();
    return self->Adopt(r, info, addrs);
  };
  auto old = co_await base::RunBlocking(std::move(write));
  if (!old) {
    base::Logf("共享端「{}」的新地址 {} 没能存进设置: {}", r.HostName, joined(addrs), old.error().message());
    co_return;
  }
  if (*old) base::Logf("共享端「{}」换了地址: {} → {}", r.HostName, joined(**old), joined(addrs));
  // After a search Moved is told even if the stored addresses stayed the same, because the host
  // can be reached again; after learn, only on a change.
  if (!*old && !found) co_return;
  auto tell = [self, name = r.HostName] { self->moved(name); };
  co_await base::RunBlocking(std::move(tell));
}

}  // namespace remote
