#include "internal/rprint/forward.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <future>

#include "internal/base/async.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/rprint/client.h"

namespace rprint {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

void closeNormally(tcp::socket& s) {
  error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

// The job as the print system sends it: each read waits at most `idle` for
// data (the idle reader), through a buffer of kJobBufferSize bytes, and
// every byte read also goes to the job's copy while there is one.
class localJob : public JobReader {
 public:
  localJob(tcp::socket& c, std::chrono::milliseconds idle) : c_(c), idle_(idle), buf_(kJobBufferSize) {}
  ~localJob() override { DropCopy(); }

  // Starts a copy in `dir`; an error leaves the job without one.
  Result<void> StartCopy(const std::string& dir) {
    std::string tmpl = dir + "/job-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return std::unexpected(base::Error::Sys("create", tmpl, errno));
    ::fchmod(fd, 0600);
    copy_ = base::Fd(fd);
    copyPath_ = tmpl;
    return base::Ok();
  }
  bool HasCopy() const { return !copyPath_.empty() && !copyBroken_; }
  const std::string& CopyPath() const { return copyPath_; }
  // Closes the copy's file, keeping the file.
  Result<void> CloseCopy() {
    if (copyBroken_) return base::Fail(copyErr_);
    copy_.reset();
    return base::Ok();
  }
  // Deletes the copy.
  void DropCopy() {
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

  // Reads the rest of the job (into the copy, when there is one).
  asio::awaitable<Result<void>> Drain() {
    pos_ = end_;
    for (;;) {
      auto n = co_await fill();
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return base::Ok();
      pos_ = end_;
    }
  }

  int64_t Total() const { return total_; }

 private:
  asio::awaitable<Result<size_t>> fill() {
    if (eof_) co_return size_t{0};
    if (err_) co_return std::unexpected(*err_);
    auto r = co_await (c_.async_read_some(asio::buffer(buf_), asio::as_tuple(asio::use_awaitable)) ||
                       sleepFor(idle_));
    // Cancelled from outside (the share host answered first) before data
    // came: nothing was consumed, and the job can still be read later.
    auto cs = co_await asio::this_coro::cancellation_state;
    bool cancelled = cs.cancelled() != asio::cancellation_type::none;
    if (cancelled && (r.index() == 1 || std::get<0>(std::get<0>(r)) == asio::error::operation_aborted)) {
      co_return base::Fail("读本机作业被取消");
    }
    if (r.index() == 1) {
      err_ = base::Error(fmt::format("本机打印系统 {} 秒没有送来数据",
                                     std::chrono::duration_cast<std::chrono::seconds>(idle_).count()));
      co_return std::unexpected(*err_);
    }
    auto [ec, n] = std::get<0>(r);
    if (ec == asio::error::eof) {
      eof_ = true;
      co_return size_t{0};
    }
    if (ec) {
      err_ = base::Error("读本机作业失败: " + ec.message(), ec.value());
      co_return std::unexpected(*err_);
    }
    pos_ = 0;
    end_ = n;
    total_ += static_cast<int64_t>(n);
    tee(n);
    co_return n;
  }

  void tee(size_t n) {
    if (!copy_ || copyBroken_) return;
    if (auto st = base::WriteAll(copy_.get(), std::string_view(buf_.data(), n), copyPath_); !st) {
      copyBroken_ = true;
      copyErr_ = st.error().message();
    }
  }

  tcp::socket& c_;
  std::chrono::milliseconds idle_;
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

// Hands a job that could not be delivered back to its local queue on hold:
// the rest of the job goes into the copy, the print system's connection
// closes normally, and the copy is submitted held. Without a holder or a
// complete copy the connection is reset instead, so that the print system
// keeps what it can.
asio::awaitable<void> handBack(Forwarder& f, std::shared_ptr<heldStore> held, tcp::socket& local,
                               localJob& job, const CurrentDocInfo& cur, const PDFOptions& opts,
                               const std::string& doc) {
  const Remote& R = f.R;
  if (!f.Holder || !job.HasCopy()) {
    abort(local);
    co_return;
  }
  if (auto st = co_await job.Drain(); !st) {
    abort(local);
    base::Logf("远程打印 {}: {}", R.LocalName, st.error().message());
    co_return;
  }
  closeNormally(local);
  if (auto st = job.CloseCopy(); !st) {
    base::Logf("远程打印 {}: 作业「{}」的副本写入失败: {}", R.LocalName, doc, st.error().message());
    co_return;
  }
  HeldJobSpec spec{R.QueueName(), job.CopyPath(), cur.Doc, cur.User, opts, R.Mode != "pdf"};
  auto hold = [h = f.Holder, spec] { return h->Hold(spec); };
  auto id = co_await base::RunBlocking(std::move(hold));
  if (!id) {
    base::Logf("远程打印 {}: 作业「{}」交回本机队列失败: {}（副本留在 {}）", R.LocalName, doc,
               id.error().message(), job.CopyPath());
    job.KeepCopy();
    co_return;
  }
  job.DropCopy();
  base::Logf("远程打印 {}: 作业「{}」在本机队列暂停（作业 {}），共享端恢复后自动打印", R.LocalName, doc, *id);
  if (held) {
    if (auto st = held->Add(HeldJob{*id, R.QueueName(), doc}); !st) {
      base::Logf("远程打印 {}: 记下暂停的作业失败: {}", R.LocalName, st.error().message());
    }
  }
}

}  // namespace

void abort(tcp::socket& conn) {
  error_code ec;
  conn.set_option(asio::socket_base::linger(true, 0), ec);
  conn.close(ec);
}

Forwarder::~Forwarder() = default;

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
  auto acc = std::make_shared<tcp::acceptor>(*strand_);
  error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(R.LocalPort));
  acc->open(ep.protocol(), ec);
  // Immediate re-use of a port that a replaced forwarder just closed.
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(base::Error::Wrap(fmt::format("本机端口 {} 被占用", R.LocalPort),
                                             base::Error(ec.message(), ec.value())));
  }
  port_ = acc->local_endpoint().port();
  {
    std::lock_guard lk(mu);
    ln = acc;
  }
  probeTimer_ = std::make_shared<asio::steady_timer>(*strand_);
  if (!HeldDir.empty()) {
    if (auto st = base::MkdirAll(HeldDir, 0700); !st) {
      base::Logf("远程打印 {}: 建暂存目录失败: {}", R.LocalName, st.error().message());
    }
    ::chmod(HeldDir.c_str(), 0700);
    held_ = heldStore::Open(HeldDir, R.ID);
    std::weak_ptr<Forwarder> weak = weak_from_this();
    held_->SetOnAdd([weak] {
      if (auto self = weak.lock()) self->kickProbe();
    });
  }
  auto self = shared_from_this();
  asio::co_spawn(*strand_, [self, acc]() { return self->serve(acc); }, asio::detached);
  if (held_ && !held_->Empty()) kickProbe();
  return base::Ok();
}

