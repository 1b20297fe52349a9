#include "internal/runtime/config_ops.h"

#include <algorithm>
#include <mutex>

#include "internal/base/fold.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/remote/relocate.h"
#include "internal/runtime/runtime.h"
#include "internal/tlsid/identity.h"

namespace runtime {

namespace {

// How a new remote printer's jobs are sent.
constexpr const char* kNewRemoteMode = "pdf";

// The share host of `a` is that of `b`, reached the same way: the same
// name (without regard to case), port, key and identity.
bool sameHost(const rprint::Remote& a, const rprint::Remote& b) {
  return base::EqualFold(a.HostName, b.HostName) && a.Port == b.Port && a.Key == b.Key &&
         a.Identity == b.Identity;
}

rprint::Remote* findRemote(rprint::Config& cfg, const std::string& id) {
  if (!cfg.Remotes) return nullptr;
  auto& list = *cfg.Remotes;
  auto it = std::find_if(list.begin(), list.end(), [&](const rprint::Remote& r) { return r.ID == id; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

ConfigOps::ConfigOps(std::string path, std::shared_ptr<rprint::RemoteQueues> q, Runtime* r)
    : cfgPath(std::move(path)), queues(std::move(q)), rt(r) {}

Result<bool> ConfigOps::edit(const std::function<Result<bool>(rprint::Config&)>& change,
                             const std::function<void()>& unsaved) {
  std::lock_guard lock(rprint::ConfigEditMutex());
  auto cfg = rprint::LoadConfig(cfgPath);
  if (!cfg) return base::Fail("读设置失败: " + cfg.error().message());
  auto changed = change(*cfg);
  if (!changed || !*changed) return changed;
  if (auto st = rprint::SaveConfig(cfgPath, *cfg); !st) {
    if (unsaved) unsaved();
    return base::Fail("保存设置失败: " + st.error().message());
  }
  // Still under the lock: the runtime applies the changes in the order in
  // which they were saved.
  if (rt) rt->Applied(*cfg);
  return true;
}

// The queue sends its jobs to the forwarder's local port, and the runtime
// starts that forwarder when it applies the record. So the queue is made
// before the record is saved, and removed again when the save fails: no
// record is saved without its queue, no queue is left without the record
// that gives it a forwarder. The lock keeps a concurrent change from
// saving over this one, and from picking the same port or queue name.
Result<std::string> ConfigOps::AddRemote(const NewRemote& n) {
  if (!queues) return base::Fail("本机打印系统不可用");
  std::string queue;
  std::string localName(base::TrimSpace(n.LocalName));
  if (localName.empty()) localName = n.Printer.Name;
  int port = 0;
  auto added = edit(
      [&](rprint::Config& cfg) -> Result<bool> {
        for (const auto& r : cfg.RemoteList()) {
          if (r.HostName == n.Host.Name && r.Printer == n.Printer.Name) {
            return base::Fail("这台打印机已经添加过了（本机名字「" + r.LocalName + "」）");
          }
        }
        auto free = cfg.FreeLocalPort();
        if (!free) return std::unexpected(free.error());
        port = *free;
        queue = queues->NewQueueName(n.Printer.Name, [&cfg](const std::string& candidate) {
          const auto& list = cfg.RemoteList();
          return std::any_of(list.begin(), list.end(), [&](const rprint::Remote& r) { return r.Queue == candidate; });
        });
        if (auto st = queues->AddQueue(queue, localName, n.Host.Name, port, n.Printer.Name, n.Caps); !st) {
          return base::Fail(st.error().message());
        }
        rprint::Remote rec;
        rec.ID = rprint::NewID();
        rec.HostName = n.Host.Name;
        // The address the user chose, then the host's own (private IPv4
        // only, as the ones learned later): the key goes to every address
        // stored.
        rec.Addrs = remote::LearnedAddrs(n.Addr, n.Host.Addrs);
        rec.Port = n.Port;
        rec.Key = n.Key;
        rec.Printer = n.Printer.Name;
        rec.Driver = n.Printer.Driver;
        rec.LocalName = localName;
        rec.LocalPort = port;
        rec.AddedAt = base::NowLocal(base::kAddedAtFormat);
        rec.Mode = kNewRemoteMode;
        rec.Queue = queue;
        rec.Identity = n.Identity;
        if (!cfg.Remotes) cfg.Remotes.emplace();
        cfg.Remotes->push_back(std::move(rec));
        return true;
      },
      // The queue would send to a port nobody listens on.
      [&] { (void)queues->RemoveQueue(queue); });
  if (!added) return std::unexpected(added.error());
  base::Logf("已添加远程打印机「{}」→ {}「{}」（队列 {}，本机端口 {}）", localName, n.Host.Name, n.Printer.Name, queue,
             port);
  return localName;
}

Result<RemovedRemote> ConfigOps::RemoveRemote(const std::string& id) {
  if (!queues) return base::Fail("本机打印系统不可用");
  RemovedRemote out;
  auto removed = edit([&](rprint::Config& cfg) -> Result<bool> {
    rprint::Remote* r = findRemote(cfg, id);
    if (!r) return base::Fail(kNoRemote);
    out.Queue = r->QueueName();
    out.LocalName = r->LocalName;
    // CUPS did not answer: the record goes all the same, and the print
    // system's adapter keeps the note that the queue is still to remove.
    if (auto st = queues->RemoveQueue(out.Queue); !st) {
      if (!st.error().Is(rprint::kQueueNoAnswer)) return base::Fail(st.error().message());
      out.queueLater = st.error();
    }
    cfg.Remotes->erase(cfg.Remotes->begin() + (r - cfg.Remotes->data()));
    return true;
  });
  if (!removed) return std::unexpected(removed.error());
  if (out.queueLater) {
    base::Logf("已删除远程打印机「{}」；打印队列 {} 等打印系统恢复后再删（{}）", out.LocalName, out.Queue,
               out.queueLater->message());
  }
  return out;
}

Result<void> ConfigOps::Trust(const std::string& id, const std::string& was, const std::string& identity) {
  std::string name;
  auto trusted = edit([&](rprint::Config& cfg) -> Result<bool> {
    rprint::Remote* r = findRemote(cfg, id);
    if (!r) return base::Fail(kNoRemote);
    // The file changed meanwhile (another trust, or the remote was added
    // again): the user confirmed a change from what they saw.
    if (r->Identity != was) return base::Fail(kIdentityChangedAgain);
    r->Identity = identity;
    name = r->LocalName;
    return true;
  });
  if (!trusted) return std::unexpected(trusted.error());
  base::Logf("远程打印机「{}」: 用户信任了对方电脑的新身份 {}（原来是 {}）", name, tlsid::ShortIdentity(identity),
             tlsid::ShortIdentity(was));
  return base::Ok();
}

Result<void> ConfigOps::SetShare(const ShareChange& change) {
  auto set = edit([&](rprint::Config& cfg) -> Result<bool> {
    cfg.Share.Enabled = change.Enabled;
    cfg.Share.Port = change.Port;
    if (change.Key) cfg.Share.Key = *change.Key;
    cfg.Share.Printers = change.Printers;
    return true;
  });
  if (!set) return std::unexpected(set.error());
  return base::Ok();
}

Result<std::optional<std::vector<std::string>>> ConfigOps::AdoptAddrs(const rprint::Remote& r, const rprint::HostInfo& info,
                                                                      const std::vector<std::string>& addrs) {
  std::optional<std::vector<std::string>> old;
  auto adopted = edit([&](rprint::Config& cfg) -> Result<bool> {
    if (!cfg.Remotes) return false;
    for (auto& x : *cfg.Remotes) {
      // Every printer of this computer on that host moves with it.
      if (!sameHost(x, r) || !remote::NotTheHost(x, info).empty()) continue;
      if (remote::SameAddrSet(x.AddrList(), addrs)) continue;
      if (!old) old = x.AddrList();
      x.Addrs = addrs;
    }
    return old.has_value();
  });
  if (!adopted) return std::unexpected(adopted.error());
  return old;
}

}  // namespace runtime
