// The remote-printer half of the runtime supervisor: polling the
// configuration file and keeping one forwarder per remote. (The share host
// half is runtime_share.cpp.)
#include "internal/runtime/runtime.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <future>

#include "internal/base/async.h"
#include "internal/base/file.h"
#include "internal/base/fold.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/runtime/cache.h"
#include "internal/runtime/config_ops.h"
#include "internal/delivery/forward.h"
#include "internal/remote/relocate.h"

namespace runtime {

namespace asio = boost::asio;

struct Runtime::StopEvent {
  explicit StopEvent(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // used on strand only
  std::atomic<bool> raised{false};
  std::promise<void> ended;
};

Runtime::~Runtime() {
  if (stop && !stop->raised) Stop();
}

namespace {

// The same remote but for what a running forwarder takes over as it is:
// its addresses (the share host moved) and its identity (the user trusted
// a new one). The driver and the time of the add don't concern a forwarder.
bool sameButAddrsAndIdentity(const rprint::Remote& a, const rprint::Remote& b) {
  return a.Port == b.Port && a.Key == b.Key && a.Printer == b.Printer && a.LocalPort == b.LocalPort &&
         a.LocalName == b.LocalName && a.HostName == b.HostName && a.Mode == b.Mode && a.Queue == b.Queue;
}

}  // namespace

void Runtime::Start() {
  stop = std::make_shared<StopEvent>(Executor);
  Changes = std::make_shared<ConfigOps>(CfgPath, Queues, this);
  if (!Relocate) Relocate = std::make_shared<remote::Relocator>();
  Relocate->Executor = Executor;
  Relocate->Adopt = [ops = Changes](const rprint::Remote& r, const rprint::HostInfo& info, const std::vector<std::string>& addrs) {
    return ops->AdoptAddrs(r, info, addrs);
  };
  Relocate->Moved = [this](const std::string& hostName) { hostMoved(hostName); };
  auto cache = cachedSpool::Wrap(Spool, kPrinterListTTL);
  Spool = cache;
  // Starts the first listing of the local printers; bounded by the cache.
  (void)cache->Printers();
  {
    std::lock_guard lk(mu);
    fwds.clear();
    fwdKeys.clear();
  }
  if (!FollowPath.empty()) {
    auto fs = FollowSettings;
    fs.Path = FollowPath;
    fs.Executor = Executor;
    fs.Reach = [this](const std::string& id) -> std::optional<delivery::FollowHost> {
      std::shared_ptr<delivery::Forwarder> f;
      {
        std::lock_guard lk(mu);
        auto it = fwds.find(id);
        if (it == fwds.end()) return std::nullopt;
        f = it->second;
      }
      return delivery::FollowHost{f->addrOrder(), f->R.Port, f->R.Key, f->Identity()};
    };
    if (!HeldDir.empty()) {
      auto ks = KeptSettings;
      ks.Dir = HeldDir;
      Kept = delivery::KeptCopies::Open(std::move(ks));
      fs.Ended = [k = Kept](const std::string& token, const std::string& end) { k->Ended(token, end); };
    }
    Follow = delivery::JobFollower::Open(std::move(fs));
    if (Kept) Kept->Reconcile([f = Follow](const std::string& token) { return f->Standing(token); });
  }
  reload(true);
  auto polling = poll();
  base::Spawn(stop->strand, std::move(polling), base::TaskEnd("读设置的任务出错", [ev = stop] { ev->ended.set_value(); }));
}

asio::awaitable<void> Runtime::poll() {
  auto ev = stop;
  while (!ev->raised) {
    ev->timer.expires_after(PollInterval);
    co_await ev->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ev->raised) co_return;
    // Reading the file and starting or stopping forwarders block.
    auto check = [this] { reload(false); };
    co_await base::RunBlocking(std::move(check));
    if (ev->raised) co_return;
  }
}

void Runtime::reload(bool force) {
  std::chrono::system_clock::time_point t{};
  if (auto m = base::ModTime(CfgPath)) t = *m;
  std::lock_guard apply(applyMu);
  if (!force && t == mtime) return;
  auto cfg = rprint::LoadConfig(CfgPath);
  if (!cfg) {
    base::Logf("读设置失败: {}", cfg.error().message());
    return;
  }
  applyNoLock(*cfg, t);
}

void Runtime::Applied(const rprint::Config& cfg) {
  if (!stop || stop->raised) return;
  // The file as the operation saved it: the poll finds this time and
  // leaves it alone.
  std::chrono::system_clock::time_point t{};
  if (auto m = base::ModTime(CfgPath)) t = *m;
  std::lock_guard apply(applyMu);
  if (stop->raised) return;
  applyNoLock(cfg, t);
}

void Runtime::applyNoLock(const rprint::Config& cfg, std::chrono::system_clock::time_point t) {
  mtime = t;
  applyShare(cfg.Share);
  std::lock_guard lk(mu);
  applyRemotesNoLock(cfg.RemoteList());
}

void Runtime::applyRemotesNoLock(const std::vector<rprint::Remote>& remotes) {
  std::map<std::string, rprint::Remote> want;
  for (const auto& r : remotes) want[r.ID] = r;

  // Every stop before any start: a remote whose settings changed gets its
  // port back at once.
  for (auto it = fwds.begin(); it != fwds.end();) {
    auto w = want.find(it->first);
    auto k = fwdKeys.find(it->first);
    if (w != want.end() && k != fwdKeys.end() && sameButAddrsAndIdentity(w->second, k->second)) {
      // New addresses: the same forwarder dials them from now on;
      // its port and its jobs in flight stay as they are.
      if (w->second.AddrList() != k->second.AddrList()) {
        it->second->SetAddrs(w->second.AddrList());
        k->second = w->second;
      }
      if (w->second.Identity != k->second.Identity) {
        // The held jobs go out now: the new identity is the user's word.
        it->second->SetIdentity(w->second.Identity);
        it->second->ReleaseNow();
        k->second = w->second;
      }
      ++it;
      continue;
    }
    it->second->Stop();
    retired.push_back(it->second);
    fwdKeys.erase(it->first);
    it = fwds.erase(it);
  }
  std::erase_if(retired, [](const std::shared_ptr<delivery::Forwarder>& f) { return f->Busy() == 0; });
  for (const auto& [id, r] : want) {
    if (fwds.count(id)) continue;
    auto f = std::make_shared<delivery::Forwarder>();
    f->R = r;
    f->Spool = CurrentJobs;
    f->Log = Log;
    f->From = Name;
    f->Options = JobOptions;
    f->Holder = Holder;
    f->HeldDir = HeldDir;
    f->Follow = Follow;
    f->Kept = Kept;
    f->Executor = Executor;
    if (ReplyWait.count() > 0) f->ReplyWait = ReplyWait;
    if (auto rel = Relocate) {
      // The relocator hears of the remote as its forwarder dials it now,
      // with the identity the user trusted since the forwarder started:
      // the search asks for that one, never the old one.
      std::weak_ptr<delivery::Forwarder> self = f;
      auto dialled = [self](const rprint::Remote& r) {
        rprint::Remote now = r;
        if (auto fw = self.lock()) now.Identity = fw->Identity();
        return now;
      };
      f->OnAnswer = [rel, dialled](const rprint::Remote& r, const std::string& addr) { rel->Answered(dialled(r), addr); };
      f->OnLost = [rel, dialled](const rprint::Remote& r) { rel->Lost(dialled(r)); };
    }
    if (auto st = f->Start(); !st) {
      base::Logf("远程打印机「{}」转发启动失败: {}", r.LocalName, st.error().message());
      continue;
    }
    fwds[id] = f;
    fwdKeys[id] = r;
    base::Logf("远程打印机「{}」→ {}「{}」已就绪（本机端口 {}）", r.LocalName, r.HostName, r.Printer,
               r.LocalPort);
  }
}

void Runtime::Stop() {
  if (!stop || stop->raised.exchange(true)) return;
  // No share host is applied or released from here on.
  if (Relocate) Relocate->Close();
  if (Follow) Follow->Close();
  auto ev = stop;
  asio::post(ev->strand, [ev] { ev->timer.cancel(); });
  // The polling task ends at its wake-up (after a running application).
  ev->ended.get_future().wait();
  {
    // Outside mu: the page's calls go on while the share host stops.
    std::lock_guard apply(applyMu);
    stopHost();
  }
  std::vector<std::shared_ptr<delivery::Forwarder>> all;
  {
    std::lock_guard lk(mu);
    for (auto& [id, f] : fwds) all.push_back(f);
    for (auto& f : retired) all.push_back(f);
    fwds.clear();
    fwdKeys.clear();
    retired.clear();
  }
  // Outside mu: the jobs finish on the executor while this thread waits.
  std::vector<base::TaskGroup*> jobs;
  for (auto& f : all) {
    f->Stop();
    if (auto* g = f->Jobs()) jobs.push_back(g);
  }
  // Part of the hand-back's time is kept for the jobs that must be reset.
  auto forceWait = std::min<std::chrono::milliseconds>(HandBackWait / 4, kForceWait);
  base::StopNotes notes;
  notes.cancelling = [](size_t left) {
    base::Logf("停止服务: {} 个作业没有按时完成，交回本机打印系统", left);
  };
  notes.forcing = [](size_t left) { base::Logf("停止服务: {} 个作业没有交回，断开连接，打印系统会重试", left); };
  notes.stillRunning = [](size_t left) { base::Logf("停止服务: {} 个作业仍未结束", left); };
  base::StopGroups(jobs, StopGrace, HandBackWait - forceWait, forceWait, notes);
}

void Runtime::hostMoved(const std::string& hostName) {
  if (!stop || stop->raised) return;
  for (const auto& [id, f] : Forwarders()) {
    if (base::EqualFold(f->R.HostName, hostName)) f->ReleaseNow();
  }
}

std::optional<std::string> Runtime::IdentityShown(const std::string& id) {
  std::shared_ptr<delivery::Forwarder> f;
  {
    std::lock_guard lk(mu);
    auto it = fwds.find(id);
    if (it == fwds.end()) return std::nullopt;
    f = it->second;
  }
  auto loss = f->IdentityLost();
  if (!loss.lost) return std::nullopt;
  return loss.shown;
}

void Runtime::NoteIdentity(const std::string& id, const std::string& tried, bool proved, const std::string& shown) {
  std::shared_ptr<delivery::Forwarder> f;
  {
    std::lock_guard lk(mu);
    auto it = fwds.find(id);
    if (it == fwds.end()) return;
    f = it->second;
  }
  f->NoteIdentity(tried, proved, shown);
}

std::vector<rprint::WaitingJob> Runtime::Waiting() {
  std::vector<rprint::WaitingJob> out;
  for (const auto& [id, f] : Forwarders()) {
    auto list = f->Waiting();
    out.insert(out.end(), list.begin(), list.end());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const rprint::WaitingJob& a, const rprint::WaitingJob& b) { return a.Since < b.Since; });
  return out;
}

