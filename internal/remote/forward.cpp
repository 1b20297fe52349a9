#include "internal/remote/forward.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <dirent.h>

#include <algorithm>
#include <set>

#include "internal/base/async.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/server.h"
#include "internal/base/task.h"
#include "internal/remote/client.h"

namespace rprint {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
namespace beast = boost::beast;

namespace {

void closeNormally(tcp::socket& s) {
  error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

// How long the accept loop pauses after an accept error (no descriptors
// left, ...): at first, and at most.
constexpr base::AcceptRetry kAcceptRetry{std::chrono::milliseconds(20), kAcceptPause};

}  // namespace

// A job's state that a stop reaches from outside, on the job's strand.
struct jobCtl {
  tcp::socket* local = nullptr;
  postInfo* info = nullptr;
  bool stopping = false;  // the service stops: hand back now
  bool started = false;   // the job's first byte came
};

namespace {

// The job as the print system sends it: each read waits at most `idle` for
// data (the idle reader), through a buffer of kJobBufferSize bytes, and
// every byte read also goes to the job's copy while there is one. The copy
// is written on the blocking pool, never on the network threads.
class localJob : public JobReader {
 public:
  localJob(tcp::socket& c, std::chrono::milliseconds idle, jobCtl& ctl)
      : c_(c), idle_(idle), ctl_(ctl), buf_(kJobBufferSize) {}
  ~localJob() override { DropCopy(); }

  // Starts a copy named `prefix` + a unique tail; an error leaves the job
  // without one.
  Result<void> StartCopy(const std::string& prefix) {
    std::string tmpl = prefix + "XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return std::unexpected(base::Error::Sys("create", tmpl, errno));
    ::fchmod(fd, 0600);
    copy_ = base::Fd(fd);
    copyPath_ = tmpl;
    return base::Ok();
  }
  bool HasCopy() const { return !copyPath_.empty() && !copyBroken_; }
  bool CopyBroken() const { return copyBroken_; }
  const std::string& CopyError() const { return copyErr_; }
  const std::string& CopyPath() const { return copyPath_; }
  bool Complete() const { return eof_; }
  // Puts the copy's data on disk and closes its file, keeping the file.
  asio::awaitable<Result<void>> CloseCopy() {
    if (copyBroken_) co_return base::Fail(copyErr_);
    auto close = [fd = copy_.release(), path = copyPath_]() -> Result<void> {
      base::Fd f(fd);
      if (::fsync(f.get()) != 0) return base::Fail(base::Error::Sys("fsync", path, errno));
      if (::close(f.release()) != 0) return base::Fail(base::Error::Sys("close", path, errno));
      return base::Ok();
    };
    co_return co_await base::RunBlocking(std::move(close));
  }
  // Deletes the copy; the job goes on without one.
  void DropCopy() {
    copyBroken_ = false;
    copy_.reset();
    if (!copyPath_.empty()) ::unlink(copyPath_.c_str());
    copyPath_.clear();
  }
  // Forgets the copy without deleting it.
  void KeepCopy() {
    copy_.reset();
    copyPath_.clear();
  }

  // Waits for the first byte without consuming it: false when the job ended
  // (or failed) before it.
  asio::awaitable<bool> Peek() {
    if (pos_ < end_) co_return true;
    auto n = co_await fill();
    co_return n && *n > 0;
  }

  asio::awaitable<Result<size_t>> Read(char* out, size_t n) override {
    if (pos_ == end_) {
      auto got = co_await fill();
      if (!got || *got == 0) co_return got;
    }
    size_t k = std::min(n, end_ - pos_);
    std::memcpy(out, buf_.data() + pos_, k);
    pos_ += k;
    co_return k;
  }

  // Reads the rest of the job into the copy. Fails as soon as the copy
  // can't be written: the print system is still sending and keeps the job.
  asio::awaitable<Result<void>> Drain() {
    pos_ = end_;
    for (;;) {
      if (copyBroken_) co_return base::Fail("作业副本写入失败: " + copyErr_);
      auto n = co_await fill();
      if (!n) co_return std::unexpected(n.error());
      if (copyBroken_) co_return base::Fail("作业副本写入失败: " + copyErr_);
      if (*n == 0) co_return base::Ok();
      pos_ = end_;
    }
  }

