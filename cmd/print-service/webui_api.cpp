// The JSON endpoints: state, ping, scan, add, remove and test.
#include <boost/asio.hpp>
#include <fmt/format.h>

#include <chrono>
#include <set>

#include "cmd/print-service/cli.h"
#include "cmd/print-service/webui.h"
#include "cmd/print-service/webui_messages.h"
#include "internal/base/async.h"
#include "internal/base/fold.h"
#include "internal/base/ipaddr.h"
#include "internal/remote/client.h"
#include "internal/delivery/follow.h"
#include "internal/rprint/joblog.h"
#include "internal/tlsid/identity.h"

namespace webui {

using base::json::Reader;
using base::json::Value;
using rprint::Config;
using rprint::Remote;

namespace {

// Each handler turns one page request into calls on the services held in s_ and writes a JSON
// reply. Handlers that take a body decode it first and stop with kBadRequest if that fails. Work
// that reads the configuration or the print system runs as a job through base::RunBlocking; the
// job only returns a result, and the handler fills in the response once it has resumed. Ping and
// trust are linked through s_.identities: ping reports the identity a host showed, and state and
// trust ask for it later.
constexpr int kRecentJobs = 30;
// The limit is given to each address separately, so a remote with three silent addresses can keep
// one ping waiting for about 12 seconds.
constexpr std::chrono::seconds kPingLimit{4};


// An empty vector gives an empty array, unlike the addrs of a remote, which can be null.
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

// The decode overloads differ only in the type of `out`, so the struct a handler declares decides
// which fields are read. Handlers look only at success or failure; the detailed error from the
// Reader does not reach the page.
base::Result<void> decode(const Request& r, idRequest& out) {
  return readJSONValue(r, [&](const Value& v) {
    Reader rd(v, "request");
    rd.Field("id", out.id);
    return rd.Done();
  });
}
struct trustRequest {
  std::string id;
  std::string identity;  // the new identity the user confirmed; may be left out
};
base::Result<void> decode(const Request& r, trustRequest& out) {
  return readJSONValue(r, [&](const Value& v) {
    Reader rd(v, "request");
    rd.Field("id", out.id);
    rd.Field("identity", out.identity);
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
base::Result<void> decode(const Request& r, AddRequest& out) {
  return readJSONValue(r, [&](const Value& v) {
    Reader rd(v, "request");
    rd.Field("addr", out.addr);
    rd.Field("key", out.key);
    rd.Field("printer", out.printer);
    rd.Field("name", out.name);
    return rd.Done();
  });
}

// The page's view of one remote; the key stays in the service. The
// identity keys are there only for a remote that has an identity, so that
// the view of one without stays as it was. `shown`: the last contact found a
// host that did not prove the identity, and this is what it showed.
Value remoteView(const Remote& r, bool queueOK, const std::string& search,
                 const std::optional<std::string>& shown) {
  Value v = Value::object();
  v["id"] = r.ID;
  v["localName"] = r.LocalName;
  v["queue"] = r.QueueName();
  v["hostName"] = r.HostName;
  v["printer"] = r.Printer;
  v["addrs"] = base::json::StringList(r.Addrs);  // null when never set
  v["queueOK"] = queueOK;
  v["needKey"] = !r.Key.empty();
  v["search"] = search;  // "", "searching" or "notFound"
  if (!r.Identity.empty()) {
    v["identity"] = r.Identity;
    // `shown` has three cases: no value leaves both keys out, an empty string gives
    // identityChanged alone, and any other text gives both keys.
    if (shown) {
      v["identityChanged"] = true;
      if (!shown->empty()) v["newIdentity"] = *shown;  // what "信任新的身份" would store
    }
  }
  return v;
}

}  // namespace

// Loads the configuration file on each call, so a change saved by another action is seen at once.
// It blocks on the file, which is why the handlers call it inside a RunBlocking job. The result is
// a copy that outlives the loaded configuration. Callers can tell an unknown ID from a load
// failure only by the message.
base::Result<Remote> webUI::findRemote(const std::string& id) const {
  auto cfg = rprint::LoadConfig(cfgPath());
  if (!cfg) return std::unexpected(cfg.error());
  for (const auto& r : cfg->RemoteList()) {
    if (r.ID == id) return r;
  }
  return base::Fail(runtime::kNoRemote);
}

asio::awaitable<void> webUI::handleState(const Request&, Response& w) {
  auto self = shared_from_this();
  // The job holds `self` so that the object and its settings stay alive while the work runs
  // elsewhere.
  auto job = [self]() -> base::Result<Value> {
    const Settings& s = self->s_;
    auto cfg = rprint::LoadConfig(self->cfgPath());
    if (!cfg) return base::Fail("读设置失败: " + cfg.error().message());
    Value remotes = Value::array();
    const auto& list = cfg->RemoteList();
    // One question to the print system for every remote's queue; when it
    // can't answer, no queue counts as there.
    std::set<std::string> queues;
    // Without remotes the print system is not asked at all.
    if (!list.empty()) {
      if (auto names = s.printQueues->queues()) {
        for (const auto& n : *names) queues.insert(base::AsciiLower(n));
      }
    }
    for (const auto& r : list) {
      // Both sides are lowered, so a queue listed as viri_color still counts for a remote whose
      // queue is Viri_Color.
      bool queueOK = queues.count(base::AsciiLower(r.QueueName())) > 0;
      std::string search = s.following ? s.following->search(r) : "";
      std::optional<std::string> shown;
      if (!r.Identity.empty() && s.identities) shown = s.identities->identityShown(r);
      remotes.push_back(remoteView(r, queueOK, search, shown));
    }
    Value jobs = Value::array();
    // Both maps are fetched once before the loop, so the records of one reply are matched against
    // the same answers. Without remoteJobs they are empty, and the records go out without the
    // extra keys.
    const auto remote = s.remoteJobs ? s.remoteJobs->remoteJobs() : std::map<std::string, rprint::JobStatus>{};
    const auto again = s.remoteJobs ? s.remoteJobs->reprints() : std::map<std::string, delivery::KeptView>{};
    for (const auto& j : rprint::RecentJobs(self->jobsPath(), kRecentJobs)) {
      Value rec = rprint::JobJSON(j);
      // The last answer of the share host about a job it tells of, and
      // for one that failed there, whether it can be sent again.
      if (j.Dir == "out") {
        const std::string key = delivery::JobFollower::HistoryKey(j);
        if (auto it = remote.find(key); it != remote.end()) {
          rec["remote"] = rprint::ToJSON(it->second);
        }
        if (auto it = again.find(key); it != again.end()) {
          // A record carries either the flag or the token, not both: once a job was reprinted, the
          // page gets no token to ask for it again.
          if (it->second.Reprinted) {
            rec["reprinted"] = true;
          } else {
            rec["reprint"] = it->second.Token;
          }
        }
      }
      jobs.push_back(std::move(rec));
    }

    Value v = Value::object();
    v["version"] = cli::kVersion;
    v["machine"] = self->machine_;
    v["ztAddrs"] = stringArray(s.networks->ztAddrs());
    v["lanAddrs"] = stringArray(s.networks->lanAddrs());
    v["ztInstalled"] = s.networks->ztInstalled();
    v["remotes"] = std::move(remotes);
    v["jobs"] = std::move(jobs);
    v["download"] = kDownloadURL;
    v["waiting"] = waitingJSON(s.waiting ? s.waiting->waiting() : std::vector<rprint::WaitingJob>{});
    return v;
  };
  auto reply = co_await base::RunBlocking(std::move(job));
  if (!reply) {
    writeErr(w, reply.error().message());
  } else {
    writeJSON(w, *reply);
  }
}

// Asks the addresses one after another in their stored order and answers from the first that
// replies; later ones are not contacted. "online" means only that a host replied: a wrong key
// shows in "authorized", and a missing printer shows in "status".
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
  std::optional<std::string> changed;  // what a host that did not prove the identity showed
  for (const auto& addr : remote->AddrList()) {
    // The clock restarts for each address, so the latency leaves out the time lost on earlier
    // addresses that failed.
    auto start = std::chrono::steady_clock::now();
    auto asking = s_.hosts->fetchInfo(addr, remote->Port, remote->Key, remote->Identity,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(kPingLimit));
    auto reply = co_await std::move(asking);
    if (!reply) {
      // Another computer at the address: nothing was sent to it, and the
      // page learns that the identity changed.
      if (remote::IdentityChanged(reply.error()) && !changed) changed = remote::IdentityShown(reply.error());
      continue;
    }
    // A reply also settles the identity question: if an earlier address showed another identity,
    // `changed` is dropped and the contact is reported as a match.
    if (!remote->Identity.empty() && s_.identities) s_.identities->identity(*remote, true, "");
    const rprint::HostInfo* info = &reply->Info;
    auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Points into `reply`, so it must not be used beyond this pass of the loop. The search does
    // not stop at a hit, so of two names that differ only in case the later one is used.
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
    // When the printer is not in the list, the status is kNotShared and printerOnline is left out,
    // so the page can tell "not shared" from "shared but offline".
    v["status"] = match ? match->Status : std::string(kNotShared);
    if (match) v["printerOnline"] = match->Online;
    writeJSON(w, v);
    if (s_.following) s_.following->answered(*remote, addr, *info);
    co_return;
  }
  // Reached when no address replied, which includes a remote with no addresses. A host that showed
  // another identity counts as offline too, with identityChanged added.
  Value v = Value::object();
  v["online"] = false;
  if (changed) {
    v["identityChanged"] = true;
    if (s_.identities) s_.identities->identity(*remote, false, *changed);
  }
  writeJSON(w, v);
  if (s_.following) s_.following->lost(*remote);
}

// Stores the identity that the host at a remote's address showed in the
// last contact as the remote's new identity: the user checked it on the
// office computer's page and confirmed it. Unlike the other actions, a
// refusal has a 4xx status: there was nothing (or something else) to trust.
asio::awaitable<void> webUI::handleTrust(const Request& r, Response& w) {
  trustRequest req;
  if (!decode(r, req)) {
    writeErr(w, kBadRequest);
    // Set after writeErr so that this status is the one that stays on the response.
    w.result(http::status::bad_request);
    co_return;
  }
  auto self = shared_from_this();
  auto job = [self, req]() -> base::Result<std::string> {
    auto remote = self->findRemote(req.id);
    if (!remote) return std::unexpected(remote.error());
    // A remote that has no identity cannot gain one through this action; it only replaces an
    // existing one.
    if (remote->Identity.empty()) return base::Fail(kNoIdentity);
    auto shown = self->s_.identities ? self->s_.identities->identityShown(*remote) : std::nullopt;
    if (!shown || !tlsid::ValidIdentity(*shown)) return base::Fail(kNothingToTrust);
    // Guards against a change between display and click: if the user confirmed A but the last
    // contact showed B, nothing is stored. When the request leaves the identity out, the last one
    // shown is taken.
    if (!req.identity.empty() && req.identity != *shown) return base::Fail(runtime::kIdentityChangedAgain);
    // The old identity goes along with the new one, so Trust receives the value that the checks
    // above were made against.
    if (auto st = self->s_.changes->Trust(req.id, remote->Identity, *shown); !st) {
      return std::unexpected(st.error());
    }
    return *shown;
  };
  auto done = co_await base::RunBlocking(std::move(job));
  if (!done) {
    writeErr(w, done.error().message());
    // The error is recognised by its text, so findRemote must keep returning kNoRemote unchanged
    // for the 404. Every other failure of the job, a failed load of the configuration included,
    // becomes a 409.
    w.result(done.error().message() == runtime::kNoRemote ? http::status::not_found : http::status::conflict);
    co_return;
  }
  Value v = okReply();
  v["identity"] = *done;
  writeJSON(w, v);
}

asio::awaitable<void> webUI::handleScan(const Request& r, Response& w) {
  scanRequest req;
  if (!decode(r, req)) {
    writeErr(w, kBadRequest);
    co_return;
  }
  // The port comes from the settings, not from the page. The key is trimmed, so a pasted " k3y "
  // is tried as "k3y". A scan has no error result: finding nothing gives an empty "hosts" array.
  auto hosts = co_await s_.hosts->scan(s_.sharePort, std::string(base::TrimSpace(req.key)),
                                      base::ParseExtraAddrs(req.extra));
  Value list = Value::array();
  for (const auto& h : hosts) list.push_back(remote::ToJSON(h));
  Value v = Value::object();
  v["hosts"] = std::move(list);
  writeJSON(w, v);
}

asio::awaitable<void> webUI::handleAdd(const Request& r, Response& w) {
  AddRequest req;
  if (!decode(r, req)) {
    writeErr(w, kBadRequest);
    co_return;
  }
  auto adding = addPrinter(*s_.hosts, *s_.changes, s_.sharePort, std::move(req));
  auto added = co_await std::move(adding);
  if (!added) {
    writeErr(w, added.error().message());
    co_return;
  }
  Value v = okReply();
  // The name is the one addPrinter returns, not the one in the request.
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
  auto job = [self, id = req.id] { return self->s_.changes->RemoveRemote(id); };
  auto done = co_await base::RunBlocking(std::move(job));
  if (!done) {
    writeErr(w, done.error().message());
    co_return;
  }
  // RemoveRemote succeeded here but left the queue for later. The page gets an error text naming
  // the printer and its queue instead of a plain ok, so the user learns of it.
  if (done->queueLater) {
    writeErr(w, fmt::format(kRemovedQueueLater, done->LocalName, done->Queue));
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
    // The queue name comes from the stored remote, so a request can print only to the queue of a
    // configured remote, not to one it names itself.
    if (auto st = self->s_.printQueues->printTestPage(remote->QueueName(), self->machine_); !st) {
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
