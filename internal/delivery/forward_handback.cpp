// What of a job goes back to the print system when the share host can't
// take it now: the part still to go, on hold in the job's own queue.
#include <boost/asio.hpp>
#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/remote/client.h"
#include "internal/delivery/forward_job.h"
#include "internal/tlsid/identity.h"

namespace delivery {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// How often a job asks the print system again while it does not answer.
constexpr std::chrono::milliseconds kAskCupsStep{500};

}  // namespace

// Whether the print system still sends, on this connection, the job whose
// data just ended: a cancel, or a restart of the print system (it kills the
// job's sender, which ends the data early), ends a job's data as if it
// were complete. While the print system does not answer, it is asked again
// for a while; one that stays silent is restarting (in a stop of this
// service, which can't wait, the job is taken as sent whole).
asio::awaitable<rprint::LocalSend> Forwarder::localEnd(oneJob& js) {
  const auto until = std::chrono::steady_clock::now() + AskCupsWait;
  for (;;) {
    auto asking = held->SendingLocally(js.cur.Job, js.began);
    auto r = co_await std::move(asking);
    if (r) co_return *r;
    if (js.ctl.stopping || std::chrono::steady_clock::now() >= until) {
      base::Logf("远程打印 {}: 查作业 {} 的状态失败: {}", R.LocalName, js.cur.Job, r.error().message());
      co_return js.ctl.stopping ? rprint::LocalSend::Sending : rprint::LocalSend::Restarted;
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

// No address of the share host answered (or the service stops): the job goes back.
asio::awaitable<void> Forwarder::notSent(oneJob& js, const base::Error& why) {
  const bool changed = remote::IdentityChanged(why);
  if (changed) {
    // Not the share host: the job waits (it never goes to that computer)
    // until the share host proves its identity again or the user trusts
    // the new one. It does not count as a failed delivery.
    if (!js.ctl.stopping) {
      std::string shown = tlsid::ShortIdentity(remote::IdentityShown(why));
      base::Logf("远程打印 {}: 共享端 {} 的身份变了：记下的是 {}，对方出示的是 {}；作业没有发出", R.LocalName,
                 R.HostName, tlsid::ShortIdentity(Identity()), shown.empty() ? "无（只有明文连接）" : shown);
    }
  } else if (!js.ctl.stopping) {
    base::Logf("远程打印 {}: 连不上共享端 {}: {}", R.LocalName, R.HostName, why.message());
  }
  std::string text = changed ? std::string(kIdentityChangedText)
                             : fmt::format("连不上共享端「{}」，作业留在本机队列，稍后自动重试", R.HostName);
  HoldReason reason{changed ? std::string(kIdentityChangedText)
                            : fmt::format("连不上共享端「{}」: {}", R.HostName, why.message()),
                    false, false};
  auto how = co_await handBack(js, reason);
  if (how == handedBack::Cancelled) {
    text = kCancelledLocally;
  } else if (changed) {
    text = waitText(js.ctl, how, text);
  } else if (how == handedBack::Waiting && !js.ctl.stopping) {
    text = fmt::format("连不上共享端「{}」，作业暂存在本服务，稍后交回本机队列", R.HostName);
  } else {
    text = waitText(js.ctl, how, text);
  }
  co_await finish(js.rec, js.start, std::move(text));
}

// Hands the part of a job still to go back to its local queue on hold: the
// rest of the job goes into the copy, the copy is put on disk and
// registered, then the print system's connection closes normally and the
// copy is submitted held. Without a holder or a complete copy the
// connection is reset instead, so that the print system keeps the job.
asio::awaitable<Forwarder::handedBack> Forwarder::handBack(oneJob& js, const HoldReason& why) {
  localJob& job = js.data;
  auto reset = [&](const std::string& cause) {
    js.settled = true;
    cutLocal(js);
    job.DropCopy();
    if (!cause.empty()) base::Logf("远程打印 {}: 作业「{}」交给本机打印系统重试: {}", R.LocalName, js.rec.Doc, cause);
    return handedBack::Reset;
  };
  if (!held || !held->CanHold()) co_return reset("");
  if (!job.HasCopy()) {
    co_return reset(job.CopyBroken() ? "作业副本写入失败: " + job.CopyError() : "没有作业副本");
  }
  // A job the print system is still sending stays with it in a stop: a
  // reset makes its next write fail. One it has written to its end already
  // would count as printed after a reset: it goes back on hold instead.
  if (auto st = co_await job.Drain(); !st) co_return reset(st.error().message());
  // The whole job is read: the print system counts it as delivered once
  // this service lets go of its connection, by dying too. Until the copy is
  // registered below, its in-flight mark keeps it across a crash.
  js.mayHavePrinted = why.uncertain;
  co_await remark(js);
  auto checking = localEnd(js);
  switch (co_await std::move(checking)) {
    case rprint::LocalSend::Cancelled:
      // Cancelled in the print system while it was being sent: nothing is kept.
      js.settled = true;
      cutLocal(js);
      job.DropCopy();
      co_return handedBack::Cancelled;
    case rprint::LocalSend::Restarted:
      // Followed up like a cut: CUPS may have let go of it without ever
      // starting it again.
      js.cut = true;
      co_return reset(kRestartedLocally);
    case rprint::LocalSend::Sending:
      break;
  }
  js.settled = true;
  while (js.marking) co_await job.WaitNotify();
  if (auto st = co_await job.CloseCopy(); !st) co_return reset("作业副本写入失败: " + st.error().message());

  HoldCopy copy = holdCopy(js);
  auto kept = co_await held->Keep(copy, std::move(js.prior), why);
  if (!kept) co_return reset("作业副本写入失败: " + kept.error().message());
  job.KeepCopy();
  closeNormally(js.local);

  auto id = co_await held->Submit(*kept, true);
  if (!id) co_return handedBack::Waiting;
  if (kept->State == rprint::kStateUncertain) {
    base::Logf("远程打印 {}: 作业「{}」可能已经打印，在本机队列暂停（作业 {}），等用户确认", R.LocalName, js.rec.Doc,
               *id);
  } else {
    base::Logf("远程打印 {}: 作业「{}」在本机队列暂停（作业 {}），共享端恢复后自动打印", R.LocalName, js.rec.Doc, *id);
  }
  co_return handedBack::Held;
}

}  // namespace delivery