  // Reads, without waiting, what the print system has sent already (into
  // the copy as always): the job is complete afterwards when its end was
  // among it. A read error leaves the job incomplete.
  asio::awaitable<void> ReadBuffered() {
    pos_ = end_;
    while (!eof_ && !err_) {
      error_code ec;
      c_.non_blocking(true, ec);
      size_t n = ec ? 0 : c_.read_some(asio::buffer(buf_), ec);
      error_code ignored;
      c_.non_blocking(false, ignored);
      if (ec == asio::error::would_block || ec == asio::error::try_again) co_return;
      if (ec == asio::error::eof) {
        eof_ = true;
        co_return;
      }
      if (ec) {
        err_ = base::Error("读本机作业失败: " + ec.message(), ec.value());
        co_return;
      }
      end_ = n;
      total_ += static_cast<int64_t>(n);
      co_await tee(n);
      pos_ = end_;
    }
  }

  int64_t Total() const { return total_; }

 private:
  asio::awaitable<Result<size_t>> fill() {
    if (eof_) co_return size_t{0};
    if (err_) co_return std::unexpected(*err_);
    // The idle limit cancels the read itself: a read is either aborted
    // with nothing consumed or completes with its data, never both lost.
    struct idleState {
      bool done = false;
      bool fired = false;
    };
    auto st = std::make_shared<idleState>();
    asio::steady_timer idle(co_await asio::this_coro::executor, idle_);
    idle.async_wait([st, &c = c_](error_code e) {
      if (e || st->done) return;
      st->fired = true;
      error_code ignored;
      c.cancel(ignored);
    });
    auto [ec, n] = co_await c_.async_read_some(asio::buffer(buf_), asio::as_tuple(asio::use_awaitable));
    st->done = true;
    idle.cancel();
    // Cancelled from outside (the share host answered first, or its
    // connection was cut by a stop) before data came: nothing was consumed,
    // and the job can still be read later.
    if (ec == asio::error::operation_aborted && !st->fired) {
      co_return base::Fail("读本机作业被取消");
    }
    if (st->fired && (ec == asio::error::operation_aborted || n == 0)) {
      err_ = base::Error(fmt::format("本机打印系统 {} 秒没有送来数据",
                                     std::chrono::duration_cast<std::chrono::seconds>(idle_).count()));
      co_return std::unexpected(*err_);
    }
    if (ec == asio::error::eof) {
      eof_ = true;
      co_return size_t{0};
    }
    if (ec) {
      err_ = ctl_.stopping ? base::Error("服务停止") : base::Error("读本机作业失败: " + ec.message(), ec.value());
      co_return std::unexpected(*err_);
    }
    pos_ = 0;
    end_ = n;
    total_ += static_cast<int64_t>(n);
    co_await tee(n);
    co_return n;
  }

  asio::awaitable<void> tee(size_t n) {
    if (!copy_ || copyBroken_) co_return;
    auto write = [fd = copy_.get(), p = buf_.data(), n, path = copyPath_] {
      return base::WriteAll(fd, std::string_view(p, n), path);
    };
    auto st = co_await base::RunBlocking(std::move(write));
    if (!st) {
      copyBroken_ = true;
      copyErr_ = st.error().message();
    }
  }

