// Receiving print jobs: the checks every printer request passes, the body
// decompressed straight into a spool file, and the job handed to the print
// system and recorded in the job history.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <random>

#include "internal/base/async.h"
#include "internal/base/file.h"
#include "internal/base/fold.h"
#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/codec/gzip.h"
#include "internal/sharehost/delivered.h"
#include "internal/sharehost/host.h"
#include "internal/sharehost/host_http.h"
#include "internal/rprint/pdf.h"

namespace rprint {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr size_t kBodyChunk = 64 * 1024;
// Decompressed data is written to the spool file (on the share host's
// pool) in pieces of at most this size: when the piece is full, and
// whenever the body's next bytes must be waited for.
constexpr size_t kSpoolPiece = 256 * 1024;
// Decompressed bytes handled before the connection's task lets others run.
constexpr uint64_t kYieldEvery = 1 << 20;
// The part of a PDF job searched for "%PDF-".
constexpr size_t kPDFHeadLen = 1024;
constexpr int kSpoolDirMode = 0700;
constexpr int kSpoolFileMode = 0600;
constexpr int kCreateTries = 10000;
// How often a repeat of a job that is printing right now asks whether it
// has printed.
constexpr std::chrono::milliseconds kRepeatLook{100};

constexpr const char* kDefaultDoc = "远程打印";
constexpr const char* kBadKey = "访问口令不对";
constexpr const char* kNotPDF = "收到的不是 PDF";
// A passing refusal: the sender holds the job and tries again.
constexpr const char* kBusy = "共享端正忙，请稍后再试";
// Refusals of a busy host are logged at most once in this time (senders
// try again and again while it is busy); the line counts the others.
constexpr std::chrono::seconds kBusyLogEvery{10};
constexpr const char* kNoPDF =
    "共享端不支持 PDF 打印，请把接打印机的电脑上的 Dazozazu 换成安装版并升级到最新版";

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

// Creates dir/job-<random decimal><ext>, readable and writable by its owner only.
base::Result<base::Fd> createSpoolFile(const std::string& dir, const char* ext, std::string& path) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  for (int i = 0; i < kCreateTries; ++i) {
    path = fmt::format("{}/job-{}{}", dir, rng(), ext);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kSpoolFileMode);
    if (fd >= 0) return base::Fd(fd);
    if (errno != EEXIST) {
      return base::Fail(base::Error::Sys("open", fmt::format("{}/job-*{}", dir, ext), errno));
    }
  }
  return base::Fail(base::Error::Sys("open", fmt::format("{}/job-*{}", dir, ext), EEXIST));
}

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

}  // namespace

// One job being received. Its spool file is closed and deleted by
// cleanup(), and in any case when the job goes away.
struct incomingJob {
  PrinterInfo p;
  base::Fd f;
  std::string path;
  std::string doc;
  std::string peer;
  JobRecord rec;
  std::chrono::steady_clock::time_point start;
  // The sender's delivery token ("" without one), and the claim on it
  // while this job prints.
  std::string token;
  std::shared_ptr<DeliveredJobs> claim;
  // The host's count of spool bytes, and this job's part of it.
  std::atomic<uint64_t>* counted = nullptr;
  uint64_t held = 0;
  // The host's count of jobs at once, when this job is one of them.
  std::atomic<int>* taken = nullptr;
  // Raw printer data ("/v1/print"): its answer carries the job's number.
  bool raw = false;

  void cleanup() {
    f.reset();
    if (!path.empty()) {
      ::unlink(path.c_str());
      path.clear();
    }
    if (counted && held) counted->fetch_sub(held);
    held = 0;
  }
  ~incomingJob() {
    cleanup();
    if (taken) taken->fetch_sub(1);
    if (claim) claim->Abandon(token);
  }
};

