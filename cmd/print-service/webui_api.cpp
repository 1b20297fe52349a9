// The JSON endpoints: state, ping, scan, add, remove and test.
#include <boost/asio.hpp>

#include <chrono>

#include "cmd/print-service/cli.h"
#include "cmd/print-service/webui.h"
#include "cmd/print-service/webui_addr.h"
#include "internal/base/async.h"
#include "internal/base/fold.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/rprint/client.h"
#include "internal/rprint/spool.h"

namespace webui {

using base::json::Reader;
using base::json::Value;
using rprint::Config;
using rprint::Remote;

namespace {

constexpr int kRecentJobs = 30;
constexpr std::chrono::seconds kPingLimit{4};
constexpr std::chrono::seconds kAddInfoLimit{8};
constexpr std::chrono::seconds kAddCapsLimit{15};
constexpr const char* kNewRemoteMode = "pdf";
constexpr const char* kLocationPrefix = "Dazozazu · ";

constexpr const char* kBadRequest = "请求不对";
constexpr const char* kNoRemote = "找不到这台远程打印机，请刷新页面";
constexpr const char* kNotShared = "对方没有共享这台打印机了";
constexpr const char* kTooMany = "远程打印机太多了，请先删掉不用的";
constexpr const char* kOldHost =
    "对方电脑上的 Dazozazu 版本太旧，不支持 Mac 打印。请在对方电脑上安装最新的安装版后再添加。";

Value stringArray(const std::vector<std::string>& items) {
  Value a = Value::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

Value okReply() {
  Value v = Value::object();
  v["ok"] = true;
  return v;
}

// The request bodies.
struct idRequest {
  std::string id;
};
struct scanRequest {
  std::string key;
  std::string extra;
};
struct addRequest {
  std::string addr;
  std::string key;
  std::string printer;
  std::string name;
};

base::Result<void> decode(const Request& r, idRequest& out) {
  return readJSONValue(r, [&](const Value& v) {
    Reader rd(v, "request");
    rd.Field("id", out.id);
    return rd.Done();
  });
}
base::Result<void> decode(const Request& r, scanRequest& out) {
  return readJSONValue(r, [&](const Value& v) {
    Reader rd(v, "request");
    rd.Field("key", out.key);
    rd.Field("extra", out.extra);
    return rd.Done();
  });
}
base::Result<void> decode(const Request& r, addRequest& out) {
  return readJSONValue(r, [&](const Value& v) {
    Reader rd(v, "request");
    rd.Field("addr", out.addr);
    rd.Field("key", out.key);
    rd.Field("printer", out.printer);
    rd.Field("name", out.name);
    return rd.Done();
  });
}

// The page's view of one remote; the key stays in the service.
Value remoteView(const Remote& r, bool queueOK) {
  Value v = Value::object();
  v["id"] = r.ID;
  v["localName"] = r.LocalName;
  v["queue"] = r.QueueName();
  v["hostName"] = r.HostName;
  v["printer"] = r.Printer;
  v["addrs"] = base::json::StringList(r.Addrs);  // null when never set
  v["queueOK"] = queueOK;
  v["needKey"] = !r.Key.empty();
  return v;
}

Value foundJSON(const FoundHost& h) {
  Value v = Value::object();
  v["addr"] = h.Addr;
  v["info"] = rprint::ToJSON(h.Info);
  return v;
}

}  // namespace

base::Result<Remote> webUI::findRemote(const std::string& id) const {
  auto cfg = rprint::LoadConfig(cfgPath());
  if (!cfg) return std::unexpected(cfg.error());
  for (const auto& r : cfg->RemoteList()) {
    if (r.ID == id) return r;
  }
  return base::Fail(kNoRemote);
}

asio::awaitable<void> webUI::handleState(const Request&, Response& w) {
  auto self = shared_from_this();
  auto job = [self]() -> base::Result<Value> {
    const Ops& ops = self->s_.ops;
    auto cfg = rprint::LoadConfig(self->cfgPath());
    if (!cfg) return base::Fail("读设置失败: " + cfg.error().message());
    Value remotes = Value::array();
    for (const auto& r : cfg->RemoteList()) remotes.push_back(remoteView(r, ops.queueExists(r.QueueName())));
    Value jobs = Value::array();
    for (const auto& j : rprint::RecentJobs(self->jobsPath(), kRecentJobs)) jobs.push_back(rprint::JobJSON(j));

    Value v = Value::object();
    v["version"] = cli::kVersion;
    v["machine"] = self->machine_;
    v["ztAddrs"] = stringArray(ops.ztAddrs());
    v["lanAddrs"] = stringArray(ops.lanAddrs());
    v["ztInstalled"] = ops.ztInstalled();
    v["remotes"] = std::move(remotes);
    v["jobs"] = std::move(jobs);
    v["download"] = kDownloadURL;
    v["waiting"] = waitingJSON(ops.waiting());
    return v;
  };
  auto reply = co_await base::RunBlocking(std::move(job));
  if (!reply) {
    writeErr(w, reply.error().message());
  } else {
    writeJSON(w, *reply);
  }
}

asio::awaitable<void> webUI::handlePing(const Request& r, Response& w) {
  idRequest req;
  if (!decode(r, req)) {
    writeErr(w, kBadRequest);
    co_return;
  }
  auto self = shared_from_this();
  auto job = [self, id = req.id] { return self->findRemote(id); };
  auto remote = co_await base::RunBlocking(std::move(job));
  if (!remote) {
    writeErr(w, remote.error().message());
    co_return;
  }
  for (const auto& addr : remote->AddrList()) {
    auto start = std::chrono::steady_clock::now();
    auto info = co_await s_.ops.fetchInfo(addr, remote->Port, remote->Key,
                                          std::chrono::duration_cast<std::chrono::milliseconds>(kPingLimit));
    if (!info) continue;
    auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const rprint::PrinterInfo* match = nullptr;
    if (info->Printers) {
      for (const auto& p : *info->Printers) {
        if (base::EqualFold(p.Name, remote->Printer)) match = &p;
      }
    }
    Value v = Value::object();
    v["online"] = true;
    v["via"] = addr;
    v["latency"] = static_cast<int64_t>(latency.count());
    v["authorized"] = info->Authorized;
    v["pdf"] = info->PDF;
    v["status"] = match ? match->Status : std::string(kNotShared);
    if (match) v["printerOnline"] = match->Online;
    writeJSON(w, v);
    co_return;
  }
  Value v = Value::object();
  v["online"] = false;
  writeJSON(w, v);
}

asio::awaitable<void> webUI::handleScan(const Request& r, Response& w) {
  scanRequest req;
  if (!decode(r, req)) {
    writeErr(w, kBadRequest);
    co_return;
  }
  auto hosts = co_await s_.ops.scan(s_.sharePort, std::string(base::TrimSpace(req.key)),
                                    parseExtraAddrs(req.extra));
  Value list = Value::array();
  for (const auto& h : hosts) list.push_back(foundJSON(h));
  Value v = Value::object();
  v["hosts"] = std::move(list);
  writeJSON(w, v);
}

asio::awaitable<void> webUI::handleAdd(const Request& r, Response& w) {
  addRequest req;
  if (!decode(r, req) || !isIPLiteral(req.addr) || req.printer.empty()) {
    writeErr(w, kBadRequest);
    co_return;
  }
  std::string key(base::TrimSpace(req.key));
  if (auto st = rprint::checkKey(key); !st) {
    writeErr(w, st.error().message());
    co_return;
  }

  auto info = co_await s_.ops.fetchInfo(req.addr, s_.sharePort, key,
                                        std::chrono::duration_cast<std::chrono::milliseconds>(kAddInfoLimit));
  if (!info) {
    writeErr(w, "连不上对方电脑：" + info.error().message());
    co_return;
  }
  if (!info->Authorized) {
    writeErr(w, "访问口令不对");
    co_return;
  }
  if (!info->PDF) {
    writeErr(w, kOldHost);
    co_return;
  }
  std::optional<rprint::PrinterInfo> found;
  if (info->Printers) {
    for (const auto& p : *info->Printers) {
      if (p.Name == req.printer) found = p;
    }
  }
  if (!found) {
    writeErr(w, "对方没有共享打印机「" + req.printer + "」");
    co_return;
  }
  std::optional<rprint::PrinterCaps> caps;
  auto fetched = co_await s_.ops.fetchCaps(req.addr, s_.sharePort, key, req.printer,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(kAddCapsLimit));
  if (fetched) {
    caps = std::move(*fetched);
  } else {
    base::Logf("读打印机能力失败（用常见选项）: {}", fetched.error().message());
  }

  // From here on the configuration is read, changed and saved under mu; the
  // whole step runs on the blocking pool so that no lock is held across an
  // await.
  auto self = shared_from_this();
  auto job = [self, req, key, host = *info, printer = *found,
                                           caps]() -> base::Result<std::string> {
    const Ops& ops = self->s_.ops;
    std::lock_guard lock(self->mu);
    std::string path = self->cfgPath();
    auto cfg = rprint::LoadConfig(path);
    if (!cfg) return base::Fail("读设置失败: " + cfg.error().message());
    for (const auto& r : cfg->RemoteList()) {
      if (r.HostName == host.Name && r.Printer == req.printer) {
        return base::Fail("这台打印机已经添加过了（本机名字「" + r.LocalName + "」）");
      }
    }
    auto port = cfg->FreeLocalPort();
    if (!port) return base::Fail(kTooMany);

    const Config& current = *cfg;
    std::string queue = ops.queueName(req.printer, [&](const std::string& candidate) {
      for (const auto& r : current.RemoteList()) {
        if (r.Queue == candidate) return true;
      }
      return ops.queueExists(candidate);
    });
    std::string localName(base::TrimSpace(req.name));
    if (localName.empty()) localName = req.printer;

    std::vector<std::string> addrs{req.addr};
    if (host.Addrs) {
      for (const auto& a : *host.Addrs) {
        if (a != req.addr) addrs.push_back(a);
      }
    }
    std::string ppd = ops.buildPPD(req.printer, caps);
    if (auto st = ops.addQueue(queue, localName, kLocationPrefix + host.Name, *port, ppd); !st) {
      return base::Fail(st.error().message());
    }

    Remote rec;
    rec.ID = rprint::NewID();
    rec.HostName = host.Name;
    rec.Addrs = std::move(addrs);
    rec.Port = self->s_.sharePort;
    rec.Key = key;
    rec.Printer = req.printer;
    rec.Driver = printer.Driver;
    rec.LocalName = localName;
    rec.LocalPort = *port;
    rec.AddedAt = base::NowLocal(base::kAddedAtFormat);
    rec.Mode = kNewRemoteMode;
    rec.Queue = queue;
    Config next = std::move(*cfg);
    if (!next.Remotes) next.Remotes.emplace();
    next.Remotes->push_back(std::move(rec));
    if (auto st = rprint::SaveConfig(path, next); !st) {
      (void)ops.removeQueue(queue);
      return base::Fail("保存设置失败: " + st.error().message());
    }
    base::Logf("已添加远程打印机「{}」→ {}「{}」（队列 {}，本机端口 {}）", localName, host.Name, req.printer,
               queue, *port);
    return localName;
  };
  auto added = co_await base::RunBlocking(std::move(job));
  if (!added) {
    writeErr(w, added.error().message());
    co_return;
  }
  Value v = okReply();
  v["name"] = *added;
  writeJSON(w, v);
}

asio::awaitable<void> webUI::handleRemove(const Request& r, Response& w) {
  idRequest req;
  if (!decode(r, req)) {
    writeErr(w, kBadRequest);
    co_return;
  }
  auto self = shared_from_this();
  auto job = [self, id = req.id]() -> base::Result<void> {
    std::lock_guard lock(self->mu);
    std::string path = self->cfgPath();
    auto cfg = rprint::LoadConfig(path);
    if (!cfg) return base::Fail("读设置失败: " + cfg.error().message());
    if (!cfg->Remotes) return base::Fail(kNoRemote);
    auto& list = *cfg->Remotes;
    auto it = std::find_if(list.begin(), list.end(), [&](const Remote& x) { return x.ID == id; });
    if (it == list.end()) return base::Fail(kNoRemote);
    if (auto st = self->s_.ops.removeQueue(it->QueueName()); !st) return base::Fail(st.error().message());
    list.erase(it);
    if (auto st = rprint::SaveConfig(path, *cfg); !st) return base::Fail("保存设置失败: " + st.error().message());
    return base::Ok();
  };
  auto done = co_await base::RunBlocking(std::move(job));
  if (!done) {
    writeErr(w, done.error().message());
    co_return;
  }
  writeJSON(w, okReply());
}

asio::awaitable<void> webUI::handleTest(const Request& r, Response& w) {
  idRequest req;
  if (!decode(r, req)) {
    writeErr(w, kBadRequest);
    co_return;
  }
  auto self = shared_from_this();
  auto job = [self, id = req.id]() -> base::Result<void> {
    auto remote = self->findRemote(id);
    if (!remote) return std::unexpected(remote.error());
    if (auto st = self->s_.ops.printTestPage(remote->QueueName(), self->machine_); !st) {
      return base::Fail(st.error().message());
    }
    return base::Ok();
  };
  auto done = co_await base::RunBlocking(std::move(job));
  if (!done) {
    writeErr(w, done.error().message());
    co_return;
  }
  writeJSON(w, okReply());
}

}  // namespace webui
