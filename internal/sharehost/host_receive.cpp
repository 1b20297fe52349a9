// Receiving print jobs: the checks every printer request passes, the places
// a job takes (jobs at once, the spool's bytes and free space), and its
// body decompressed straight into a spool file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

#include "internal/base/fold.h"
#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/codec/gzip.h"
#include "internal/sharehost/host_http.h"
#include "internal/sharehost/incoming_job.h"

namespace sharehost {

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
constexpr int kSpoolDirMode = 0700;
constexpr int kSpoolFileMode = 0600;
constexpr int kCreateTries = 10000;
constexpr const char* kDefaultDoc = "远程打印";
// Refusals of a busy host are logged at most once in this time (senders
// try again and again while it is busy); the line counts the others.
constexpr std::chrono::seconds kBusyLogEvery{10};

const hostRefusal kBadKey{401, "访问口令不对"};
const hostRefusal kTooBig{413, "打印数据超过 4 GB"};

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

// Back to the start of the spool file, for the print system to read.
std::optional<hostRefusal> rewind(incomingJob& job) {
  if (::lseek(job.f.get(), 0, SEEK_SET) == 0) return std::nullopt;
  base::Error e = base::Error::Sys("seek", job.path, errno);
  job.rec.Bytes = 0;
  job.rec.Wire = 0;
  return hostRefusal{500, e.message()};
}

// A job's body decompressed into pieces for its spool file, with its
// counts: the body's bytes (`wire`) and the decompressed ones (`copied`),
// never more than `limit` + 1 of them.
class inflater {
 public:
  explicit inflater(uint64_t limit) : limit_(limit), in_(kBodyChunk), out_(kSpoolPiece) {}

  // Everything fed is consumed: the body's next bytes are wanted.
  bool needInput() const { return dec_.NeedInput(); }
  // Where the body's next bytes go, and how many fit.
  char* input() { return in_.data(); }
  size_t inputRoom() const { return in_.size(); }
  // `n` bytes of the body arrived in input(); they stay there until
  // needInput() is true again.
  void fed(size_t n) {
    wire_ += n;
    dec_.Feed(std::string_view(in_.data(), n));
  }
  // Decompresses what it can into the piece: the bytes added, or the
  // refusal for broken data or data beyond the limit.
  std::expected<size_t, hostRefusal> inflate() {
    // At most one byte beyond the limit is ever asked for.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(out_.size() - filled_, limit_ + 1 - copied_));
    auto got = dec_.Read(out_.data() + filled_, want);
    if (!got) return std::unexpected(broken(got.error()));
    filled_ += *got;
    copied_ += *got;
    if (copied_ > limit_) return std::unexpected(kTooBig);
    return *got;
  }
  // The body ended; the refusal when the gzip stream had not.
  std::optional<hostRefusal> finish() {
    if (auto st = dec_.Finish(); !st) return broken(st.error());
    return std::nullopt;
  }
  // Why reading or decompressing the body failed. Until the first gzip
  // header has been read whole, any failure means the data is not a gzip
  // stream at all.
  hostRefusal broken(const base::Error& e) const {
    if (!dec_.HeaderDone()) return {400, "打印数据不完整: " + e.message()};
    return {400, "打印数据传输中断: " + e.message()};
  }
  // The decompressed bytes not yet in the spool file.
  std::string_view piece() const { return {out_.data(), filled_}; }
  bool pieceFull() const { return filled_ == out_.size(); }
  void pieceWritten() { filled_ = 0; }
  uint64_t copied() const { return copied_; }
  uint64_t wire() const { return wire_; }

 private:
  const uint64_t limit_;
  codec::GzipDecoder dec_;
  std::vector<char> in_;
  std::vector<char> out_;
  size_t filled_ = 0;
  uint64_t copied_ = 0;
  uint64_t wire_ = 0;
};

}  // namespace

std::string Host::spoolDir() const {
  if (!TempDir.empty()) return TempDir;
  return base::platform::DataPath("spool");
}

void Host::logBusy(const incomingJob& job, std::string_view why) {
  using namespace std::chrono;
  const int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  int64_t last = busyLoggedAt_.load();
  if ((last != 0 && now - last < duration_cast<milliseconds>(kBusyLogEvery).count()) ||
      !busyLoggedAt_.compare_exchange_strong(last, now)) {
    busyUnlogged_.fetch_add(1);
    return;
  }
  std::string others;
  if (int n = busyUnlogged_.exchange(0); n > 0) others = fmt::format("（此前另有 {} 个作业被拒收）", n);
  base::Logf("共享端: 拒收作业「{}」（来自 {}）: {}{}", job.doc, job.peer, why, others);
}

std::string Host::spoolFull(uint64_t more) const {
  if (spoolBytes_.load() + more > Limits.MaxSpoolBytes) return "待打印的数据已达上限";
  if (auto avail = base::platform::FreeBytes(spoolDir()); avail && *avail < Limits.SpoolReserve + more) {
    return "磁盘空间不足";
  }
  return {};
}