namespace {

// A job that printed before, sent again: the first answer, nothing printed.
asio::awaitable<void> answerAgain(hostExchange& x, const incomingJob& job, const DeliveredJobs::Answer& a) {
  base::Logf("共享端: 作业「{}」（来自 {}）已经打印过，不再打印", job.doc, job.peer);
  co_await x.Reply(a.Status, kJSONType, a.Body);
}

// Whether the print system has the job marked `token` on `printer` after
// all: its number; none when it surely has not; an error when it can't
// tell. A host without a PDF printer can't ask and takes it as none.
asio::awaitable<Result<std::optional<int64_t>>> askMarked(std::shared_ptr<PDFPrinter> pdf, std::string printer,
                                                          std::string token) {
  if (!pdf) co_return std::optional<int64_t>{};
  auto find = [pdf, printer, token] { return pdf->FindMarked(printer, token); };
  co_return co_await hostRun(std::move(find));
}

}  // namespace

std::string Host::spoolDir() const {
  if (!TempDir.empty()) return TempDir;
  return base::platform::DataPath("spool");
}

void Host::logBusy(const incomingJob& job, std::string_view why) {
  using namespace std::chrono;
  const int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  int64_t last = busyLoggedAt.load();
  if ((last != 0 && now - last < duration_cast<milliseconds>(kBusyLogEvery).count()) ||
      !busyLoggedAt.compare_exchange_strong(last, now)) {
    busyUnlogged.fetch_add(1);
    return;
  }
  std::string others;
  if (int n = busyUnlogged.exchange(0); n > 0) others = fmt::format("（此前另有 {} 个作业被拒收）", n);
  base::Logf("共享端: 拒收作业「{}」（来自 {}）: {}{}", job.doc, job.peer, why, others);
}

std::string Host::spoolFull(uint64_t more) const {
  if (spoolBytes.load() + more > Limits.MaxSpoolBytes) return "待打印的数据已达上限";
  struct statvfs fs {};
  if (::statvfs(spoolDir().c_str(), &fs) == 0) {
    const uint64_t avail = uint64_t{fs.f_bavail} * fs.f_frsize;
    if (avail < Limits.SpoolReserve + more) return "磁盘空间不足";
  }
  return {};
}

asio::awaitable<std::optional<std::pair<int, std::string>>> Host::spoolOut(incomingJob& job,
                                                                            std::string_view data) {
  using failure = std::optional<std::pair<int, std::string>>;
  if (data.empty()) co_return std::nullopt;
  const uint64_t n = data.size();
  job.held += n;
  if (spoolBytes.fetch_add(n) + n > Limits.MaxSpoolBytes) {
    logBusy(job, "待打印的数据已达上限");
    co_return failure(std::in_place, 503, kBusy);
  }
  auto write = [fd = job.f.get(), &path = job.path, data, reserve = Limits.SpoolReserve]() -> failure {
    // The spool's file system keeps its reserve.
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) == 0 && uint64_t{fs.f_bavail} * fs.f_frsize < reserve + data.size()) {
      return failure(std::in_place, 503, kBusy);
    }
    if (auto st = base::WriteAll(fd, data, path); !st) {
      return failure(std::in_place, 400, "打印数据传输中断: " + st.error().message());
    }
    return std::nullopt;
  };
  auto st = co_await hostRun(std::move(write));
  if (st && st->first == 503) logBusy(job, "磁盘空间不足");
  co_return st;
}

asio::awaitable<std::optional<PrinterInfo>> Host::sharedPrinter(hostExchange& x) {
  if (!authorized(x)) {
    const std::string msg = kBadKey;
    co_await writeFailure(x, 401, msg);
    co_return std::nullopt;
  }
  const std::string printer = x.query().Get("printer");
  if (!config().Shared(printer)) {
    const std::string msg = "共享端没有共享打印机「" + printer + "」";
    co_await writeFailure(x, 404, msg);
    co_return std::nullopt;
  }
  auto listPrinters = [sp = Spool] { return sp->Printers(); };
  auto list = co_await hostRun(std::move(listPrinters));
  if (!list) {
    const std::string msg = list.error().message();
    co_await writeFailure(x, 500, msg);
    co_return std::nullopt;
  }
  for (auto& p : *list) {
    if (base::EqualFold(p.Name, printer)) co_return std::move(p);
  }
  const std::string msg = "共享端找不到打印机「" + printer + "」，可能已被删除";
  co_await writeFailure(x, 404, msg);
  co_return std::nullopt;
}

