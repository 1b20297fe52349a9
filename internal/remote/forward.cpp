#include "internal/remote/forward.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/async.h"
#include "internal/base/log.h"
#include "internal/base/server.h"
#include "internal/base/task.h"
#include "internal/remote/client.h"
#include "internal/remote/local_job.h"
#include "internal/remote/send.h"
#include "internal/tlsid/identity.h"

namespace rprint {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;

void abort(tcp::socket& conn) {
  error_code ec;
  conn.set_option(asio::socket_base::linger(true, 0), ec);
  conn.close(ec);
}

// Stop ends the prober; a forwarder dropped without it leaves a prober
// that can no longer dial (it holds the forwarder weakly).
Forwarder::~Forwarder() = default;

namespace {

constexpr const char* kCancelledLocally = "作业已在本机打印系统中取消";
constexpr const char* kRestartedLocally = "本机打印系统重启了，作业由它重新发来";
// How often a job asks the print system again while it does not answer.
constexpr std::chrono::milliseconds kAskCupsStep{500};

// A stop of the service reaches a running job (on the job's strand): the
// share host's connection is cut and the job hands itself back (see
// handBack). The print system's connection is not cut here: the print
// system may have written the whole job already (it sits unread in the
// socket's buffers), and a reset after its last write is no failure to it;
// it would count the job as printed.
void stopJob(jobCtl& c) {
  c.stopping = true;
  error_code ec;
  if (c.info && c.info->conn) {
    c.info->conn->cancel(ec);
    c.info->conn->close(ec);
  }
  // A connection that brought no byte yet carries no job: it is not waited for.
  if (c.local && !c.started) c.local->cancel(ec);
}

// A job that did not end in the time a stop gives it (the print system is
// still sending a long job): both connections are reset, so that the
// print system keeps the job.
void forceJob(jobCtl& c, tcp::socket& local) {
  stopJob(c);
  abort(local);
}

// A connection that came in while the forwarder went away.
asio::awaitable<void> refuseJob(std::shared_ptr<beast::tcp_stream> conn) {
  abort(conn->socket());
  co_return;
}

}  // namespace

// ---- start and stop ---------------------------------------------------------

Result<void> Forwarder::Start() {
  if (!Executor) return base::Fail("转发没有可用的执行器");
  // A port beyond 16 bits would wrap to another one; a key with a line break
  // could never be sent.
  if (R.LocalPort < 0 || R.LocalPort > 65535) return base::Fail(fmt::format("本机端口 {} 超出范围", R.LocalPort));
  if (auto st = checkKey(R.Key); !st) return st;
  // Loopback only. The address is reused, so that the port a replaced
  // forwarder just closed can be listened on again at once.
  tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(R.LocalPort));
  auto ln = base::Listen(Executor, ep);
  if (!ln) {
    return std::unexpected(base::Error::Wrap(fmt::format("本机端口 {} 被占用", R.LocalPort),
                                             base::Error(ln.error().ec.message(), ln.error().ec.value())));
  }
  base::ServerOptions opts;
  opts.what = fmt::format("远程打印「{}」", R.LocalName);
  std::weak_ptr<Forwarder> weak = weak_from_this();
  base::ConnectionFactory connect = [weak](std::shared_ptr<beast::tcp_stream> conn) {
    auto ctl = std::make_shared<jobCtl>();
    base::Connection c;
    c.cancel = [ctl] { stopJob(*ctl); };
    c.force = [ctl, conn] { forceJob(*ctl, conn->socket()); };
    auto self = weak.lock();
    c.task = self ? self->handle(conn, ctl) : refuseJob(conn);
    return c;
  };
  srv = std::make_shared<base::Server>(Executor, std::move(*ln), std::move(opts), std::move(connect));
  port = srv->Port();
  if (!HeldDir.empty()) {
    HeldJobs::Settings hs;
    hs.R = R;
    hs.Dir = HeldDir;
    hs.Holder = Holder;
    hs.Executor = Executor;
    hs.ProbeInterval = ProbeInterval;
    hs.BackoffStart = BackoffStart;
    hs.BackoffMax = BackoffMax;
    // The prober dials as the jobs do, and hangs up at once.
    hs.Reach = [weak]() -> asio::awaitable<bool> {
      auto self = weak.lock();
      if (!self) co_return false;
      auto d = co_await self->dialHost();
      if (!d) co_return false;
      closeNormally(d->conn.socket());
      co_return true;
    };
    hs.Dedupes = [weak]() -> asio::awaitable<std::optional<bool>> {
      auto self = weak.lock();
      if (!self) co_return std::nullopt;
      for (const auto& a : self->addrOrder()) {
        auto fetching = FetchDedupe(a, self->R.Port, self->R.Key, self->Identity(), self->DialTimeout);
        auto d = co_await std::move(fetching);
        if (d) co_return *d;
      }
      co_return std::nullopt;
    };
    held = HeldJobs::Open(std::move(hs));
  }
  srv->Start();
  if (held) held->Start();
  return base::Ok();
}

