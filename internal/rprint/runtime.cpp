// The remote-printer half of the runtime supervisor: polling the
// configuration file and keeping one forwarder per remote. (The share host
// half is runtime_share.cpp.)
#include "internal/rprint/runtime.h"

#include <boost/asio.hpp>

#include <future>

#include "internal/base/async.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/rprint/cache.h"
#include "internal/rprint/forward.h"

namespace rprint {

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

bool sameRemote(const Remote& a, const Remote& b) {
  return a.Port == b.Port && a.Key == b.Key && a.Printer == b.Printer && a.LocalPort == b.LocalPort &&
         a.LocalName == b.LocalName && a.HostName == b.HostName && a.Mode == b.Mode &&
         a.Queue == b.Queue && a.AddrList() == b.AddrList();
}

}  // namespace

void Runtime::Start() {
  stop = std::make_shared<StopEvent>(Executor);
  auto cache = cachedSpool::Wrap(Spool, kPrinterListTTL);
  Spool = cache;
  // Starts the first listing of the local printers; bounded by the cache.
  (void)cache->Printers();
  {
    std::lock_guard lk(mu);
    fwds.clear();
    fwdKeys.clear();
  }
  reload(true);
  asio::co_spawn(stop->strand, poll(), [ev = stop](std::exception_ptr) { ev->ended.set_value(); });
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
  std::lock_guard lk(mu);
  if (!force && t == mtime) return;
  auto cfg = LoadConfig(CfgPath);
  if (!cfg) {
    base::Logf("读设置失败: {}", cfg.error().message());
    return;
  }
  mtime = t;
  applyShare(cfg->Share);
  applyRemotes(cfg->RemoteList());
}

void Runtime::applyRemotes(const std::vector<Remote>& remotes) {
  std::map<std::string, Remote> want;
  for (const auto& r : remotes) want[r.ID] = r;

  // Every stop before any start: a remote whose settings changed gets its
  // port back at once.
  for (auto it = fwds.begin(); it != fwds.end();) {
    auto w = want.find(it->first);
    auto k = fwdKeys.find(it->first);
    if (w != want.end() && k != fwdKeys.end() && sameRemote(w->second, k->second)) {
      ++it;
      continue;
    }
    it->second->Stop();
    fwdKeys.erase(it->first);
    it = fwds.erase(it);
  }
  for (const auto& [id, r] : want) {
    if (fwds.count(id)) continue;
    auto f = std::make_shared<Forwarder>();
    f->R = r;
    f->Spool = Spool;
    f->Log = Log;
    f->From = Name;
    f->Options = JobOptions;
    f->Holder = Holder;
    f->HeldDir = HeldDir;
    f->Executor = Executor;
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
  auto ev = stop;
  asio::post(ev->strand, [ev] { ev->timer.cancel(); });
  // The polling task ends at its wake-up (after a running application).
  ev->ended.get_future().wait();
  std::lock_guard lk(mu);
  stopHostNoLock();
  for (auto& [id, f] : fwds) f->Stop();
  fwds.clear();
}

int Runtime::Busy() {
  std::lock_guard lk(mu);
  return static_cast<int>(fwds.size());
}

std::map<std::string, std::shared_ptr<Forwarder>> Runtime::Forwarders() {
  std::lock_guard lk(mu);
  return fwds;
}

}  // namespace rprint