asio::awaitable<Result<void>> Runtime::Release(int job) {
  for (const auto& [id, f] : Forwarders()) {
    if (f->Owns(job)) co_return co_await f->Release(job);
  }
  co_return base::Fail(rprint::kNoWaitingJob);
}

asio::awaitable<Result<void>> Runtime::Cancel(int job) {
  for (const auto& [id, f] : Forwarders()) {
    if (f->Owns(job)) co_return co_await f->Cancel(job);
  }
  co_return base::Fail(rprint::kNoWaitingJob);
}

std::map<std::string, delivery::KeptView> Runtime::Reprints() {
  return Kept ? Kept->Views() : std::map<std::string, delivery::KeptView>{};
}

asio::awaitable<Result<void>> Runtime::Reprint(std::string token) {
  auto c = Kept ? Kept->Find(token) : std::nullopt;
  if (!c) co_return base::Fail(delivery::kNoKeptCopy);
  // The remote's queue as it is now; a removed remote has none.
  std::shared_ptr<delivery::Forwarder> f;
  {
    std::lock_guard lk(mu);
    if (auto it = fwds.find(c->Remote); it != fwds.end()) f = it->second;
  }
  if (!f) co_return base::Fail(kNoRemote);
  if (!Holder) co_return base::Fail("没有可用的打印系统");
  auto send = [k = Kept, h = Holder, token, queue = f->R.QueueName()] { return k->Reprint(token, queue, *h); };
  auto id = co_await base::RunBlocking(std::move(send));
  if (!id) co_return std::unexpected(id.error());
  co_return base::Ok();
}

int Runtime::Busy() {
  std::lock_guard lk(mu);
  int jobs = 0;
  for (const auto& [id, f] : fwds) jobs += f->Busy();
  for (const auto& f : retired) jobs += f->Busy();
  return jobs;
}

std::map<std::string, std::shared_ptr<delivery::Forwarder>> Runtime::Forwarders() {
  std::lock_guard lk(mu);
  return fwds;
}

}  // namespace runtime