void Forwarder::Stop() {
  if (srv) srv->CloseListener();
  if (held) held->Close();
}

base::TaskGroup* Forwarder::Jobs() { return srv ? &srv->Tasks() : nullptr; }

int Forwarder::Busy() const { return srv ? static_cast<int>(srv->Tasks().Size()) : 0; }

void Forwarder::HandBackNow() {
  if (srv) srv->Tasks().Cancel();
}

// ---- the held jobs ----------------------------------------------------------

void Forwarder::ReleaseNow() {
  if (held) held->ReleaseNow();
}

std::vector<WaitingJob> Forwarder::Waiting() { return held ? held->Waiting() : std::vector<WaitingJob>{}; }

bool Forwarder::Owns(int job) { return held && held->Owns(job); }

asio::awaitable<Result<void>> Forwarder::Release(int job) {
  if (!held) co_return base::Fail(kNoWaitingJob);
  co_return co_await held->Release(job);
}

asio::awaitable<Result<void>> Forwarder::Cancel(int job) {
  if (!held) co_return base::Fail(kNoWaitingJob);
  co_return co_await held->Cancel(job);
}

// ---- dialling ---------------------------------------------------------------

std::vector<std::string> Forwarder::addrsNoLock() const { return addrs ? *addrs : R.AddrList(); }

std::vector<std::string> Forwarder::Addrs() {
  std::lock_guard lk(mu);
  return addrsNoLock();
}

void Forwarder::SetAddrs(std::vector<std::string> list) {
  std::lock_guard lk(mu);
  // A last good address that is no longer stored is not dialled first.
  if (std::find(list.begin(), list.end(), lastGood) == list.end()) lastGood.clear();
  addrs = std::move(list);
}

std::string Forwarder::pinNoLock() const { return pin ? *pin : R.Identity; }

std::string Forwarder::Identity() {
  std::lock_guard lk(mu);
  return pinNoLock();
}

void Forwarder::SetIdentity(std::string identity) {
  std::lock_guard lk(mu);
  pin = std::move(identity);
  loss = {};
}

Forwarder::identityLoss Forwarder::IdentityLost() {
  std::lock_guard lk(mu);
  return loss;
}

void Forwarder::NoteIdentity(const std::string& tried, bool proved, std::string shown) {
  std::lock_guard lk(mu);
  if (tried != pinNoLock()) return;
  if (proved) {
    loss = {};
  } else {
    loss = {true, std::move(shown)};
  }
}

std::vector<std::string> Forwarder::addrOrder() {
  std::string good, bad;
  std::vector<std::string> list;
  {
    std::lock_guard lk(mu);
    good = lastGood;
    bad = notHost;
    list = addrsNoLock();
  }
  std::vector<std::string> out;
  if (!good.empty() && good != bad) out.push_back(good);
  for (const auto& a : list) {
    if (a != good && a != bad) out.push_back(a);
  }
  for (const auto& a : list) {
    if (a == bad) {
      out.push_back(a);
      break;
    }
  }
  return out;
}