  tcp::socket& c_;
  std::chrono::milliseconds idle_;
  jobCtl& ctl_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  std::optional<base::Error> err_;
  int64_t total_ = 0;
  base::Fd copy_;
  std::string copyPath_;
  bool copyBroken_ = false;
  std::string copyErr_;
};

// How a hand-back ended.
enum class handedBack {
  Held,     // on hold in the local queue
  Waiting,  // its copy waits in the service: the hand-back is tried again at the next probe
  Reset,    // the print system's connection was reset: the print system keeps the job
};

// Why the job goes back.
struct failure {
  std::string error;
  bool hostAnswered = false;  // the share host was reached (a failed delivery)
  bool uncertain = false;     // the share host had the whole job and did not answer
};

std::string metaPath(const std::string& copy) { return copy + ".meta"; }

void dropCopyFiles(const std::string& copy) {
  if (copy.empty()) return;
  ::unlink(copy.c_str());
  ::unlink(metaPath(copy).c_str());
}

// Hands a job that could not be delivered back to its local queue on hold:
// the rest of the job goes into the copy, the copy is put on disk and
// registered, then the print system's connection closes normally and the
// copy is submitted held. Without a holder or a complete copy the
// connection is reset instead, so that the print system keeps the job.
asio::awaitable<handedBack> handBack(Forwarder& f, const std::shared_ptr<heldStore>& held, jobCtl& ctl,
                                     tcp::socket& local, localJob& job, const CurrentDocInfo& cur,
                                     const PDFOptions& opts, const std::string& doc,
                                     std::optional<HeldJob> prior, const failure& why) {
  const Remote& R = f.R;
  auto reset = [&](const std::string& cause) {
    abort(local);
    job.DropCopy();
    if (!cause.empty()) base::Logf("远程打印 {}: 作业「{}」交给本机打印系统重试: {}", R.LocalName, doc, cause);
    return handedBack::Reset;
  };
  if (!f.Holder || !held) co_return reset("");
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
  if (auto st = co_await job.CloseCopy(); !st) co_return reset("作业副本写入失败: " + st.error().message());

  auto now = std::chrono::system_clock::now();
  HeldJob e;
  if (prior) {
    e = std::move(*prior);
  } else {
    e.Since = now;
    e.Backoff = f.BackoffStart;
  }
  e.ID = heldStore::PendingID();
  e.Queue = R.QueueName();
  e.Doc = doc;
  e.User = cur.User;
  e.Raw = R.Mode != "pdf";
  e.Options = opts;
  e.Path = job.CopyPath();
  e.Bytes = job.Total();
  e.State = why.uncertain ? kStateUncertain : kStateHeld;
  if (why.hostAnswered) e.Attempts++;
  e.Error = why.error;
  e.Next = now + e.Backoff;
  e.Backoff = std::min(e.Backoff * 2, f.BackoffMax);
  e.Manual = e.Attempts >= kMaxAttempts;
  e.Token = heldStore::NewToken();

  // The copy is marked complete before the print system lets go of the
  // job: after a crash from here on the next start hands it back.
  auto mark = [path = metaPath(e.Path), text = HeldJobText(e)] {
    return base::WriteFileAtomic(path, text, 0600);
  };
  if (auto st = co_await base::RunBlocking(std::move(mark)); !st) {
    ::unlink(metaPath(e.Path).c_str());
    co_return reset("作业副本写入失败: " + st.error().message());
  }
  job.KeepCopy();
  // Claimed before it is listed, so that a probe leaves its hand-back to us.
  held->Claim(e.ID);
  // A failed save is logged by the store; the copy's mark stands in for it.
  auto add = [held, e] { return held->Add(e); };
  (void)co_await base::RunBlocking(std::move(add));
  closeNormally(local);

  auto id = co_await f.submitOne(e, true);
  if (!id) co_return handedBack::Waiting;
  if (e.State == kStateUncertain) {
    base::Logf("远程打印 {}: 作业「{}」可能已经打印，在本机队列暂停（作业 {}），等用户确认", R.LocalName, doc, *id);
  } else {
    base::Logf("远程打印 {}: 作业「{}」在本机队列暂停（作业 {}），共享端恢复后自动打印", R.LocalName, doc, *id);
  }
  co_return handedBack::Held;
}

}  // namespace

void abort(tcp::socket& conn) {
  error_code ec;
  conn.set_option(asio::socket_base::linger(true, 0), ec);
  conn.close(ec);
}

Forwarder::~Forwarder() = default;

namespace {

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

bool Forwarder::closedNow() {
  std::lock_guard lk(mu);
  return closed;
}

Result<void> Forwarder::Start() {
  if (!Executor) return base::Fail("转发没有可用的执行器");
  // A port beyond 16 bits would wrap to another one; a key with a line break
  // could never be sent.
  if (R.LocalPort < 0 || R.LocalPort > 65535) return base::Fail(fmt::format("本机端口 {} 超出范围", R.LocalPort));
  if (auto st = checkKey(R.Key); !st) return st;
  strand_.emplace(asio::make_strand(Executor));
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
  opts.retry = kAcceptRetry;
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
  srv_ = std::make_shared<base::Server>(Executor, std::move(*ln), std::move(opts), std::move(connect));
  port_ = srv_->Port();
  probeTimer_ = std::make_shared<asio::steady_timer>(*strand_);
  if (!HeldDir.empty()) {
    if (auto st = base::MkdirAll(HeldDir, 0700); !st) {
      base::Logf("远程打印 {}: 建暂存目录失败: {}", R.LocalName, st.error().message());
    }
    ::chmod(HeldDir.c_str(), 0700);
    held_ = heldStore::Open(HeldDir, R.ID);
    if (held_->FirstStart()) reconcile();
    held_->SetOnAdd([weak] {
      if (auto self = weak.lock()) self->kickProbe();
    });
  }
  srv_->Start();
  if (held_ && held_->NeedsProbe()) kickProbe();
  return base::Ok();
}

// The copies of this remote in the spool folder against its list, once per
// process: a complete copy that is not on the list (the service ended
// between the two) joins it, to be handed back at the next probe; an
// incomplete one goes, since its job stayed with the print system, and so
// does one whose job the list already has in the print system; a job on
// the list whose copy is gone can never be handed back and is dropped.
void Forwarder::reconcile() {
  std::set<std::string> listed, inQueue;
  for (const auto& j : held_->List()) {
    if (j.ID > 0) {
      if (!j.Token.empty()) inQueue.insert(j.Token);
      continue;
    }
    if (::access(j.Path.c_str(), R_OK) != 0) {
      base::Logf("远程打印 {}: 作业「{}」的副本 {} 不见了，无法交回本机队列", R.LocalName, j.Doc, j.Path);
      (void)held_->Remove(j.ID);
      continue;
    }
    listed.insert(j.Path);
  }
  const std::string prefix = "job-" + R.ID + "-";
  std::vector<std::string> names;
  if (DIR* d = ::opendir(HeldDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.starts_with(prefix)) names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = HeldDir + "/" + name;
    if (name.ends_with(".meta") || name.ends_with(".tmp")) {
      std::string copy = name.ends_with(".meta") ? path.substr(0, path.size() - 5) : "";
      if (copy.empty() || ::access(copy.c_str(), F_OK) != 0) ::unlink(path.c_str());
      continue;
    }
    if (listed.count(path)) continue;
    auto text = base::ReadFile(path + ".meta");
    auto job = text ? ParseHeldJob(*text) : Result<HeldJob>(std::unexpected(text.error()));
    if (!job) {
      base::Logf("远程打印 {}: 删除不完整的作业副本 {}", R.LocalName, name);
      ::unlink(path.c_str());
      ::unlink((path + ".meta").c_str());
      continue;
    }
    // Handed back, and noted, just before the service ended.
    if (!job->Token.empty() && inQueue.count(job->Token)) {
      dropCopyFiles(path);
      continue;
    }
    job->ID = heldStore::PendingID();
    job->Path = path;
    base::Logf("远程打印 {}: 找到未交回的作业「{}」，交回本机队列", R.LocalName, job->Doc);
    (void)held_->Add(*job);
  }
}

void Forwarder::Stop() {
  {
    std::lock_guard lk(mu);
    closed = true;
  }
  if (srv_) srv_->CloseListener();
  if (!strand_) return;
  auto timer = probeTimer_;
  asio::post(*strand_, [timer] {
    if (timer) timer->cancel();
  });
}

base::TaskGroup* Forwarder::Jobs() { return srv_ ? &srv_->Tasks() : nullptr; }

int Forwarder::Busy() const { return srv_ ? static_cast<int>(srv_->Tasks().Size()) : 0; }

void Forwarder::HandBackNow() {
  if (srv_) srv_->Tasks().Cancel();
}

std::vector<std::string> Forwarder::addrsNoLock() const { return addrs_ ? *addrs_ : R.AddrList(); }

std::vector<std::string> Forwarder::Addrs() {
  std::lock_guard lk(mu);
  return addrsNoLock();
}

void Forwarder::SetAddrs(std::vector<std::string> addrs) {
  std::lock_guard lk(mu);
  // A last good address that is no longer stored is not dialled first.
  if (std::find(addrs.begin(), addrs.end(), lastGood) == addrs.end()) lastGood.clear();
  addrs_ = std::move(addrs);
}

void Forwarder::ReleaseNow() {
  {
    std::lock_guard lk(mu);
    if (closed || !strand_ || !held_) return;
  }
  auto self = shared_from_this();
  asio::post(*strand_, [self] { self->releaseAll_ = true; });
  kickProbe();
}

std::vector<std::string> Forwarder::addrOrder() {
  std::string good, bad;
  std::vector<std::string> addrs;
  {
    std::lock_guard lk(mu);
    good = lastGood;
    bad = notHost;
    addrs = addrsNoLock();
  }
  std::vector<std::string> out;
  if (!good.empty() && good != bad) out.push_back(good);
  for (const auto& a : addrs) {
    if (a != good && a != bad) out.push_back(a);
  }
  for (const auto& a : addrs) {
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
  base::Error last;
  for (const auto& a : list) {
    auto s = co_await dialTCP(a, R.Port, DialTimeout);
    if (s) {
      {
        std::lock_guard lk(mu);
        lastGood = a;
      }
      if (OnAnswer) OnAnswer(current(), a);
      co_return dialed{std::move(*s), a};
    }
    last = s.error();
  }
  if (OnLost) OnLost(current());
  co_return std::unexpected(last);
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

  auto start = std::chrono::steady_clock::now();
  JobRecord rec;
  rec.Dir = "out";
  rec.Printer = R.LocalName;
  rec.Peer = R.HostName;
  const std::string queue = R.QueueName();
  const bool pdf = R.Mode == "pdf";

  CurrentDocInfo cur;
  if (Spool) {
    auto ask = [sp = Spool, queue] { return sp->CurrentDoc(queue); };
    cur = co_await base::RunBlocking(std::move(ask));
    rec.Doc = cur.Doc;
  }
  PDFOptions opts;
  if (pdf && Options) {
    auto ask = [f = Options, queue] { return f(queue); };
    opts = (co_await base::RunBlocking(std::move(ask))).first;
  }
  // A released job coming back keeps its attempts and back-off if it fails
  // again, and the options read when it was first printed: it went back
  // to the print system as the device's data, with those options only
  // noted on the job.
  std::optional<HeldJob> prior;
  if (held_) prior = held_->TakeReleased(queue, cur.Job, rec.Doc);
  if (prior && pdf) opts = prior->Options;

  auto host = co_await dialHost();
  if (host && held_ && held_->NeedsProbe()) kickProbe();  // the share host is back

  localJob job(local, IdleRead, *ctl);
  if (Holder && held_) {
    if (auto st = job.StartCopy(HeldDir + "/job-" + R.ID + "-"); !st) {
      base::Logf("远程打印 {}: 建作业副本失败: {}", R.LocalName, st.error().message());
    }
  }
  bool started = co_await job.Peek();
  ctl->started = started;
  if (started && host && ctl->stopping) {
    // The service stops before the job went out: it is not sent now.
    closeNormally(host->conn);
    host = std::unexpected(base::Error("服务停止"));
  }
  if (!started) {
    // Nothing came: no job, no record. (In a stop, the print system keeps
    // whatever it was going to send.)
    if (host) closeNormally(host->conn);
    if (ctl->stopping) {
      abort(local);
    } else {
      closeNormally(local);
    }
    co_return;
  }

  // The record's text says where the job is now.
  auto waitText = [&](handedBack how, std::string error) -> std::string {
    if (ctl->stopping) {
      return how == handedBack::Waiting ? "服务停止，作业暂存在本服务，重启后交回本机队列"
                                        : "服务停止，作业留在本机队列，重启后自动重试";
    }
    if (how == handedBack::Waiting) return error + "；作业暂存在本服务，稍后交回本机队列";
    return error;
  };

  if (!host) {
    if (!ctl->stopping) {
      base::Logf("远程打印 {}: 连不上共享端 {}: {}", R.LocalName, R.HostName, host.error().message());
    }
    std::string text = fmt::format("连不上共享端「{}」，作业留在本机队列，稍后自动重试", R.HostName);
    failure why{fmt::format("连不上共享端「{}」: {}", R.HostName, host.error().message()), false, false};
    auto how = co_await handBack(*this, held_, *ctl, local, job, cur, opts, rec.Doc, std::move(prior), why);
    if (how == handedBack::Waiting && !ctl->stopping) {
      text = fmt::format("连不上共享端「{}」，作业暂存在本服务，稍后交回本机队列", R.HostName);
    } else {
      text = waitText(how, text);
    }
    std::optional<std::string> err = std::move(text);
    co_await finish(rec, start, std::move(err));
    co_return;
  }

  postInfo info;
  ctl->info = &info;
  auto res = co_await post(std::move(host->conn), host->addr, rec.Doc, job, opts, rec, &info);
  ctl->info = nullptr;
  {
    // An address that answers with something other than a print result is
    // not the share host (any more): the next dials try the others first,
    // or the job would go back to it on every release.
    std::lock_guard lk(mu);
    if (!res && info.notResult) {
      notHost = host->addr;
      if (lastGood == host->addr) lastGood.clear();
    } else if (res && notHost == host->addr) {
      notHost.clear();
    }
  }
  if (!res) {
    base::Logf("远程打印 {}: {}", R.LocalName, res.error().message());
    std::string text = res.error().message();
    if (info.bodyFailed) {
      // The print system itself broke off or stalled (or the service
      // stops): it keeps the job.
      job.DropCopy();
      abort(local);
      if (ctl->stopping) text = waitText(handedBack::Reset, text);
    } else {
      failure why{text, true, info.bodySent && !info.notResult};
      auto how = co_await handBack(*this, held_, *ctl, local, job, cur, opts, rec.Doc, std::move(prior), why);
      text = waitText(how, text);
      if (how != handedBack::Reset && why.uncertain && !ctl->stopping) {
        text += "；作业可能已经打印，等你确认";
      }
    }
    std::optional<std::string> err = std::move(text);
    co_await finish(rec, start, std::move(err));
    co_return;
  }
  // The share host answered: the job is done here, printed or refused.
  job.DropCopy();
  if (auto st = co_await job.Drain(); !st) {
    abort(local);
  } else {
    closeNormally(local);
  }
  std::optional<std::string> err;
  if (!res->OK) err = res->Error;
  co_await finish(rec, start, std::move(err));
}

void Forwarder::kickProbe() {
  {
    std::lock_guard lk(mu);
    if (closed || !strand_ || !held_) return;
  }
  // On the strand, where the prober decides to end: no kick is lost.
  auto self = shared_from_this();
  asio::post(*strand_, [self] {
    bool start = false;
    {
      std::lock_guard lk(self->mu);
      if (self->closed) return;
      if (!self->probing) self->probing = start = true;
    }
    if (start) {
      self->kicked_ = false;
      self->spawnProbe();
      return;
    }
    self->kicked_ = true;
    self->probeTimer_->cancel();
  });
}

void Forwarder::spawnProbe() {
  auto self = shared_from_this();
  std::weak_ptr<Forwarder> weak = self;
  asio::co_spawn(*strand_, [self]() { return self->probe(); }, base::TaskEnd("远程打印探测异常结束", [weak] {
                   auto f = weak.lock();
                   if (!f) return;
                   std::lock_guard lk(f->mu);
                   f->probing = false;
                 }));
}

asio::awaitable<void> Forwarder::probe() {
  bool first = true;
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (closed) co_return;
    }
    if (!held_->NeedsProbe()) {
      // Only jobs that wait for the user: no more probing until a new one comes.
      std::lock_guard lk(mu);
      if (!kicked_) {
        probing = false;
        co_return;
      }
    }
    if (!first && !kicked_) {
      // A job being handed back after a "release now": look again soon.
      auto wait = ProbeInterval;
      if (releaseAll_) {
        for (const auto& j : held_->List()) {
          if (j.ID < 0) wait = std::min(wait, std::chrono::milliseconds(kReleaseNowLook));
        }
      }
      probeTimer_->expires_after(wait);
      co_await probeTimer_->async_wait(asio::as_tuple(asio::use_awaitable));
      if (closedNow()) continue;
    }
    first = false;
    kicked_ = false;
    co_await submitPending();
    // Dial only when a job is due.
    auto now = std::chrono::system_clock::now();
    // A "release now" waits for the job it came for (the job that found
    // the share host gone may still be on its way to the queue).
    bool all = releaseAll_;
    bool due = false;
    for (const auto& j : held_->List()) {
      if (j.ID > 0 && j.State == kStateHeld && !j.Manual && (all || j.Next <= now)) due = true;
    }
    if (!due) continue;
    auto d = co_await dialHost();
    if (!d) continue;
    closeNormally(d->conn);
    releaseAll_ = false;
    co_await releaseHeld(all);
  }
}

asio::awaitable<Result<int>> Forwarder::submitOne(HeldJob e, bool claimed) {
  // One hand-back at a time per copy (the job's own and a probe's).
  if (!claimed && !held_->Claim(e.ID)) co_return base::Fail("作业正在交回本机队列");
  struct unclaim {
    heldStore& s;
    int id;
    ~unclaim() { s.Unclaim(id); }
  } claim{*held_, e.ID};
  // Handed back (or cancelled) since the caller looked.
  if (!held_->Find(e.ID)) co_return base::Fail(kNoWaitingJob);
  if (!Holder) co_return base::Fail("没有可用的打印系统");
  auto hold = [h = Holder, spec = e.Spec()] { return h->Hold(spec); };
  auto id = co_await base::RunBlocking(std::move(hold));
  if (!id) {
    base::Logf("远程打印 {}: 作业「{}」交回本机队列失败: {}（副本留在 {}，稍后再试）", R.LocalName, e.Doc,
               id.error().message(), e.Path);
    co_return std::unexpected(id.error());
  }
  int old = e.ID;
  std::string path = e.Path;
  e.ID = *id;
  e.Path.clear();
  auto update = [store = held_, e, old]() -> Result<void> {
    // The print system had this copy already, and the list has its job.
    if (store->Find(e.ID)) return store->Remove(old);
    return store->Update(e, old);
  };
  if (auto st = co_await base::RunBlocking(std::move(update)); !st) {
    // Cancelled by the user meanwhile.
    if (st.error().message() == kNoWaitingJob) {
      auto cancel = [h = Holder, q = e.Queue, n = *id] { return h->Cancel(q, n); };
      (void)co_await base::RunBlocking(std::move(cancel));
    }
  }
  dropCopyFiles(path);
  co_return *id;
}

asio::awaitable<void> Forwarder::submitPending() {
  for (const auto& j : held_->List()) {
    if (closedNow()) co_return;
    if (j.ID > 0) continue;
    auto id = co_await submitOne(j, false);
    if (id) base::Logf("远程打印 {}: 作业「{}」已交回本机队列（作业 {}）", R.LocalName, j.Doc, *id);
  }
}

asio::awaitable<void> Forwarder::releaseHeld(bool all) {
  auto now = std::chrono::system_clock::now();
  for (const auto& j : held_->List()) {
    if (closedNow()) co_return;
    if (j.ID <= 0 || j.State != kStateHeld || j.Manual || (!all && j.Next > now)) continue;
    // Marked released before the print system sends it again, so that its
    // return finds its attempts and back-off.
    auto release = [h = Holder, store = held_, j]() -> Result<ReleaseOutcome> {
      if (!h) return base::Fail("没有可用的打印系统");
      (void)store->MarkReleased(j);
      auto r = h->Release(j.Queue, j.ID);
      if (!r) (void)store->Restore(j);
      if (r && *r == ReleaseOutcome::Gone) store->ForgetReleased(j.ID);
      return r;
    };
    auto r = co_await base::RunBlocking(std::move(release));
    if (!r) {
      base::Logf("远程打印 {}: 放行暂停的作业「{}」（作业 {}）失败: {}", R.LocalName, j.Doc, j.ID,
                 r.error().message());
      co_return;  // keep the order: try again at the next probe
    }
    if (*r == ReleaseOutcome::Released) {
      base::Logf("远程打印 {}: 共享端「{}」已恢复，放行暂停的作业「{}」（作业 {}）", R.LocalName,
                 R.HostName, j.Doc, j.ID);
    }
  }
}

std::vector<WaitingJob> Forwarder::Waiting() {
  std::vector<WaitingJob> out;
  if (!held_) return out;
  for (const auto& j : held_->List()) {
    out.push_back(WaitingJob{j.ID, R.ID, R.LocalName, j.Doc, j.Bytes, j.Since, j.State, j.Attempts, j.Error});
  }
  return out;
}

bool Forwarder::Owns(int job) { return held_ && job != 0 && held_->Find(job).has_value(); }

asio::awaitable<Result<void>> Forwarder::Release(int id) {
  auto found = held_ ? held_->Find(id) : std::nullopt;
  if (!found) co_return base::Fail(kNoWaitingJob);
  HeldJob before = *found;
  if (before.ID < 0) {
    auto n = co_await submitOne(before, false);
    if (!n) co_return base::Fail(base::Error::Wrap("交回本机队列失败", n.error()));
    before.ID = *n;
    before.Path.clear();
  }
  // The user decided: a fresh start, should it fail again.
  HeldJob j = before;
  j.Attempts = 0;
  j.Manual = false;
  j.State = kStateHeld;
  j.Backoff = BackoffStart;
  auto release = [h = Holder, store = held_, j, before]() -> Result<ReleaseOutcome> {
    if (!h) return base::Fail("没有可用的打印系统");
    (void)store->MarkReleased(j);
    auto r = h->Release(j.Queue, j.ID);
    if (!r) (void)store->Restore(before);
    if (r && *r == ReleaseOutcome::Gone) store->ForgetReleased(j.ID);
    return r;
  };
  auto r = co_await base::RunBlocking(std::move(release));
  if (!r) co_return base::Fail(base::Error::Wrap("放行作业失败", r.error()));
  if (*r == ReleaseOutcome::Gone) co_return base::Fail(kNoWaitingJob);
  base::Logf("远程打印 {}: 按用户要求放行作业「{}」（作业 {}）", R.LocalName, j.Doc, j.ID);
  co_return base::Ok();
}

asio::awaitable<Result<void>> Forwarder::Cancel(int id) {
  auto found = held_ ? held_->Find(id) : std::nullopt;
  if (!found) co_return base::Fail(kNoWaitingJob);
  HeldJob j = *found;
  if (j.ID > 0) {
    auto cancel = [h = Holder, j]() -> Result<void> {
      if (!h) return base::Fail("没有可用的打印系统");
      return h->Cancel(j.Queue, j.ID);
    };
    if (auto st = co_await base::RunBlocking(std::move(cancel)); !st) {
      co_return base::Fail(base::Error::Wrap("取消作业失败", st.error()));
    }
  }
  auto forget = [store = held_, n = j.ID, path = j.Path] {
    dropCopyFiles(path);
    return store->Remove(n);
  };
  (void)co_await base::RunBlocking(std::move(forget));
  base::Logf("远程打印 {}: 按用户要求删除作业「{}」", R.LocalName, j.Doc);
  co_return base::Ok();
}

}  // namespace rprint
