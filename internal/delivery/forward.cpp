#include "internal/delivery/forward.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/async.h"
#include "internal/base/log.h"
#include "internal/base/server.h"
#include "internal/base/task.h"
#include "internal/remote/client.h"
#include "internal/delivery/local_job.h"
#include "internal/delivery/send.h"
#include "internal/tlsid/identity.h"

namespace delivery {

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

// A stop of the service reaches a running job (on the job's strand): the
// share host's connection is cut, the job's spooling takes what the print
// system has sent already and ends, and the job hands itself back (see
// handBack). The print system's connection is not cut here: the print
// system may have written the whole job already, and a reset after its
// last write is no failure to it; it would count the job as printed.
void stopJob(jobCtl& c) {
  c.stopping = true;
  if (c.cutHost) c.cutHost();
  if (c.job) c.job->StopSpool();
  // A connection that brought no byte yet carries no job: it is not waited for.
  error_code ec;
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
  if (auto st = remote::checkKey(R.Key); !st) return st;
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
        auto fetching = remote::FetchDedupe(a, self->R.Port, self->R.Key, self->Identity(), self->DialTimeout);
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

std::vector<rprint::WaitingJob> Forwarder::Waiting() { return held ? held->Waiting() : std::vector<rprint::WaitingJob>{}; }

bool Forwarder::Owns(int job) { return held && held->Owns(job); }

asio::awaitable<Result<void>> Forwarder::Release(int job) {
  if (!held) co_return base::Fail(rprint::kNoWaitingJob);
  co_return co_await held->Release(job);
}

asio::awaitable<Result<void>> Forwarder::Cancel(int job) {
  if (!held) co_return base::Fail(rprint::kNoWaitingJob);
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
    rprint::Remote r = R;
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
    auto dialing = remote::dialShareHost(a, R.Port, want, DialTimeout);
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
    if (!changed && remote::IdentityChanged(s.error())) changed = s.error();
    last = s.error();
  }
  // Another computer (or one that answers plain only) is at the share
  // host's address: nothing was sent to it. The page offers to trust the
  // identity it showed.
  if (changed) NoteIdentity(want, false, remote::IdentityShown(*changed));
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

}  // namespace delivery