asio::awaitable<Result<Forwarder::dialed>> Forwarder::dialHost() {
  auto list = addrOrder();
  auto current = [this] {
    Remote r = R;
    r.Addrs = Addrs();
    return r;
  };
  if (list.empty()) {
    if (OnLost) OnLost(current());
    co_return base::Fail("没有共享端地址");
  }
  const std::string want = Identity();
  base::Error last;
  std::optional<base::Error> changed;  // the first host that did not prove the identity
  for (const auto& a : list) {
    auto dialing = dialShareHost(a, R.Port, want, DialTimeout);
    auto s = co_await std::move(dialing);
    if (s) {
      {
        std::lock_guard lk(mu);
        lastGood = a;
      }
      NoteIdentity(want, true, "");
      if (OnAnswer) OnAnswer(current(), a);
      co_return dialed{std::move(*s), a};
    }
    if (!changed && IdentityChanged(s.error())) changed = s.error();
    last = s.error();
  }
  // Another computer (or one that answers plain only) is at the share
  // host's address: nothing was sent to it. The page offers to trust the
  // identity it showed.
  if (changed) NoteIdentity(want, false, IdentityShown(*changed));
  if (OnLost) OnLost(current());
  co_return std::unexpected(changed ? *changed : last);
}

void Forwarder::noteAnswer(const std::string& addr, bool ok, bool notResult) {
  // An address that answers with something other than a print result is
  // not the share host (any more): the next dials try the others first,
  // or the job would go back to it on every release.
  std::lock_guard lk(mu);
  if (!ok && notResult) {
    notHost = addr;
    if (lastGood == addr) lastGood.clear();
  } else if (ok && notHost == addr) {
    notHost.clear();
  }
}

// ---- one job ----------------------------------------------------------------

// What a job's steps share: its connection, its record and what the print
// system told about it.
struct Forwarder::oneJob {
  explicit oneJob(tcp::socket& s) : local(s) {}
  tcp::socket& local;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point began = std::chrono::system_clock::now();
  JobRecord rec;
  CurrentDocInfo cur;
  PDFOptions opts;
  // The released job this one is the return of.
  std::optional<HeldJob> prior;
  // The job's delivery token: its prior's, or a fresh one.
  std::string delivery;
};

// How a hand-back ended.
enum class Forwarder::handedBack {
  Held,     // on hold in the local queue
  Waiting,  // its copy waits in the service: the hand-back is tried again at the next probe
  Reset,    // the print system's connection was reset: the print system keeps the job
  Cancelled,  // the print system cancelled the job meanwhile: it is dropped
};