asio::awaitable<std::optional<hostRefusal>> Host::spoolOut(incomingJob& job, std::string_view data) {
  if (data.empty()) co_return std::nullopt;
  const uint64_t n = data.size();
  job.held += n;
  if (spoolBytes_.fetch_add(n) + n > Limits.MaxSpoolBytes) {
    logBusy(job, "待打印的数据已达上限");
    co_return kHostBusy;
  }
  auto write = [fd = job.f.get(), &path = job.path, data,
                reserve = Limits.SpoolReserve]() -> std::optional<hostRefusal> {
    // The spool's file system keeps its reserve.
    if (auto avail = base::platform::FreeBytes(fd); avail && *avail < reserve + data.size()) {
      return kHostBusy;
    }
    if (auto st = base::WriteAll(fd, data, path); !st) {
      return hostRefusal{400, "打印数据传输中断: " + st.error().message()};
    }
    return std::nullopt;
  };
  auto st = co_await hostRun(std::move(write));
  if (st && st->status == 503) logBusy(job, "磁盘空间不足");
  co_return st;
}

asio::awaitable<std::expected<rprint::PrinterInfo, hostRefusal>> Host::findShared(const hostExchange& x) {
  if (!authorized(x)) co_return std::unexpected(kBadKey);
  const std::string printer = x.query().Get("printer");
  if (!config().Shared(printer)) {
    co_return std::unexpected(hostRefusal{404, "共享端没有共享打印机「" + printer + "」"});
  }
  auto listPrinters = [sp = Spool] { return sp->Printers(); };
  auto list = co_await hostRun(std::move(listPrinters));
  if (!list) co_return std::unexpected(hostRefusal{500, list.error().message()});
  for (auto& p : *list) {
    if (base::EqualFold(p.Name, printer)) co_return std::move(p);
  }
  co_return std::unexpected(hostRefusal{404, "共享端找不到打印机「" + printer + "」，可能已被删除"});
}

asio::awaitable<std::optional<rprint::PrinterInfo>> Host::sharedPrinter(hostExchange& x) {
  auto found = co_await findShared(x);
  if (found) co_return std::move(*found);
  co_await writeFailure(x, found.error());
  co_return std::nullopt;
}

asio::awaitable<std::unique_ptr<incomingJob>> Host::admitJob(hostExchange& x) {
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
  if (std::string token = x.header(rprint::kJobHeader); ValidJobToken(token)) job->token = std::move(token);
  if (!job->token.empty() && delivered_) {
    // A job that printed before is answered at once; its data is not read.
    if (auto a = delivered_->Find(job->token)) {
      co_await answerAgain(x, *job, *a);
      co_return nullptr;
    }
  }
  co_return job;
}

std::optional<hostRefusal> Host::openSpool(incomingJob& job, const char* extension) {
  const std::string dir = spoolDir();
  if (auto st = base::MkdirAll(dir, kSpoolDirMode); !st) return hostRefusal{500, st.error().message()};
  // Too many jobs at once, or the spool full: the sender tries again later.
  std::string why;
  if (jobsAtOnce_.fetch_add(1) >= Limits.MaxJobs) {
    jobsAtOnce_.fetch_sub(1);
    why = fmt::format("已有 {} 个作业正在接收或打印", Limits.MaxJobs);
  } else {
    job.taken = &jobsAtOnce_;
    why = spoolFull(0);
  }
  if (!why.empty()) {
    logBusy(job, why);
    return kHostBusy;
  }
  auto f = createSpoolFile(dir, extension, job.path);
  if (!f) {
    job.path.clear();  // not ours: never deleted
    return hostRefusal{500, f.error().message()};
  }
  job.f = std::move(*f);
  job.counted = &spoolBytes_;
  return std::nullopt;
}

asio::awaitable<std::optional<hostRefusal>> Host::spoolBody(hostExchange& x, incomingJob& job) {
  inflater body(Limits.MaxJobBytes);
  uint64_t sinceYield = 0;
  for (;;) {
    if (body.needInput()) {
      // What has come is on disk before the sender is waited for again.
      if (auto no = co_await spoolOut(job, body.piece())) co_return no;
      body.pieceWritten();
      auto n = co_await x.ReadBody(body.input(), body.inputRoom());
      if (!n) co_return body.broken(n.error());
      if (*n == 0) break;
      body.fed(*n);
      continue;
    }
    auto got = body.inflate();
    if (!got) co_return got.error();
    if (body.pieceFull()) {
      if (auto no = co_await spoolOut(job, body.piece())) co_return no;
      body.pieceWritten();
    }
    sinceYield += *got;
    if (sinceYield >= kYieldEvery) {
      sinceYield = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  if (auto no = body.finish()) co_return no;
  if (auto no = co_await spoolOut(job, body.piece())) co_return no;
  job.rec.Bytes = static_cast<int64_t>(body.copied());
  job.rec.Wire = static_cast<int64_t>(body.wire());
  co_return std::nullopt;
}

asio::awaitable<void> Host::refuseJob(hostExchange& x, incomingJob& job, const hostRefusal& r) {
  job.cleanup();
  if (r.status == kHostBusy.status) {
    // A passing refusal, like the one before the body: no job of the history.
    co_await writeFailure(x, r);
    co_return;
  }
  co_await finishJob(x, job, &r, 0);
}

asio::awaitable<std::unique_ptr<incomingJob>> Host::receiveJob(hostExchange& x, const char* extension) {
  auto job = co_await admitJob(x);
  if (!job) co_return nullptr;
  std::optional<hostRefusal> no = openSpool(*job, extension);
  if (!no) no = co_await spoolBody(x, *job);
  if (!no) no = rewind(*job);
  if (no) {
    co_await refuseJob(x, *job, *no);
    co_return nullptr;
  }
  co_return job;
}

}  // namespace sharehost