asio::awaitable<void> Host::finishJob(hostExchange& x, incomingJob& job, int status,
                                      std::string message, int64_t jobNumber) {
  job.rec.Millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - job.start)
                       .count();
  PrintResult res;
  if (!message.empty()) {
    job.rec.Error = message;
    res.Error = std::move(message);
  } else {
    job.rec.OK = true;
    res.OK = true;
    res.Job = jobNumber;
    status = 200;
  }
  std::string body = jsonBody(ToJSON(res));
  if (res.OK && job.claim) {
    // The print system has the job: its token is on disk before the
    // answer goes out, so that a repeat of it prints nothing.
    auto remember = [d = job.claim, token = job.token, answer = DeliveredJobs::Answer{status, body}] {
      (void)d->Printed(token, answer);
    };
    co_await hostRun(std::move(remember));
    job.claim.reset();
  }
  if (Log) {
    auto add = [log = Log, rec = job.rec] { log->Add(rec); };
    co_await hostRun(std::move(add));
  }
  co_await x.Reply(status, kJSONType, std::move(body));
}

asio::awaitable<void> Host::handOverFailed(hostExchange& x, incomingJob& job, const base::Error& err) {
  job.cleanup();
  if (job.claim) {
    auto asking = askMarked(PDF, job.p.Name, job.token);
    auto found = co_await std::move(asking);
    if (found && *found) {
      base::Logf("共享端: 作业「{}」（来自 {}）交给打印机时出错（{}），但打印系统已收下它（作业 {}）", job.doc,
                 job.peer, err.message(), **found);
      const std::string none;
      co_await finishJob(x, job, 200, none, job.raw ? **found : 0);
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
  const std::string msg = "交给打印机失败: " + err.message();
  co_await finishJob(x, job, 502, msg, 0);
}

asio::awaitable<bool> Host::checkEarlierCopy(hostExchange& x, incomingJob& job, const std::string& printer) {
  auto asking = askMarked(PDF, printer, job.token);
  auto found = co_await std::move(asking);
  if (found && !*found) co_return false;
  job.cleanup();
  if (found) {
    base::Logf("共享端: 作业「{}」（来自 {}）已经交给打印系统（作业 {}），不再打印", job.doc, job.peer, **found);
    const std::string none;
    co_await finishJob(x, job, 200, none, job.raw ? **found : 0);
    co_return true;
  }
  // Still nobody can tell: a passing refusal, and the token stays blocked.
  job.claim->Unsure(job.token, printer);
  job.claim.reset();
  logBusy(job, "无法确认上次是否已交给打印机: " + found.error().message());
  const std::string msg = kBusy;
  co_await writeFailure(x, 503, msg);
  co_return true;
}

asio::awaitable<bool> Host::answerRepeat(hostExchange& x, incomingJob& job) {
  if (job.token.empty() || !delivered) co_return false;
  std::optional<asio::steady_timer> look;
  for (;;) {
    auto begun = delivered->Begin(job.token);
    switch (begun.claim) {
      case DeliveredJobs::Claim::Print:
        job.claim = delivered;
        co_return false;
      case DeliveredJobs::Claim::Check: {
        job.claim = delivered;
        auto checking = checkEarlierCopy(x, job, begun.printer);
        co_return co_await std::move(checking);
      }
      case DeliveredJobs::Claim::Printed:
        if (auto a = delivered->Find(job.token)) {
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

asio::awaitable<std::unique_ptr<incomingJob>> Host::receiveJob(hostExchange& x,
                                                               const char* extension) {
  if (x.method() != http::verb::post) {
    std::string empty;
    co_await x.Reply(405, "", empty);
    co_return nullptr;
  }
  auto p = co_await sharedPrinter(x);
  if (!p) co_return nullptr;

  auto job = std::make_unique<incomingJob>();
  job->p = std::move(*p);
  job->doc = std::string(base::TrimSpace(x.query().Get("doc")));
  job->peer = std::string(base::TrimSpace(x.query().Get("from")));
  job->start = std::chrono::steady_clock::now();
  if (job->doc.empty()) job->doc = kDefaultDoc;
  if (job->peer.empty()) job->peer = x.peer();
  job->rec.Dir = "in";
  job->rec.Printer = job->p.Name;
  job->rec.Doc = job->doc;
  job->rec.Peer = job->peer;
  if (std::string token = x.header(kJobHeader); ValidJobToken(token)) job->token = std::move(token);
  if (!job->token.empty() && delivered) {
    // A job that printed before is answered at once; its data is not read.
    if (auto a = delivered->Find(job->token)) {
      co_await answerAgain(x, *job, *a);
      co_return nullptr;
    }
  }

  const std::string dir = spoolDir();
  if (auto st = base::MkdirAll(dir, kSpoolDirMode); !st) {
    const std::string msg = st.error().message();
    co_await finishJob(x, *job, 500, msg, 0);
    co_return nullptr;
  }
  // Too many jobs at once, or the spool full: the sender tries again later.
  // Not a job of the history, only a refusal.
  std::string why;
  if (jobsAtOnce.fetch_add(1) >= Limits.MaxJobs) {
    jobsAtOnce.fetch_sub(1);
    why = fmt::format("已有 {} 个作业正在接收或打印", Limits.MaxJobs);
  } else {
    job->taken = &jobsAtOnce;
    why = spoolFull(0);
  }
  if (!why.empty()) {
    logBusy(*job, why);
    const std::string msg = kBusy;
    co_await writeFailure(x, 503, msg);
    co_return nullptr;
  }
  auto f = createSpoolFile(dir, extension, job->path);
  if (!f) {
    job->path.clear();
    const std::string msg = f.error().message();
    co_await finishJob(x, *job, 500, msg, 0);
    co_return nullptr;
  }
  job->f = std::move(*f);
  job->counted = &spoolBytes;

  // The body goes through the decompressor into the file as it arrives.
  // Until the first gzip header has been read whole, any failure means the
  // data is not a gzip stream at all.
  GzipDecoder dec;
  std::vector<char> in(kBodyChunk);
  std::vector<char> out(kSpoolPiece);
  size_t filled = 0;  // of out, not yet in the file
  uint64_t copied = 0;
  uint64_t wire = 0;
  uint64_t sinceYield = 0;
  bool bodyEnd = false;
  std::optional<std::pair<int, std::string>> failure;
  auto fail = [&](const base::Error& e) {
    if (!dec.HeaderDone()) {
      failure.emplace(400, "打印数据不完整: " + e.message());
    } else {
      failure.emplace(400, "打印数据传输中断: " + e.message());
    }
  };
  const uint64_t limit = Limits.MaxJobBytes;
  for (;;) {
    if (dec.NeedInput()) {
      if (bodyEnd) {
        if (auto st = dec.Finish(); !st) fail(st.error());
        break;
      }
      // What has come is on disk before the sender is waited for again.
      if (filled > 0) {
        auto write = spoolOut(*job, std::string_view(out.data(), filled));
        failure = co_await std::move(write);
        filled = 0;
        if (failure) break;
      }
      auto n = co_await x.ReadBody(in.data(), in.size());
      if (!n) {
        fail(n.error());
        break;
      }
      if (*n == 0) {
        bodyEnd = true;
        continue;
      }
      wire += *n;
      dec.Feed(std::string_view(in.data(), *n));
    }
    // At most one byte beyond the limit is ever asked for.
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(out.size() - filled, limit + 1 - copied));
    auto got = dec.Read(out.data() + filled, want);
    if (!got) {
      fail(got.error());
      break;
    }
    if (*got == 0) continue;
    filled += *got;
    copied += *got;
    if (copied > limit) {
      failure.emplace(413, "打印数据超过 4 GB");
      break;
    }
    if (filled == out.size()) {
      auto write = spoolOut(*job, std::string_view(out.data(), filled));
      failure = co_await std::move(write);
      filled = 0;
      if (failure) break;
    }
    sinceYield += *got;
    if (sinceYield >= kYieldEvery) {
      sinceYield = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  if (!failure && filled > 0) {
    auto write = spoolOut(*job, std::string_view(out.data(), filled));
    failure = co_await std::move(write);
  }
  if (failure && failure->first == 503) {
    // A passing refusal, like the one before the body: no job of the history.
    job->cleanup();
    const std::string msg = failure->second;
    co_await writeFailure(x, 503, msg);
    co_return nullptr;
  }
  if (failure) {
    job->cleanup();
    const int status = failure->first;
    const std::string msg = failure->second;
    co_await finishJob(x, *job, status, msg, 0);
    co_return nullptr;
  }
  job->rec.Bytes = static_cast<int64_t>(copied);
  job->rec.Wire = static_cast<int64_t>(wire);
  if (::lseek(job->f.get(), 0, SEEK_SET) != 0) {
    base::Error e = base::Error::Sys("seek", job->path, errno);
    job->rec.Bytes = 0;
    job->rec.Wire = 0;
    job->cleanup();
    const std::string msg = e.message();
    co_await finishJob(x, *job, 500, msg, 0);
    co_return nullptr;
  }
  co_return job;
}

asio::awaitable<void> Host::handlePrint(hostExchange& x) {
  activeGuard busy(active);
  auto job = co_await receiveJob(x, ".prn");
  if (!job) co_return;
  job->raw = true;
  if (co_await answerRepeat(x, *job)) co_return;
  const std::string doc = decorated(job->doc, job->peer);
  auto printRaw = [sp = Spool, &job, &doc] {
    fdReader r(job->f.get(), job->path);
    return sp->PrintRaw(job->p.Name, doc, r, job->token);
  };
  auto num = co_await hostRun(std::move(printRaw));
  if (!num) {
    co_await handOverFailed(x, *job, num.error());
  } else {
    const std::string none;
    co_await finishJob(x, *job, 200, none, *num);
  }
  job->cleanup();
}

asio::awaitable<void> Host::handlePrintPDF(hostExchange& x) {
  if (!PDF) {
    const std::string msg = kNoPDF;
    co_await writeFailure(x, 501, msg);
    co_return;
  }
  activeGuard busy(active);
  auto job = co_await receiveJob(x, ".pdf");
  if (!job) co_return;

  char head[kPDFHeadLen];
  ssize_t n;
  do {
    n = ::pread(job->f.get(), head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || std::string_view(head, static_cast<size_t>(n)).find("%PDF-") == std::string_view::npos) {
    job->cleanup();
    const std::string msg = kNotPDF;
    co_await finishJob(x, *job, 415, msg, 0);
    co_return;
  }

  if (co_await answerRepeat(x, *job)) co_return;

  PDFOptions options = ParsePDFOptions(x.query());
  if (!options.Source.empty()) {
    auto askCaps = [pdf = PDF, name = job->p.Name] { return pdf->Caps(name); };
    auto caps = co_await hostRun(std::move(askCaps));
    std::vector<std::string> trays;
    if (caps && caps->Sources) trays = *caps->Sources;
    options.Source = ResolveSource(options.Source, trays);
  }
  job->f.reset();
  const std::string doc = decorated(job->doc, job->peer);
  auto printPDF = [pdf = PDF, &job, &doc, &options] {
    return pdf->PrintPDF(job->p.Name, doc, job->path, options, job->token);
  };
  auto st = co_await hostRun(std::move(printPDF));
  if (!st) {
    co_await handOverFailed(x, *job, st.error());
  } else {
    const std::string none;
    co_await finishJob(x, *job, 200, none, 0);
  }
  job->cleanup();
}

}  // namespace rprint
