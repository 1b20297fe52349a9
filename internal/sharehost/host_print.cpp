// Printing received jobs ("/v1/print", "/v1/print-pdf"): a repeat of a job
// answered by its delivery token, the job handed to the print system, and
// the common end of every job, its record in the job history and its reply.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

#include "internal/base/log.h"
#include "internal/rprint/pdf.h"
#include "internal/sharehost/host_http.h"
#include "internal/sharehost/incoming_job.h"

namespace sharehost {

using base::Result;

namespace asio = boost::asio;

namespace {

// The part of a PDF job searched for "%PDF-".
constexpr size_t kPDFHeadLen = 1024;
// How often a repeat of a job that is printing right now asks whether it
// has printed.
constexpr std::chrono::milliseconds kRepeatLook{100};

const hostRefusal kNotPDF{415, "收到的不是 PDF"};
const hostRefusal kNoPDF{501, "共享端不支持 PDF 打印，请把接打印机的电脑上的 Dazozazu 换成安装版并升级到最新版"};

// Reads a spool file from its current position to its end.
class fdReader : public base::Reader {
 public:
  fdReader(int fd, const std::string& path) : fd_(fd), path_(path) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Fail(base::Error::Sys("read", path_, errno));
    }
  }

 private:
  int fd_;
  const std::string& path_;
};

// The document name the print system gets: the sender's name added.
std::string decorated(const std::string& doc, const std::string& peer) {
  if (peer.empty()) return doc;
  return doc + "（来自 " + peer + "）";
}

// Takes one off the count of print requests in progress when it goes.
struct activeGuard {
  std::atomic<int32_t>& n;
  explicit activeGuard(std::atomic<int32_t>& c) : n(c) { n.fetch_add(1); }
  ~activeGuard() { n.fetch_sub(1); }
};

// Whether "%PDF-" stands in the first kPDFHeadLen bytes of the spool file.
bool looksLikePDF(const incomingJob& job) {
  char head[kPDFHeadLen];
  ssize_t n;
  do {
    n = ::pread(job.f.get(), head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  return n >= 0 && std::string_view(head, static_cast<size_t>(n)).find("%PDF-") != std::string_view::npos;
}

// The job's print options from the query; a tray number becomes the
// printer's own name for it (none: automatic).
asio::awaitable<rprint::PDFOptions> printOptions(const hostExchange& x, std::shared_ptr<rprint::PDFPrinter> pdf,
                                         const std::string& printer) {
  rprint::PDFOptions options = rprint::ParsePDFOptions(x.query());
  if (options.Source.empty()) co_return options;
  auto askCaps = [pdf, printer] { return pdf->Caps(printer); };
  auto caps = co_await hostRun(std::move(askCaps));
  std::vector<std::string> trays;
  if (caps && caps->Sources) trays = *caps->Sources;
  options.Source = rprint::ResolveSource(options.Source, trays);
  co_return options;
}

// Whether the print system has the job marked `token` on `printer` after
// all: its number; none when it surely has not; an error when it can't
// tell. A host without a PDF printer can't ask and takes it as none.
asio::awaitable<Result<std::optional<int64_t>>> askMarked(std::shared_ptr<rprint::PDFPrinter> pdf, std::string printer,
                                                          std::string token) {
  if (!pdf) co_return std::optional<int64_t>{};
  auto find = [pdf, printer, token] { return pdf->FindMarked(printer, token); };
  co_return co_await hostRun(std::move(find));
}

// The job's token goes on disk as being handed over before the print
// system gets the job: a share host that dies before it has written the
// job down as printed asks the print system when the job comes again.
asio::awaitable<void> noteHanding(const incomingJob& job) {
  if (!job.claim) co_return;
  auto note = [d = job.claim, token = job.token, printer = job.p.Name] { (void)d->Handing(token, printer); };
  co_await hostRun(std::move(note));
}

}  // namespace

asio::awaitable<void> answerAgain(hostExchange& x, const incomingJob& job, const DeliveredJobs::Answer& a) {
  base::Logf("共享端: 作业「{}」（来自 {}）已经打印过，不再打印", job.doc, job.peer);
  co_await x.Reply(a.Status, rprint::kJSONType, a.Body);
}

asio::awaitable<void> Host::finishJob(hostExchange& x, incomingJob& job, const hostRefusal* failure,
                                      int64_t number) {
  job.rec.Millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - job.start)
                       .count();
  rprint::PrintResult res;
  int status = 200;
  if (failure) {
    status = failure->status;
    job.rec.Error = failure->error;
    res.Error = failure->error;
  } else {
    job.rec.OK = true;
    res.OK = true;
    // A PDF job's answer carries no number.
    res.Job = job.raw ? number : 0;
  }
  std::string body = jsonBody(ToJSON(res));
  if (res.OK && job.claim) {
    // The print system has the job: its token is on disk before the
    // answer goes out, so that a repeat of it prints nothing, with where
    // the job went, so that its sender can ask what became of it.
    auto remember = [d = job.claim, token = job.token, answer = DeliveredJobs::Answer{status, body},
                     printer = job.p.Name, number] { (void)d->Printed(token, answer, printer, number); };
    co_await hostRun(std::move(remember));
    job.claim.reset();
  }
  if (Log) {
    auto add = [log = Log, rec = job.rec] { log->Add(rec); };
    co_await hostRun(std::move(add));
  }
  co_await x.Reply(status, rprint::kJSONType, std::move(body));
}

