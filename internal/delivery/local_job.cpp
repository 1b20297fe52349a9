#include "internal/delivery/local_job.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "internal/base/async.h"
#include "internal/base/durable.h"

namespace delivery {

namespace asio = boost::asio;
using boost::system::error_code;

void closeNormally(asio::ip::tcp::socket& s) {
  error_code ec;
  // A job's connection resets when the service dies (see Forwarder::handle); not here.
  s.set_option(asio::socket_base::linger(false, 0), ec);
  s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  s.close(ec);
}

localJob::localJob(asio::ip::tcp::socket& c, std::chrono::milliseconds idle, jobCtl& ctl)
    : c(c), idle(idle), ctl(ctl), buf(kJobBufferSize), event(c.get_executor(), asio::steady_timer::time_point::max()) {}

localJob::~localJob() { DropCopy(); }

// ---- the copy ----------------------------------------------------------------

Result<void> localJob::StartCopy(const std::string& prefix) {
  std::string tmpl = prefix + "XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(base::Error::Sys("create", tmpl, errno));
  ::fchmod(fd, 0600);
  copy = std::make_shared<base::Fd>(fd);
  copyPath = tmpl;
  return base::Ok();
}

asio::awaitable<Result<void>> localJob::CloseCopy() {
  if (copyBroken) co_return base::Fail(copyErr);
  if (!copy) co_return base::Fail("没有作业副本");
  auto close = [f = std::move(copy), path = copyPath]() -> Result<void> {
    if (auto st = base::SyncFile(f->get(), path); !st) return st;
    if (::close(f->release()) != 0) return base::Fail(base::Error::Sys("close", path, errno));
    return base::Ok();
  };
  co_return co_await base::RunBlocking(std::move(close));
}

asio::awaitable<Result<void>> localJob::SyncCopy() {
  if (copyBroken) co_return base::Fail(copyErr);
  if (!copy) co_return base::Fail("没有作业副本");
  auto sync = [f = copy, path = copyPath]() -> Result<void> {
    return base::SyncFile(f->get(), path);
  };
  co_return co_await base::RunBlocking(std::move(sync));
}

void localJob::DropCopy() {
  copyBroken = false;
  copy.reset();
  if (!copyPath.empty()) {
    ::unlink(copyPath.c_str());
    ::unlink((copyPath + ".inflight").c_str());
  }
  copyPath.clear();
}

void localJob::KeepCopy() {
  copy.reset();
  copyPath.clear();
}

// ---- spooling ------------------------------------------------------------------

asio::awaitable<void> localJob::Spool(std::function<asio::awaitable<void>()> whole) {
  spoolRan = true;
  if (!HasCopy() || stopped) {
    Notify();
    co_return;
  }
  spooling = true;
  while (HasCopy() && !eof && !err && !stopped) {
    auto n = co_await fill();
    if (!n) break;  // cancelled by a stop or the flow's end, or the job failed
    if (*n == 0) break;
    ctl.started = true;
    // A piece the copy could not take stays in the buffer, for the reader.
    if (copyBroken) break;
    ahead += static_cast<int64_t>(*n);
    pos = end;
    Notify();
  }
  if (stopTakes && !eof && !err && HasCopy()) co_await readBuffered();
  spooling = false;
  Notify();
  // A connection that ended without a byte carries no job.
  if (eof && total > 0 && HasCopy() && whole) {
    auto marking = whole();
    co_await std::move(marking);
  }
}

void localJob::StopSpool() {
  stopped = true;
  stopTakes = true;
  error_code ec;
  if (spooling) c.cancel(ec);
}

void localJob::EndSpool() {
  stopped = true;
  error_code ec;
  if (spooling) c.cancel(ec);
}

asio::awaitable<void> localJob::Spooled() {
  while (spooling) co_await WaitNotify();
}

void localJob::Notify() { event.cancel(); }

asio::awaitable<void> localJob::WaitNotify() {
  co_await event.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> localJob::readBuffered() {
  while (!eof && !err) {
    error_code ec;
    c.non_blocking(true, ec);
    size_t n = ec ? 0 : c.read_some(asio::buffer(buf), ec);
    error_code ignored;
    c.non_blocking(false, ignored);
    if (ec == asio::error::would_block || ec == asio::error::try_again) co_return;
    if (ec == asio::error::eof) {
      eof = true;
      co_return;
    }
    if (ec) {
      err = base::Error("读本机作业失败: " + ec.message(), ec.value());
      co_return;
    }
    pos = 0;
    end = n;
    total += static_cast<int64_t>(n);
    ctl.started = true;
    co_await asio::this_coro::reset_cancellation_state();  // as in fill
    co_await tee(n);
    if (copyBroken) co_return;
    ahead += static_cast<int64_t>(n);
    pos = end;
  }
}

// ---- reading -------------------------------------------------------------------

bool localJob::Ready() const {
  if (Available() > 0) return true;
  if (spooling || spoolPending()) return false;
  return eof || err || halted();
}

asio::awaitable<void> localJob::WaitReady() {
  while (!Ready()) {
    if (spooling || spoolPending()) {
      co_await WaitNotify();
      continue;
    }
    // Read the print system's connection directly; a cancelled read
    // consumes nothing.
    auto n = co_await fill();
    if (!n && !err) co_return;  // cancelled
  }
}

asio::awaitable<Result<size_t>> localJob::replay(char* out, size_t n) {
  size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), ahead - replayed));
  auto read = [f = copy, out, k, off = replayed, path = copyPath]() -> Result<size_t> {
    for (;;) {
      ssize_t got = ::pread(f->get(), out, k, off);
      if (got > 0) return static_cast<size_t>(got);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) return base::Fail("作业副本比读到的短: " + path);
      return std::unexpected(base::Error::Sys("read", path, errno));
    }
  };
  auto got = co_await base::RunBlocking(std::move(read));
  if (got) replayed += static_cast<int64_t>(*got);
  co_return got;
}

