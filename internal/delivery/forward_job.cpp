// One job of a forwarder, from the print system's connection to the share
// host's answers: what the print system tells of the job, its documents one
// by one, and the mark that a crash leaves on disk.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "internal/base/async.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/remote/client.h"
#include "internal/delivery/doc_reader.h"
#include "internal/delivery/forward_job.h"
#include "internal/delivery/send.h"

namespace delivery {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;

namespace {

// How often a job asks the print system again while it does not answer.
constexpr std::chrono::milliseconds kAskCupsStep{500};

}  // namespace

// ---- the job ------------------------------------------------------------------

asio::awaitable<void> Forwarder::handle(std::shared_ptr<beast::tcp_stream> conn, std::shared_ptr<jobCtl> ctl) {
  tcp::socket& local = conn->socket();
  // Should the service end abruptly (killed, a crash) while the print
  // system still sends the job, the connection is reset, not closed: after
  // a close the print system's next write still goes through, and a job
  // whose last piece went out so counts as printed, though nothing here
  // has it. A reset makes that write fail, and the print system keeps the
  // job. The service's own ends of the connection are as before (abort,
  // closeNormally).
  {
    error_code ec;
    local.set_option(asio::socket_base::linger(true, 0), ec);
  }
  localJob data(local, IdleRead, *ctl);
  ctl->local = &local;
  ctl->job = &data;
  // A stop reaches the job through ctl only while it runs.
  struct ctlGuard {
    std::shared_ptr<jobCtl> c;
    ~ctlGuard() {
      c->local = nullptr;
      c->job = nullptr;
      c->cutHost = nullptr;
    }
  } unregister{ctl};

  oneJob js(local, data, *ctl);
  if (held && held->CanHold()) {
    // Copies kept only to be sent again give way to the jobs still to go.
    if (Kept) {
      auto room = [k = Kept] { k->MakeRoom(); };
      co_await base::RunBlocking(std::move(room));
    }
    if (auto st = data.StartCopy(held->CopyPrefix()); !st) {
      base::Logf("远程打印 {}: 建作业副本失败: {}", R.LocalName, st.error().message());
    }
  }
  // The job is spooled into its copy as it comes, beside its flow; once it
  // came whole, the print system hears from the device now and then until
  // the flow is done.
  auto whole = [this, &js]() -> asio::awaitable<void> { co_await remark(js); };
  auto flowing = flow(js);
  auto spooling = data.Spool(whole);
  auto alive = data.KeepAlive(KeepAliveEvery);
  co_await ((std::move(flowing) && std::move(spooling)) || std::move(alive));
  // CUPS gives up a job of several documents whose sender fails before the
  // last one, where it retries any other: such a cut is followed up.
  if (js.cut && held && js.cur.Job > 0) {
    co_await held->NoteCut(js.cur.Job);
  } else if (js.underway) {
    held->EndUnderway(js.cur.Job);
  }
  // Its connection ended without a reset: the print system is done with
  // the job, and never sends it again.
  if (!js.reset && held && js.cur.Job > 0 && js.asked) held->EndAnswered(js.cur.Job);
}

asio::awaitable<void> Forwarder::flow(oneJob& js) {
  // Whatever ends the flow ends the spooling too.
  struct spoolEnd {
    localJob& d;
    ~spoolEnd() { d.EndSpool(); }
  } ending{js.data};

  Result<dialed> host = co_await prepare(js);
  if (!js.toSend) {
    base::Logf("远程打印 {}: {}", R.LocalName, kRestartedLocally);
    cutLocal(js);
    co_return;
  }
  if (host && held) held->HostAnswered();
  if (!co_await started(js)) {
    // Nothing came: no job, no record. (In a stop, the print system keeps
    // whatever it was going to send.)
    if (host) closeNormally(host->conn.socket());
    if (js.ctl.stopping) {
      cutLocal(js);
    } else {
      closeNormally(js.local);
    }
    co_return;
  }
  if (host && js.ctl.stopping) {
    // The service stops before the job went out: it is not sent now.
    closeNormally(host->conn.socket());
    host = std::unexpected(base::Error("服务停止"));
  }
  co_await deliver(js, std::move(host));
}

asio::awaitable<Result<Forwarder::dialed>> Forwarder::prepare(oneJob& js) {
  js.toSend = co_await begin(js);
  js.asked = true;
  if (!js.toSend) co_return std::unexpected(base::Error(kRestartedLocally));
  // Should the service die while the print system still sends the job,
  // the next start follows it up as a cut.
  if (held && js.cur.Job > 0) js.underway = co_await held->NoteUnderway(js.cur.Job);
  // What the print system told goes into the mark of a job already whole.
  co_await remark(js);
  co_return co_await dialHost();
}

// What the print system tells of the job.
asio::awaitable<bool> Forwarder::begin(oneJob& js) {
  const std::string queue = R.QueueName();
  const bool pdf = R.Mode == "pdf";
  // The print system is asked again while it does not answer (it stops or
  // starts), for a while: a job sent without its lasting name, or with
  // the printer's default options, would print wrongly or twice.
  const auto until = std::chrono::steady_clock::now() + AskCupsWait;
  auto again = [&]() -> asio::awaitable<bool> {
    if (js.ctl.stopping || std::chrono::steady_clock::now() >= until) co_return false;
    asio::steady_timer pause(co_await asio::this_coro::executor, kAskCupsStep);
    error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !js.ctl.stopping;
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
    js.name = js.cur.Doc;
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
  if (held) js.prior = held->TakeReleased(queue, js.cur.Job, js.name);
  if (js.prior && pdf) js.opts = js.prior->Options;
  if (js.prior && js.prior->FirstDoc > 1) js.firstDoc = js.prior->FirstDoc;
  // The token stays with the job through every attempt: a job handed back
  // carries it on the print system's job (and the released one in memory);
  // a job the print system sends again after its own restart gets the same
  // one from its lasting name.
  if (!js.cur.Delivery.empty()) {
    js.delivery = js.cur.Delivery;
  } else if (js.prior && !js.prior->Delivery.empty()) {
    js.delivery = js.prior->Delivery;
  } else if (!js.cur.Lasting.empty()) {
    js.delivery = js.cur.Lasting;
  } else {
    js.delivery = heldStore::NewDelivery();
  }
  // The documents the share host answered before the print system sent
  // this job again (after its restart, or started again when given up).
  js.sameJob = js.cur.UUID.empty() ? js.delivery : js.cur.UUID;
  if (held && js.cur.Job > 0) {
    auto before = co_await held->AnsweredBefore(js.cur.Job, js.sameJob);
    js.answeredBefore = before.docs;
    // It keeps its tokens, also where the print system no longer tells
    // its lasting name (a job given up and started again).
    if (before.docs > 0) js.delivery = before.delivery;
  }
  co_return true;
}

asio::awaitable<bool> Forwarder::started(oneJob& js) {
  if (js.ctl.stopping) {
    // Whatever the print system has written by now is taken, the rest stays with it.
    js.data.StopSpool();
    co_await js.data.Spooled();
  } else {
    co_await js.data.WaitReady();
  }
  js.ctl.started = js.ctl.started || js.data.Total() > 0;
  co_return js.data.Total() > 0;
}

// ---- its documents ----------------------------------------------------------------

std::string Forwarder::docName(const oneJob& js) const {
  if (js.docNo <= 1) return js.name;
  return fmt::format("{} ({})", js.name, js.docNo);
}

void Forwarder::beginDocument(oneJob& js, const docReader& docs) {
  const bool first = docs.Index() == 0;
  js.docNo = js.firstDoc + docs.Index();
  js.docStart = docs.Start();
  js.token = first ? js.delivery : NextDocumentToken(js.token);
  js.mayHavePrinted = false;
  js.rec = rprint::JobRecord{};
  js.rec.Dir = "out";
  js.rec.Printer = R.LocalName;
  js.rec.Peer = R.HostName;
  js.rec.Doc = docName(js);
  js.start = std::chrono::steady_clock::now();
}

asio::awaitable<void> Forwarder::deliver(oneJob& js, Result<dialed> host) {
  docReader docs(js.data, R.Mode == "pdf");
  beginDocument(js, docs);
  if (js.answeredBefore > 0 && !co_await skipAnswered(js, docs)) {
    if (host) closeNormally(host->conn.socket());
    co_return;
  }
  for (;;) {
    if (!host) {
      co_await notSent(js, host.error());
      co_return;
    }
    if (co_await sendDoc(js, docs, std::move(*host)) == docEnd::Over) co_return;
    // Noted before anything else: should the print system send the job
    // again from its start, this document is not sent twice.
    if (held && js.cur.Job > 0) co_await held->NoteAnswered(js.cur.Job, js.sameJob, docs.Index() + 1, js.delivery);
    // Answered: the document is done here, printed or refused for good. A
    // share host answers a document it printed before as soon as it has
    // the request's head, while the rest of it is still on its way or not
    // sent at all: a printed document's line says how long it is, not how
    // much of it this last try sent.
    auto skipped = co_await docs.Skip();
    if (!js.answer) js.rec.Bytes = docs.Position() - js.docStart;
    if (!js.answer && skipped) co_await keepForFollowing(js, docs.Position());
    Result<bool> next = std::unexpected(skipped ? base::Error() : skipped.error());
    if (skipped) next = co_await docs.Next();
    if (!next) {
      // The job broke off after a document the share host answered early:
      // the print system keeps what is left.
      base::Logf("远程打印 {}: 作业「{}」交给本机打印系统重试: {}", R.LocalName, js.name, next.error().message());
      js.settled = true;
      cutLocal(js);
      js.data.DropCopy();
      co_await finish(js.rec, js.start, js.answer, js.token);
      co_return;
    }
    if (!*next) {
      // The last one: the job is done here.
      co_await finishJob(js);
      co_await finish(js.rec, js.start, js.answer, js.token);
      co_return;
    }
    co_await finish(js.rec, js.start, js.answer, js.token);
    beginDocument(js, docs);
    co_await remark(js);  // the documents before this one are delivered
    if (js.ctl.stopping) {
      // The service stops: what is left goes back on hold.
      host = std::unexpected(base::Error("服务停止"));
    } else {
      host = co_await dialHost();
    }
  }
}

asio::awaitable<bool> Forwarder::skipAnswered(oneJob& js, docReader& docs) {
  while (docs.Index() < js.answeredBefore) {
    base::Logf("远程打印 {}: 作业「{}」第 {} 份文件在本机打印系统重发之前已经送到，不再发送", R.LocalName, js.name,
               js.docNo);
    Result<bool> next = co_await docs.Next();
    if (!next) {
      // The print system broke off again: it keeps the job.
      js.settled = true;
      cutLocal(js);
      js.data.DropCopy();
      co_return false;
    }
    if (!*next) {
      // Every document of it was answered before, or the print system
      // stopped sending it (its restart ends the data as if complete): then
      // the job comes again, and the note of what was answered must stay.
      auto checking = localEnd(js);
      if (co_await std::move(checking) == rprint::LocalSend::Restarted) {
        base::Logf("远程打印 {}: {}", R.LocalName, kRestartedLocally);
        js.cut = true;  // followed up: CUPS may never start it again
        js.settled = true;
        cutLocal(js);
        js.data.DropCopy();
        co_return false;
      }
      co_await finishJob(js);
      co_return false;
    }
    beginDocument(js, docs);
  }
  co_await remark(js);  // the documents before this one are delivered
  co_return true;
}

asio::awaitable<Forwarder::docEnd> Forwarder::sendDoc(oneJob& js, docReader& docs, dialed host) {
  sendTarget to{R, From, SendIdle, ReplyWait, js.token, {}, &js.ctl.cutHost, FlushEvery};
  if (held && held->CanHold()) {
    to.atEnd = [this, &js, &docs]() -> asio::awaitable<Result<void>> { return docEnding(js, docs); };
  }
  auto sending = post(to, std::move(host.conn), host.addr, js.rec.Doc, docs, js.opts, js.rec);
  sendOutcome out = co_await std::move(sending);
  noteAnswer(host.addr, out.result.has_value(), out.stage == sendStage::notResult);

  if (!out.result) {
    base::Logf("远程打印 {}: {}", R.LocalName, out.result.error().message());
    std::string text = out.result.error().message();
    if (out.stage == sendStage::bodyFailed) {
      // The print system itself broke off or stalled (or the service
      // stops): it keeps the job.
      js.settled = true;
      js.data.DropCopy();
      cutLocal(js);
      // Cancelled here while it went out: the record says so, whichever
      // came first, the cancel or the share host's stall.
      const base::Error* cause = out.result.error().cause();
      if (cause && cause->message() == kCancelledLocally) text = kCancelledLocally;
      if (js.ctl.stopping) text = waitText(js.ctl, handedBack::Reset, text);
    } else {
      const bool uncertain = out.stage == sendStage::sentWhole && !(held && held->HostDedupes());
      HoldReason why{text, true, uncertain};
      auto how = co_await handBack(js, why);
      text = waitText(js.ctl, how, text);
      if (how != handedBack::Reset && how != handedBack::Cancelled && why.uncertain && !js.ctl.stopping) {
        text += "；作业可能已经打印，等你确认";
      }
    }
    co_await finish(js.rec, js.start, std::move(text));
    co_return docEnd::Over;
  }
  const rprint::PrintResult& res = *out.result;
  if (!res.OK && PassingRefusal(out.status, res.Error)) {
    // Trouble over there that passes (its print system restarting, its
    // disk full, too busy right now): the job waits on hold, as when the
    // share host is away. A busy share host is no failed try.
    base::Logf("远程打印 {}: 共享端暂时无法打印: {}", R.LocalName, res.Error);
    HoldReason why{res.Error, !BusyRefusal(out.status), false};
    auto how = co_await handBack(js, why);
    co_await finish(js.rec, js.start, waitText(js.ctl, how, res.Error));
    co_return docEnd::Over;
  }
  // The share host answered: the document is done here, printed or
  // refused; its record follows once the job has moved on.
  js.answer.reset();
  if (!res.OK) js.answer = res.Error;
  co_return docEnd::Answered;
}

asio::awaitable<Result<void>> Forwarder::docEnding(oneJob& js, const docReader& docs) {
  // A job cancelled in the print system while it was being sent ends here
  // as if complete: it must not print. So does one cut short by a restart
  // of the print system, which sends it again itself. The print system may
  // have written the whole job before the cancel, so a document before the
  // last is no safer: each is asked about at its end. At the job's end the
  // whole job is on disk and marked before the print system is asked.
  if (docs.EndsTheJob()) co_await remark(js);
  auto checking = localEnd(js);
  switch (co_await std::move(checking)) {
    case rprint::LocalSend::Cancelled:
      co_return base::Fail(kCancelledLocally);
    case rprint::LocalSend::Restarted:
      js.cut = true;  // followed up: CUPS may never start it again
      co_return base::Fail(kRestartedLocally);
    case rprint::LocalSend::Sending:
      break;
  }
  // The whole document goes out now: from here on it may print over
  // there, so a crash must leave it as "may have printed".
  js.mayHavePrinted = true;
  co_await remark(js);
  co_return base::Ok();
}

asio::awaitable<void> Forwarder::finishJob(oneJob& js) {
  js.settled = true;
  if (auto st = co_await js.data.ReadToEnd(); !st) {
    cutLocal(js);
  } else {
    closeNormally(js.local);
  }
  while (js.marking) co_await js.data.WaitNotify();
  js.data.DropCopy();
}

asio::awaitable<void> Forwarder::finish(rprint::JobRecord& rec, std::chrono::steady_clock::time_point start,
                                        std::optional<std::string> error, std::string token) {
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
    // The time is the line's (JobLog::Add would write the same), so that
    // the follower finds the line of a job it follows.
    if (rec.Time.empty()) rec.Time = base::NowLocal(base::kJobTimeFormat);
    auto add = [log = Log, rec] { log->Add(rec); };
    co_await base::RunBlocking(std::move(add));
    if (!error && Follow && !Follow->Delivered(R, rec, token) && Kept) {
      auto drop = [k = Kept, token] { k->Drop(token); };
      co_await base::RunBlocking(std::move(drop));
    }
  }
}

asio::awaitable<void> Forwarder::keepForFollowing(oneJob& js, int64_t end) {
  if (!Kept || !Follow || !js.data.HasCopy() || end <= js.docStart || !rprint::ValidDeliveryToken(js.token) ||
      !Follow->MayFollow(R)) {
    co_return;
  }
  // The line's time is fixed now: the copy is found by it.
  js.rec.Time = base::NowLocal(base::kJobTimeFormat);
  KeptCopy c;
  c.Token = js.token;
  c.Remote = R.ID;
  c.Queue = R.QueueName();
  c.Doc = js.rec.Doc;
  c.User = js.cur.User;
  c.Raw = R.Mode != "pdf";
  c.Options = js.opts;
  c.Key = JobFollower::HistoryKey(js.rec);
  c.Bytes = end - js.docStart;
  c.Sent = std::chrono::system_clock::now();
  // The whole of a job that came whole is its copy as it is.
  const bool whole = js.docStart == 0 && js.data.Complete() && end == js.data.Total();
  auto keep = [k = Kept, c, path = js.data.CopyPath(), offset = js.docStart, whole] {
    return k->Keep(c, path, offset, whole);
  };
  if (auto st = co_await base::RunBlocking(std::move(keep)); !st) {
    base::Logf("远程打印 {}: 作业「{}」不留副本: {}", R.LocalName, js.rec.Doc, st.error().message());
  }
}

// ---- the mark a crash leaves --------------------------------------------------------

HoldCopy Forwarder::holdCopy(const oneJob& js) const {
  HoldCopy c;
  c.path = js.data.CopyPath();
  c.bytes = js.data.Total();
  c.opened = js.began;
  // Until the print system has told all it tells of the job (its number
  // and name first, its options and token after), the mark names no job:
  // a crash meanwhile leaves a copy that the next start names after the
  // job the queue was printing, with that job's options and token
  // (HeldJobs::identify), never one that goes back named but without its
  // options.
  if (!js.asked) return c;
  c.doc = js.name;
  c.user = js.cur.User;
  c.options = js.opts;
  c.delivery = js.token.empty() ? js.delivery : js.token;
  c.offset = js.docStart;
  c.firstDoc = js.token.empty() ? js.firstDoc : js.docNo;
  c.cupsJob = js.cur.Job;
  return c;
}

asio::awaitable<void> Forwarder::remark(oneJob& js) {
  const int want = ++js.markWanted;
  while (js.marking) {
    co_await js.data.WaitNotify();
    if (js.markWritten >= want) co_return;
  }
  js.marking = true;
  for (;;) {
    // Only a job read whole is marked (a connection that brought no byte
    // carries none), and not one the print system sends again itself.
    const bool markable = held && js.data.Complete() && js.data.Total() > 0 && js.data.HasCopy() &&
                          !(js.asked && !js.toSend) && !js.settled;
    if (!markable || js.markWritten >= js.markWanted) break;
    const int gen = js.markWanted;
    if (!js.synced) {
      auto syncing = js.data.SyncCopy();
      if (auto st = co_await std::move(syncing); !st) {
        base::Logf("远程打印 {}: 作业副本写入失败: {}", R.LocalName, st.error().message());
        break;
      }
      js.synced = true;
    }
    // Named: the coroutine holds a reference to it until it ends.
    const HoldCopy copy = holdCopy(js);
    auto writing = held->MarkInFlight(copy, js.mayHavePrinted);
    if (auto st = co_await std::move(writing); !st) {
      base::Logf("远程打印 {}: 作业副本写入失败: {}", R.LocalName, st.error().message());
      break;
    }
    js.markWritten = gen;
  }
  js.marking = false;
  js.data.Notify();
}

}  // namespace delivery