asio::awaitable<void> Host::handOverFailed(hostExchange& x, incomingJob& job, const base::Error& err) {
  job.cleanup();
  if (job.claim) {
    auto asking = askMarked(PDF, job.p.Name, job.token);
    auto found = co_await std::move(asking);
    if (found && *found) {
      base::Logf("共享端: 作业「{}」（来自 {}）交给打印机时出错（{}），但打印系统已收下它（作业 {}）", job.doc,
                 job.peer, err.message(), **found);
      co_await finishJob(x, job, nullptr, **found);
      co_return;
    }
    if (!found) {
      // A repeat asks again before it prints.
      base::Logf("共享端: 无法确认作业「{}」（来自 {}）是否已交给打印机: {}", job.doc, job.peer,
                 found.error().message());
      job.claim->Unsure(job.token, job.p.Name);
      job.claim.reset();
    }
  }
  const hostRefusal failed{502, "交给打印机失败: " + err.message()};
  co_await finishJob(x, job, &failed, 0);
}

asio::awaitable<bool> Host::checkEarlierCopy(hostExchange& x, incomingJob& job, const std::string& printer) {
  auto asking = askMarked(PDF, printer, job.token);
  auto found = co_await std::move(asking);
  if (found && !*found) co_return false;
  job.cleanup();
  if (found) {
    base::Logf("共享端: 作业「{}」（来自 {}）已经交给打印系统（作业 {}），不再打印", job.doc, job.peer, **found);
    co_await finishJob(x, job, nullptr, **found);
    co_return true;
  }
  // Still nobody can tell: a passing refusal, and the token stays blocked.
  job.claim->Unsure(job.token, printer);
  job.claim.reset();
  logBusy(job, "无法确认上次是否已交给打印机: " + found.error().message());
  co_await writeFailure(x, kHostBusy);
  co_return true;
}

asio::awaitable<bool> Host::answerRepeat(hostExchange& x, incomingJob& job) {
  if (job.token.empty() || !delivered_) co_return false;
  std::optional<asio::steady_timer> look;
  for (;;) {
    auto begun = delivered_->Begin(job.token);
    switch (begun.claim) {
      case DeliveredJobs::Claim::Print:
        job.claim = delivered_;
        co_return false;
      case DeliveredJobs::Claim::Check:
        job.claim = delivered_;
        co_return co_await checkEarlierCopy(x, job, begun.printer);
      case DeliveredJobs::Claim::Printed:
        if (auto a = delivered_->Find(job.token)) {
          co_await answerAgain(x, job, *a);
          co_return true;
        }
        continue;  // forgotten just now: ask again
      case DeliveredJobs::Claim::Busy:
        break;
    }
    // The first copy of this job is printing: its answer is this one's.
    if (!look) look.emplace(co_await asio::this_coro::executor);
    look->expires_after(kRepeatLook);
    auto [ec] = co_await look->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return true;  // the share host stops
  }
}

asio::awaitable<void> Host::handlePrint(hostExchange& x) {
  activeGuard busy(active_);
  auto job = co_await receiveJob(x, ".prn");
  if (!job) co_return;
  job->raw = true;
  if (co_await answerRepeat(x, *job)) co_return;
  co_await noteHanding(*job);
  const std::string doc = decorated(job->doc, job->peer);
  auto printRaw = [sp = Spool, &job, &doc] {
    fdReader r(job->f.get(), job->path);
    return sp->PrintRaw(job->p.Name, doc, r, job->token);
  };
  auto num = co_await hostRun(std::move(printRaw));
  if (!num) {
    co_await handOverFailed(x, *job, num.error());
  } else {
    co_await finishJob(x, *job, nullptr, *num);
  }
  job->cleanup();
}

asio::awaitable<void> Host::handlePrintPDF(hostExchange& x) {
  if (!PDF) {
    co_await writeFailure(x, kNoPDF);
    co_return;
  }
  activeGuard busy(active_);
  auto job = co_await receiveJob(x, ".pdf");
  if (!job) co_return;
  if (!looksLikePDF(*job)) {
    job->cleanup();
    co_await finishJob(x, *job, &kNotPDF, 0);
    co_return;
  }
  if (co_await answerRepeat(x, *job)) co_return;

  auto reading = printOptions(x, PDF, job->p.Name);
  const rprint::PDFOptions options = co_await std::move(reading);
  job->f.reset();
  co_await noteHanding(*job);
  const std::string doc = decorated(job->doc, job->peer);
  auto printPDF = [pdf = PDF, &job, &doc, &options] {
    return pdf->PrintPDF(job->p.Name, doc, job->path, options, job->token);
  };
  auto num = co_await hostRun(std::move(printPDF));
  if (!num) {
    co_await handOverFailed(x, *job, num.error());
  } else {
    co_await finishJob(x, *job, nullptr, *num);
  }
  job->cleanup();
}

}  // namespace sharehost