void Forwarder::Stop() {
  std::shared_ptr<tcp::acceptor> l;
  {
    std::lock_guard lk(mu);
    closed = true;
    l = std::move(ln);
  }
  if (!strand_) return;
  auto timer = probeTimer_;
  auto closeAll = [l, timer] {
    error_code ec;
    if (l) l->close(ec);
    if (timer) timer->cancel();
  };
  if (strand_->running_in_this_thread()) {
    closeAll();
    return;
  }
  // The listener belongs to the strand; close it there and wait, so that
  // the port is free when Stop returns.
  std::promise<void> done;
  asio::post(*strand_, [&] {
    closeAll();
    done.set_value();
  });
  done.get_future().wait();
}

asio::awaitable<void> Forwarder::serve(std::shared_ptr<tcp::acceptor> l) {
  for (;;) {
    auto [ec, sock] = co_await l->async_accept(asio::make_strand(Executor),
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (closedNow()) co_return;
      co_await sleepFor(kAcceptPause);
      continue;
    }
    auto self = shared_from_this();
    auto ex = sock.get_executor();
    asio::co_spawn(
        ex, [self, s = std::move(sock)]() mutable { return self->handle(std::move(s)); },
        [](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            base::Logf("远程打印作业异常结束: {}", x.what());
          }
        });
  }
}

std::vector<std::string> Forwarder::addrOrder() {
  std::string good;
  {
    std::lock_guard lk(mu);
    good = lastGood;
  }
  std::vector<std::string> out;
  if (!good.empty()) out.push_back(good);
  for (const auto& a : R.AddrList()) {
    if (a != good) out.push_back(a);
  }
  return out;
}

