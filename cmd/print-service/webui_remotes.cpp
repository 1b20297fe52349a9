#include "cmd/print-service/webui_remotes.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cmd/print-service/webui_messages.h"
#include "internal/base/async.h"
#include "internal/base/fold.h"
#include "internal/base/ipaddr.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/macprint/cups.h"
#include "internal/remote/client.h"
#include "internal/remote/relocate.h"

namespace webui {

namespace asio = boost::asio;
using rprint::Config;
using rprint::Remote;

namespace {

constexpr std::chrono::seconds kAddInfoLimit{8};
constexpr std::chrono::seconds kAddCapsLimit{15};
constexpr const char* kNewRemoteMode = "pdf";
constexpr const char* kLocationPrefix = "Dazozazu · ";

}  // namespace

RemoteEditor::RemoteEditor(Ops& ops, std::string cfgPath, int sharePort, std::mutex& cfgMu)
    : ops_(ops), cfgPath_(std::move(cfgPath)), sharePort_(sharePort), mu(cfgMu) {}

asio::awaitable<base::Result<std::string>> RemoteEditor::Add(AddRequest req) {
  if (!base::IsIPLiteral(req.addr) || req.printer.empty()) co_return base::Fail(kBadRequest);
  const std::string key(base::TrimSpace(req.key));
  if (auto st = rprint::checkKey(key); !st) co_return base::Fail(st.error().message());

  // Whether the new remote is pinned, and to which identity, is decided by
  // FetchInfoToPin alone: the identity its TLS handshake showed.
  Ops& ops = ops_;
  rprint::InfoReplyFunc ask = [&ops](std::string addr, int port, std::string key, std::string pin,
                                     std::chrono::milliseconds limit) {
    return ops.fetchInfo(std::move(addr), port, std::move(key), std::move(pin), limit);
  };
  auto asking = rprint::FetchInfoToPin(req.addr, sharePort_, key,
                                       std::chrono::duration_cast<std::chrono::milliseconds>(kAddInfoLimit), ask);
  auto reply = co_await std::move(asking);
  if (!reply) co_return base::Fail("连不上对方电脑：" + reply.error().message());
  const std::string identity = reply->Shown;
  const rprint::HostInfo* info = &reply->Info;
  if (!info->Authorized) co_return base::Fail("访问口令不对");
  if (!info->PDF) co_return base::Fail(kOldHost);
  std::optional<rprint::PrinterInfo> found;
  if (info->Printers) {
    for (const auto& p : *info->Printers) {
      if (p.Name == req.printer) found = p;
    }
  }
  if (!found) co_return base::Fail("对方没有共享打印机「" + req.printer + "」");
  std::optional<rprint::PrinterCaps> caps;
  auto fetched = co_await ops_.fetchCaps(req.addr, sharePort_, key, identity, req.printer,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(kAddCapsLimit));
  if (fetched) {
    caps = std::move(*fetched);
  } else {
    base::Logf("读打印机能力失败（用常见选项）: {}", fetched.error().message());
  }

  // The rest blocks (the print system, the file) and holds the lock: it
  // runs on the blocking pool, so that no lock is held across an await.
  auto commit = [this, &req, &key, &identity, info, &found, &caps] {
    std::lock_guard lock(mu);
    return commitNoLock(req, key, identity, *info, *found, caps);
  };
  co_return co_await base::RunBlocking(std::move(commit));
}

// The supervisor (rprint::Runtime) polls the configuration file and starts
// a forwarder on a remote's local port at the first poll that finds its
// record. So the queue, which sends its jobs to that port, is created
// before the record is saved, and removed again when the save fails: a
// record is never saved without its queue, and a queue is never left
// behind without the record that gives it a forwarder. The lock keeps a
// concurrent add or remove from saving over this one between the read and
// the save, and from picking the same port or queue name.
base::Result<std::string> RemoteEditor::commitNoLock(const AddRequest& req, const std::string& key,
                                                     const std::string& identity, const rprint::HostInfo& host,
                                                     const rprint::PrinterInfo& printer,
                                                     const std::optional<rprint::PrinterCaps>& caps) {
  auto cfg = rprint::LoadConfig(cfgPath_);
  if (!cfg) return base::Fail("读设置失败: " + cfg.error().message());
  for (const auto& r : cfg->RemoteList()) {
    if (r.HostName == host.Name && r.Printer == req.printer) {
      return base::Fail("这台打印机已经添加过了（本机名字「" + r.LocalName + "」）");
    }
  }
  auto port = cfg->FreeLocalPort();
  if (!port) return base::Fail(kTooMany);

  const Config& current = *cfg;
  std::string queue = ops_.queueName(req.printer, [&](const std::string& candidate) {
    for (const auto& r : current.RemoteList()) {
      if (r.Queue == candidate) return true;
    }
    return ops_.queueExists(candidate);
  });
  std::string localName(base::TrimSpace(req.name));
  if (localName.empty()) localName = req.printer;

  // The address the user chose, then the host's own (private IPv4 only,
  // as the ones learned later): the key goes to every address stored.
  std::vector<std::string> addrs = rprint::LearnedAddrs(req.addr, host.Addrs);
  std::string ppd = ops_.buildPPD(req.printer, caps);
  if (auto st = ops_.addQueue(queue, localName, kLocationPrefix + host.Name, *port, ppd); !st) {
    return base::Fail(st.error().message());
  }

  Remote rec;
  rec.ID = rprint::NewID();
  rec.HostName = host.Name;
  rec.Addrs = std::move(addrs);
  rec.Port = sharePort_;
  rec.Key = key;
  rec.Printer = req.printer;
  rec.Driver = printer.Driver;
  rec.LocalName = localName;
  rec.LocalPort = *port;
  rec.AddedAt = base::NowLocal(base::kAddedAtFormat);
  rec.Mode = kNewRemoteMode;
  rec.Queue = queue;
  rec.Identity = identity;
  Config next = std::move(*cfg);
  if (!next.Remotes) next.Remotes.emplace();
  next.Remotes->push_back(std::move(rec));
  if (auto st = rprint::SaveConfig(cfgPath_, next); !st) {
    // Roll back: the queue would send to a port nobody listens on.
    (void)ops_.removeQueue(queue);
    return base::Fail("保存设置失败: " + st.error().message());
  }
  base::Logf("已添加远程打印机「{}」→ {}「{}」（队列 {}，本机端口 {}）", localName, host.Name, req.printer, queue,
             *port);
  return localName;
}

base::Result<void> RemoteEditor::Remove(const std::string& id) {
  std::lock_guard lock(mu);
  auto cfg = rprint::LoadConfig(cfgPath_);
  if (!cfg) return base::Fail("读设置失败: " + cfg.error().message());
  if (!cfg->Remotes) return base::Fail(kNoRemote);
  auto& list = *cfg->Remotes;
  auto it = std::find_if(list.begin(), list.end(), [&](const Remote& x) { return x.ID == id; });
  if (it == list.end()) return base::Fail(kNoRemote);
  const std::string queue = it->QueueName();
  const std::string localName = it->LocalName;
  // CUPS did not answer: the record goes all the same (its forwarder
  // stops), and the queue's description file stays as the note that the
  // service removes the queue once CUPS answers again.
  std::optional<base::Error> later;
  if (auto st = ops_.removeQueue(queue); !st) {
    if (!macprint::CupsNoAnswer(st.error())) return base::Fail(st.error().message());
    later = st.error();
  }
  list.erase(it);
  if (auto st = rprint::SaveConfig(cfgPath_, *cfg); !st) return base::Fail("保存设置失败: " + st.error().message());
  if (later) {
    base::Logf("已删除远程打印机「{}」；打印队列 {} 等打印系统恢复后再删（{}）", localName, queue, later->message());
    return base::Fail(fmt::format(kRemovedQueueLater, localName, queue));
  }
  return base::Ok();
}

}  // namespace webui