asio::awaitable<void> Forwarder::handle(std::shared_ptr<beast::tcp_stream> conn, std::shared_ptr<jobCtl> ctl) {
  tcp::socket& local = conn->socket();
  ctl->local = &local;
  // A stop reaches the job through ctl only while it runs.
  struct ctlGuard {
    std::shared_ptr<jobCtl> c;
    ~ctlGuard() {
      c->local = nullptr;
      c->info = nullptr;
    }
  } unregister{ctl};

  oneJob js{local};
  localJob job(local, IdleRead, *ctl);
  if (held && held->CanHold()) {
    if (auto st = job.StartCopy(held->CopyPrefix()); !st) {
      base::Logf("远程打印 {}: 建作业副本失败: {}", R.LocalName, st.error().message());
    }
  }
  // The questions about the job and the dial go on while the job is read
  // ahead into its copy; the copy is synced and marked whole as soon as
  // its last byte is here, and marked again with what the print system
  // told of the job once that is known. One marking runs at a time; it
  // writes the latest.
  bool asked = false, toSend = false, marking = false;
  int marked = 0;  // 1: marked whole; 2: with what the print system told
  auto markWhole = [&]() -> asio::awaitable<void> {
    if (marking) co_return;
    marking = true;
    for (;;) {
      // A connection that brought no byte carries no job: nothing to keep.
      if (!job.Complete() || job.Total() == 0 || !job.HasCopy() || (asked && !toSend)) break;
      const int want = asked ? 2 : 1;
      if (marked >= want) break;
      if (marked == 0) {
        auto syncing = job.SyncCopy();
        if (auto st = co_await std::move(syncing); !st) {
          base::Logf("远程打印 {}: 作业副本写入失败: {}", R.LocalName, st.error().message());
          break;
        }
      }
      marked = want;
      HoldCopy whole{job.CopyPath(), job.Total(), js.rec.Doc, js.cur.User, js.opts, js.delivery};
      auto writing = held->MarkInFlight(whole, false);
      if (auto st = co_await std::move(writing); !st) {
        base::Logf("远程打印 {}: 作业副本写入失败: {}", R.LocalName, st.error().message());
        break;
      }
    }
    marking = false;
  };
  Result<dialed> host = std::unexpected(base::Error("没有拨号"));
  auto prepare = [&]() -> asio::awaitable<void> {
    toSend = co_await begin(js, *ctl);
    asked = true;
    if (toSend) {
      auto remarking = markWhole();
      co_await std::move(remarking);
      host = co_await dialHost();
    }
    job.StopAhead();
  };
  if (job.HasCopy()) {
    auto preparing = prepare();
    auto reading = job.ReadAhead(markWhole);
    co_await (std::move(preparing) && std::move(reading));
  } else {
    auto preparing = prepare();
    co_await std::move(preparing);
  }
  if (!toSend) {
    base::Logf("远程打印 {}: {}", R.LocalName, kRestartedLocally);
    abort(local);
    co_return;
  }
  if (host && held) held->HostAnswered();

  // A stop that came before the job's first byte was read: whatever the
  // print system has written by now is taken, the rest stays with it.
  if (ctl->stopping && !ctl->started) co_await job.ReadBuffered();
  bool started = ctl->started || job.Total() > 0 || (!ctl->stopping && co_await job.Peek());
  ctl->started = started;
  if (started && host && ctl->stopping) {
    // The service stops before the job went out: it is not sent now.
    closeNormally(host->conn.socket());
    host = std::unexpected(base::Error("服务停止"));
  }
  if (!started) {
    // Nothing came: no job, no record. (In a stop, the print system keeps
    // whatever it was going to send.)
    if (host) closeNormally(host->conn.socket());
    if (ctl->stopping) {
      abort(local);
    } else {
      closeNormally(local);
    }
    co_return;
  }
  if (!host) {
    co_await notSent(js, job, *ctl, host.error());
    co_return;
  }
  co_await sent(js, job, *ctl, std::move(*host));
}

// What the print system tells of the job before its data comes.
asio::awaitable<bool> Forwarder::begin(oneJob& js, jobCtl& ctl) {
  js.rec.Dir = "out";
  js.rec.Printer = R.LocalName;
  js.rec.Peer = R.HostName;
  const std::string queue = R.QueueName();
  const bool pdf = R.Mode == "pdf";
  // The print system is asked again while it does not answer (it stops or
  // starts), for a while: a job sent without its lasting name, or with
  // the printer's default options, would print wrongly or twice.
  const auto until = std::chrono::steady_clock::now() + AskCupsWait;
  auto again = [&]() -> asio::awaitable<bool> {
    if (ctl.stopping || std::chrono::steady_clock::now() >= until) co_return false;
    asio::steady_timer pause(co_await asio::this_coro::executor, kAskCupsStep);
    error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ctl.stopping;
  };
  if (Spool) {
    auto ask = [sp = Spool, queue] { return sp->CurrentDoc(queue); };
    js.cur = co_await base::RunBlocking(ask);
    if (js.cur.Unanswered) {
      while (js.cur.Unanswered && co_await again()) js.cur = co_await base::RunBlocking(ask);
      // It answers again, and prints nothing in this queue: it restarted,
      // and the job this connection carries waits in it to be sent again
      // (the connection is from before the restart).
      if (!js.cur.Unanswered && js.cur.Job == 0) co_return false;
    }
    js.rec.Doc = js.cur.Doc;
  }
  if (pdf && Options) {
    auto ask = [f = Options, queue] { return f(queue); };
    auto [opts, ok] = co_await base::RunBlocking(ask);
    // Options that could not be read of a job the print system named.
    while (!ok && js.cur.Job > 0 && co_await again()) std::tie(opts, ok) = co_await base::RunBlocking(ask);
    js.opts = std::move(opts);
  }
  // A released job coming back keeps its attempts and back-off if it fails
  // again, and the options read when it was first printed: it went back
  // to the print system as the device's data, with those options only
  // noted on the job.
  if (held) js.prior = held->TakeReleased(queue, js.cur.Job, js.rec.Doc);
  if (js.prior && pdf) js.opts = js.prior->Options;
  // The token stays with the job through every attempt: a released job
  // keeps its first one; a job the print system sends again after its own
  // restart gets the same one from its lasting name.
  if (js.prior && !js.prior->Delivery.empty()) {
    js.delivery = js.prior->Delivery;
  } else if (!js.cur.Lasting.empty()) {
    js.delivery = js.cur.Lasting;
  } else {
    js.delivery = heldStore::NewDelivery();
  }
  co_return true;
}