asio::awaitable<Result<size_t>> localJob::Read(char* out, size_t n) {
  for (;;) {
    if (replayed < ahead) {
      if (!copy) co_return base::Fail("作业副本已删除，读不到作业的开头");
      co_return co_await replay(out, n);
    }
    // What the spooling reads is the reader's once it is in the copy.
    if (spooling || spoolPending()) {
      co_await WaitNotify();
      continue;
    }
    if (pos < end) {
      size_t k = std::min(n, end - pos);
      std::memcpy(out, buf.data() + pos, k);
      pos += k;
      co_return k;
    }
    if (halted()) co_return base::Fail(ctl.stopping ? "服务停止" : "读本机作业被取消");
    auto got = co_await fill();
    if (!got || *got == 0) co_return got;
  }
}

asio::awaitable<Result<void>> localJob::Drain() {
  co_await Spooled();
  pos = end;
  replayed = ahead;
  for (;;) {
    if (copyBroken) co_return base::Fail("作业副本写入失败: " + copyErr);
    if (!copy) co_return base::Fail("没有作业副本");
    if (eof) co_return base::Ok();
    if (halted()) co_return base::Fail(ctl.stopping ? "服务停止" : "读本机作业被取消");
    // Not spooled (or no longer): read the rest here, into the copy.
    auto n = co_await fill();
    if (!n) co_return std::unexpected(n.error());
    pos = end;
  }
}

asio::awaitable<Result<void>> localJob::ReadToEnd() {
  co_await Spooled();
  pos = end;
  replayed = ahead;
  for (;;) {
    if (eof) co_return base::Ok();
    if (halted()) co_return base::Fail(ctl.stopping ? "服务停止" : "读本机作业被取消");
    auto n = co_await fill();
    if (!n) co_return std::unexpected(n.error());
    pos = end;
  }
}

asio::awaitable<Result<size_t>> localJob::fill() {
  if (eof) co_return size_t{0};
  if (err) co_return std::unexpected(*err);
  // The idle limit cancels the read itself: a read is either aborted
  // with nothing consumed or completes with its data, never both lost.
  struct idleState {
    bool done = false;
    bool fired = false;
  };
  auto st = std::make_shared<idleState>();
  asio::steady_timer idleTimer(co_await asio::this_coro::executor, idle);
  idleTimer.async_wait([st, &c = c](error_code e) {
    if (e || st->done) return;
    st->fired = true;
    error_code ignored;
    c.cancel(ignored);
  });
  auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  st->done = true;
  idleTimer.cancel();
  // Cancelled from outside (the share host answered first, a stop, the
  // job's flow ended) before data came: nothing was consumed, and the job
  // can still be read later.
  if (ec == asio::error::operation_aborted && !st->fired) {
    co_return base::Fail("读本机作业被取消");
  }
  if (st->fired && (ec == asio::error::operation_aborted || n == 0)) {
    err = base::Error(fmt::format("本机打印系统 {} 秒没有送来数据",
                                   std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
    Notify();
    co_return std::unexpected(*err);
  }
  if (ec == asio::error::eof) {
    eof = true;
    Notify();
    co_return size_t{0};
  }
  if (ec) {
    err = ctl.stopping ? base::Error("服务停止") : base::Error("读本机作业失败: " + ec.message(), ec.value());
    Notify();
    co_return std::unexpected(*err);
  }
  pos = 0;
  end = n;
  total += static_cast<int64_t>(n);
  // The data is taken from the print system: it goes into the copy even
  // when the reader is being cancelled meanwhile (the read lost a race to
  // the share host's answer). A cancelled coroutine's next wait would
  // throw, the copy would miss this piece, and the job handed back would
  // print corrupted.
  co_await asio::this_coro::reset_cancellation_state();
  co_await tee(n);
  co_return n;
}

asio::awaitable<void> localJob::tee(size_t n) {
  if (!copy || copyBroken) co_return;
  auto write = [f = copy, p = buf.data(), n, path = copyPath] {
    return base::WriteAll(f->get(), std::string_view(p, n), path);
  };
  auto st = co_await base::RunBlocking(std::move(write));
  if (!st) {
    copyBroken = true;
    copyErr = st.error().message();
  }
}

// ---- while the share host answers ------------------------------------------------

asio::awaitable<void> localJob::KeepAlive(std::chrono::milliseconds every) {
  while (!eof) co_await WaitNotify();
  asio::steady_timer tick(co_await asio::this_coro::executor);
  static constexpr char kByte = '\0';
  for (;;) {
    tick.expires_after(every);
    auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled: the job's flow ended
    if (!c.is_open()) break;
    auto [wec, n] = co_await asio::async_write(c, asio::buffer(&kByte, 1), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  // The print system's side is gone: nothing more to keep alive.
  for (;;) co_await WaitNotify();
}

}  // namespace delivery