asio::awaitable<Result<Forwarder::dialed>> Forwarder::dialHost() {
  auto list = addrOrder();
  if (list.empty()) co_return base::Fail("没有共享端地址");
  base::Error last;
  for (const auto& a : list) {
    auto s = co_await dialTCP(a, R.Port, DialTimeout);
    if (s) {
      {
        std::lock_guard lk(mu);
        lastGood = a;
      }
      co_return dialed{std::move(*s), a};
    }
    last = s.error();
  }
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

asio::awaitable<void> Forwarder::handle(tcp::socket local) {
  struct busyGuard {
    std::atomic<int>& n;
    explicit busyGuard(std::atomic<int>& c) : n(c) { ++n; }
    ~busyGuard() { --n; }
  } busy(busy_);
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

  auto host = co_await dialHost();
  if (host && held_ && !held_->Empty()) kickProbe();  // the share host is back: release now

  localJob job(local, IdleRead);
  if (Holder && !HeldDir.empty()) {
    if (auto st = job.StartCopy(HeldDir); !st) {
      base::Logf("远程打印 {}: 建作业副本失败: {}", R.LocalName, st.error().message());
    }
  }
  if (!co_await job.Peek()) {
    // Nothing came: no job, no record.
    if (host) closeNormally(host->conn);
    closeNormally(local);
    co_return;
  }

  if (!host) {
    base::Logf("远程打印 {}: 连不上共享端 {}: {}", R.LocalName, R.HostName, host.error().message());
    co_await handBack(*this, held_, local, job, cur, opts, rec.Doc);
    std::optional<std::string> err = fmt::format("连不上共享端「{}」，作业留在本机队列，稍后自动重试", R.HostName);
    co_await finish(rec, start, std::move(err));
    co_return;
  }

  postInfo info;
  auto res = co_await post(std::move(host->conn), host->addr, rec.Doc, job, opts, rec, &info);
  if (!res) {
    base::Logf("远程打印 {}: {}", R.LocalName, res.error().message());
    if (info.bodyFailed) {
      // The print system itself broke off or stalled: it keeps the job.
      job.DropCopy();
      abort(local);
    } else if (info.answered) {
      // The share host answered, though not with a result: as final as a refusal.
      job.DropCopy();
      (void)co_await job.Drain();
      closeNormally(local);
    } else {
      co_await handBack(*this, held_, local, job, cur, opts, rec.Doc);
    }
    std::optional<std::string> err = res.error().message();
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
  bool start = false;
  {
    std::lock_guard lk(mu);
    if (closed || !strand_ || !held_) return;
    if (!probing) probing = true, start = true;
  }
  // Outside mu: spawning may run the prober at once on this thread.
  auto self = shared_from_this();
  if (start) {
    asio::co_spawn(*strand_, [self]() { return self->probe(); }, asio::detached);
    return;
  }
  asio::post(*strand_, [self] {
    self->kicked_ = true;
    self->probeTimer_->cancel();
  });
}

asio::awaitable<void> Forwarder::probe() {
  bool first = true;
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (closed || held_->Empty()) {
        probing = false;
        co_return;
      }
    }
    if (!first && !kicked_) {
      probeTimer_->expires_after(ProbeInterval);
      co_await probeTimer_->async_wait(asio::as_tuple(asio::use_awaitable));
      if (closedNow()) continue;
    }
    first = false;
    kicked_ = false;
    auto d = co_await dialHost();
    if (!d) continue;
    closeNormally(d->conn);
    co_await releaseHeld();
  }
}

asio::awaitable<void> Forwarder::releaseHeld() {
  for (const auto& j : held_->List()) {
    if (closedNow()) co_return;
    auto release = [h = Holder, j]() -> Result<ReleaseOutcome> {
      if (!h) return base::Fail("没有可用的打印系统");
      return h->Release(j.Queue, j.ID);
    };
    auto r = co_await base::RunBlocking(std::move(release));
    if (!r) {
      base::Logf("远程打印 {}: 放行暂停的作业「{}」（作业 {}）失败: {}", R.LocalName, j.Doc, j.ID,
                 r.error().message());
      co_return;  // keep the order: try again at the next probe
    }
    if (auto st = held_->Remove(j.ID); !st) {
      base::Logf("远程打印 {}: 记下暂停的作业失败: {}", R.LocalName, st.error().message());
    }
    if (*r == ReleaseOutcome::Released) {
      base::Logf("远程打印 {}: 共享端「{}」已恢复，放行暂停的作业「{}」（作业 {}）", R.LocalName,
                 R.HostName, j.Doc, j.ID);
    }
  }
}

}  // namespace rprint