// Whether the print system still sends, on this connection, the job whose
// data just ended: a cancel, or a restart of the print system (it kills the
// job's sender, which ends the data early), ends a job's data as if it
// were complete. While the print system does not answer, it is asked again
// for a while; one that stays silent is restarting (in a stop of this
// service, which can't wait, the job is taken as sent whole).
asio::awaitable<LocalSend> Forwarder::localEnd(oneJob& js, jobCtl& ctl) {
  const auto until = std::chrono::steady_clock::now() + AskCupsWait;
  for (;;) {
    auto asking = held->SendingLocally(js.cur.Job, js.began);
    auto r = co_await std::move(asking);
    if (r) co_return *r;
    if (ctl.stopping || std::chrono::steady_clock::now() >= until) {
      base::Logf("远程打印 {}: 查作业 {} 的状态失败: {}", R.LocalName, js.cur.Job, r.error().message());
      co_return ctl.stopping ? LocalSend::Sending : LocalSend::Restarted;
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, kAskCupsStep);
    error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The record's text says where the job is now.
std::string Forwarder::waitText(const jobCtl& ctl, handedBack how, std::string error) const {
  if (how == handedBack::Cancelled) return kCancelledLocally;
  if (ctl.stopping) {
    return how == handedBack::Waiting ? "服务停止，作业暂存在本服务，重启后交回本机队列"
                                      : "服务停止，作业留在本机队列，重启后自动重试";
  }
  if (how == handedBack::Waiting) return error + "；作业暂存在本服务，稍后交回本机队列";
  return error;
}

// No address of the share host answered (or the service stops): the job
// goes back.
asio::awaitable<void> Forwarder::notSent(oneJob& js, localJob& job, jobCtl& ctl, const base::Error& why) {
  const bool changed = IdentityChanged(why);
  if (changed) {
    // Not the share host: the job waits (it never goes to that computer)
    // until the share host proves its identity again or the user trusts
    // the new one. It does not count as a failed delivery.
    if (!ctl.stopping) {
      std::string shown = ShortIdentity(IdentityShown(why));
      base::Logf("远程打印 {}: 共享端 {} 的身份变了：记下的是 {}，对方出示的是 {}；作业没有发出", R.LocalName,
                 R.HostName, ShortIdentity(Identity()), shown.empty() ? "无（只有明文连接）" : shown);
    }
  } else if (!ctl.stopping) {
    base::Logf("远程打印 {}: 连不上共享端 {}: {}", R.LocalName, R.HostName, why.message());
  }
  std::string text = changed ? std::string(kIdentityChangedText)
                             : fmt::format("连不上共享端「{}」，作业留在本机队列，稍后自动重试", R.HostName);
  HoldReason reason{changed ? std::string(kIdentityChangedText)
                            : fmt::format("连不上共享端「{}」: {}", R.HostName, why.message()),
                    false, false};
  auto how = co_await handBack(js, job, ctl, reason);
  if (how == handedBack::Cancelled) {
    text = kCancelledLocally;
  } else if (changed) {
    text = waitText(ctl, how, text);
  } else if (how == handedBack::Waiting && !ctl.stopping) {
    text = fmt::format("连不上共享端「{}」，作业暂存在本服务，稍后交回本机队列", R.HostName);
  } else {
    text = waitText(ctl, how, text);
  }
  std::optional<std::string> err = std::move(text);
  co_await finish(js.rec, js.start, std::move(err));
}

// The share host answered the dial: the job goes out.
asio::awaitable<void> Forwarder::sent(oneJob& js, localJob& job, jobCtl& ctl, dialed host) {
  postInfo info;
  ctl.info = &info;
  sendTarget to{R, From, SendIdle, ReplyWait, js.delivery, {}};
  if (held && held->CanHold()) {
    // The whole job is read: from here on it may print over there, so a
    // crash must leave it as "may have printed", not as an incomplete copy.
    to.atEnd = [this, &js, &job, &ctl]() -> asio::awaitable<Result<void>> {
      // A job cancelled in the print system while it was being sent ends
      // here as if complete: it must not print. So does one cut short by
      // a restart of the print system, which sends it again itself.
      auto checking = localEnd(js, ctl);
      switch (co_await std::move(checking)) {
        case LocalSend::Cancelled:
          co_return base::Fail(kCancelledLocally);
        case LocalSend::Restarted:
          co_return base::Fail(kRestartedLocally);
        case LocalSend::Sending:
          break;
      }
      if (!job.HasCopy()) co_return base::Ok();
      if (auto st = co_await job.SyncCopy(); !st) {
        base::Logf("远程打印 {}: 作业副本写入失败: {}", R.LocalName, st.error().message());
        co_return base::Ok();
      }
      HoldCopy copy{job.CopyPath(), job.Total(), js.rec.Doc, js.cur.User, js.opts, js.delivery};
      auto marking = held->MarkInFlight(copy, true);
      if (auto st = co_await std::move(marking); !st) {
        base::Logf("远程打印 {}: 作业副本写入失败: {}", R.LocalName, st.error().message());
      }
      co_return base::Ok();
    };
  }
  auto res = co_await post(to, std::move(host.conn), host.addr, js.rec.Doc, job, js.opts, js.rec, &info);
  ctl.info = nullptr;
  noteAnswer(host.addr, res.has_value(), info.notResult);
  if (!res) {
    base::Logf("远程打印 {}: {}", R.LocalName, res.error().message());
    std::string text = res.error().message();
    if (info.bodyFailed) {
      // The print system itself broke off or stalled (or the service
      // stops): it keeps the job.
      job.DropCopy();
      abort(js.local);
      if (ctl.stopping) text = waitText(ctl, handedBack::Reset, text);
    } else {
      HoldReason why{text, true, info.bodySent && !info.notResult && !(held && held->HostDedupes())};
      auto how = co_await handBack(js, job, ctl, why);
      text = waitText(ctl, how, text);
      if (how != handedBack::Reset && how != handedBack::Cancelled && why.uncertain && !ctl.stopping) {
        text += "；作业可能已经打印，等你确认";
      }
    }
    std::optional<std::string> err = std::move(text);
    co_await finish(js.rec, js.start, std::move(err));
    co_return;
  }
  if (!res->OK && PassingRefusal(info.status, res->Error)) {
    // Trouble over there that passes (its print system restarting, its
    // disk full): the job waits on hold, as when the share host is away.
    base::Logf("远程打印 {}: 共享端暂时无法打印: {}", R.LocalName, res->Error);
    HoldReason why{res->Error, true, false};
    auto how = co_await handBack(js, job, ctl, why);
    std::optional<std::string> err = waitText(ctl, how, res->Error);
    co_await finish(js.rec, js.start, std::move(err));
    co_return;
  }
  // The share host answered: the job is done here, printed or refused.
  job.DropCopy();
  if (auto st = co_await job.Drain(); !st) {
    abort(js.local);
  } else {
    closeNormally(js.local);
  }
  std::optional<std::string> err;
  if (!res->OK) err = res->Error;
  co_await finish(js.rec, js.start, std::move(err));
}

// Hands a job that could not be delivered back to its local queue on hold:
// the rest of the job goes into the copy, the copy is put on disk and
// registered, then the print system's connection closes normally and the
// copy is submitted held. Without a holder or a complete copy the
// connection is reset instead, so that the print system keeps the job.
asio::awaitable<Forwarder::handedBack> Forwarder::handBack(oneJob& js, localJob& job, jobCtl& ctl,
                                                           const HoldReason& why) {
  const std::string& doc = js.rec.Doc;
  auto reset = [&](const std::string& cause) {
    abort(js.local);
    job.DropCopy();
    if (!cause.empty()) base::Logf("远程打印 {}: 作业「{}」交给本机打印系统重试: {}", R.LocalName, doc, cause);
    return handedBack::Reset;
  };
  if (!held || !held->CanHold()) co_return reset("");
  if (ctl.stopping && !job.Complete()) {
    // A job the print system is still sending stays with it: a reset makes
    // its next write fail. One it has written to its end already would
    // count as printed after a reset: it goes back on hold instead.
    co_await job.ReadBuffered();
    if (!job.Complete()) co_return reset("服务停止");
  }
  if (!job.HasCopy()) {
    co_return reset(job.CopyBroken() ? "作业副本写入失败: " + job.CopyError() : "没有作业副本");
  }
  if (auto st = co_await job.Drain(); !st) co_return reset(st.error().message());
  // The whole job is read: the print system counts it as delivered once
  // this service lets go of its connection, by dying too. Until the copy is
  // marked complete below, its in-flight mark keeps it across a crash.
  if (auto st = co_await job.SyncCopy(); st) {
    HoldCopy whole{job.CopyPath(), job.Total(), doc, js.cur.User, js.opts, js.delivery};
    auto marking = held->MarkInFlight(whole, why.uncertain);
    if (auto marked = co_await std::move(marking); !marked) {
      base::Logf("远程打印 {}: 作业副本写入失败: {}", R.LocalName, marked.error().message());
    }
  }
  auto checking = localEnd(js, ctl);
  switch (co_await std::move(checking)) {
    case LocalSend::Cancelled:
      // Cancelled in the print system while it was being sent: nothing is kept.
      abort(js.local);
      job.DropCopy();
      co_return handedBack::Cancelled;
    case LocalSend::Restarted:
      co_return reset(kRestartedLocally);
    case LocalSend::Sending:
      break;
  }
  if (auto st = co_await job.CloseCopy(); !st) co_return reset("作业副本写入失败: " + st.error().message());

  HoldCopy copy{job.CopyPath(), job.Total(), doc, js.cur.User, js.opts, js.delivery};
  auto kept = co_await held->Keep(copy, std::move(js.prior), why);
  if (!kept) co_return reset("作业副本写入失败: " + kept.error().message());
  job.KeepCopy();
  closeNormally(js.local);

  auto id = co_await held->Submit(*kept, true);
  if (!id) co_return handedBack::Waiting;
  if (kept->State == kStateUncertain) {
    base::Logf("远程打印 {}: 作业「{}」可能已经打印，在本机队列暂停（作业 {}），等用户确认", R.LocalName, doc, *id);
  } else {
    base::Logf("远程打印 {}: 作业「{}」在本机队列暂停（作业 {}），共享端恢复后自动打印", R.LocalName, doc, *id);
  }
  co_return handedBack::Held;
}

asio::awaitable<void> Forwarder::finish(JobRecord& rec, std::chrono::steady_clock::time_point start,
                                        std::optional<std::string> error) {
  rec.Millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                   .count();
  if (error) {
    rec.Error = *error;
  } else {
    rec.OK = true;
  }
  // A success that counted no byte leaves no record.
  if ((error || rec.Bytes > 0) && Log) {
    // Named, not a temporary: g++ 12 destroys a temporary coroutine argument twice.
    auto add = [log = Log, rec] { log->Add(rec); };
    co_await base::RunBlocking(std::move(add));
  }
}

}  // namespace rprint
