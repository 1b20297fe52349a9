#include "internal/delivery/held_jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/base/async.h"
#include "internal/base/durable.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/delivery/held_files.h"

namespace delivery {

namespace asio = boost::asio;

std::string metaPath(const std::string& copy) { return copy + ".meta"; }
std::string inFlightPath(const std::string& copy) { return copy + ".inflight"; }

// The names of the entries of `dir` that begin with `prefix`, sorted.
std::vector<std::string> namesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.starts_with(prefix)) names.push_back(std::move(name));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void dropCopyFiles(const std::string& copy) {
  if (copy.empty()) return;
  ::unlink(copy.c_str());
  ::unlink(metaPath(copy).c_str());
  ::unlink(inFlightPath(copy).c_str());
  ::unlink(RestPath(copy).c_str());
}

namespace {

// Writes the part of `copy` from `offset` on into RestPath(copy), synced:
// what goes back to the print system of a job whose first documents were
// delivered.
Result<void> cutRest(const std::string& copy, int64_t offset) {
  base::Fd in(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(base::Error::Sys("open", copy, errno));
  const std::string rest = RestPath(copy);
  base::Fd out(::open(rest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(base::Error::Sys("create", rest, errno));
  std::vector<char> buf(256 * 1024);
  for (int64_t at = offset;;) {
    ssize_t n = ::pread(in.get(), buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Error::Sys("read", copy, errno));
    if (n == 0) break;
    if (auto st = base::WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), rest); !st) return st;
    at += n;
  }
  if (auto st = base::SyncFile(out.get(), rest); !st) return st;
  return base::SyncDir(std::filesystem::path(rest).parent_path().string());
}

}  // namespace

HeldJobs::HeldJobs(Settings settings)
    : s(std::move(settings)), strand(asio::make_strand(s.Executor)), probeTimer(strand) {}

std::shared_ptr<HeldJobs> HeldJobs::Open(Settings settings) {
  auto h = std::make_shared<HeldJobs>(std::move(settings));
  const rprint::Remote& R = h->s.R;
  if (auto st = base::MkdirAll(h->s.Dir, 0700); !st) {
    base::Logf("远程打印 {}: 建暂存目录失败: {}", R.LocalName, st.error().message());
  }
  ::chmod(h->s.Dir.c_str(), 0700);
  h->store = heldStore::Open(h->s.Dir, R.ID);
  h->hasCuts = !h->cutJobs().empty();
  if (h->store->FirstStart()) {
    h->sweep();
    h->adopt = true;
  }
  std::weak_ptr<HeldJobs> weak = h;
  h->store->SetOnAdd([weak] {
    if (auto self = weak.lock()) self->kick();
  });
  return h;
}

asio::awaitable<Result<rprint::LocalSend>> HeldJobs::SendingLocally(int id, std::chrono::system_clock::time_point since) {
  if (id <= 0 || !s.Holder) co_return rprint::LocalSend::Sending;
  auto ask = [h = s.Holder, q = s.R.QueueName(), id, since] { return h->Sending(q, id, since); };
  co_return co_await base::RunBlocking(std::move(ask));
}

std::string HeldJobs::CopyPrefix() const { return s.Dir + "/job-" + s.R.ID + "-"; }

void HeldJobs::Start() {
  if (adopt && s.Holder) {
    adopt = false;
    auto self = shared_from_this();
    auto adopting = [](std::shared_ptr<HeldJobs> h) -> asio::awaitable<void> {
      co_await h->adoptHeld();
      if (h->needsProbe()) h->kick();
    }(self);
    base::Spawn(strand, std::move(adopting), base::TaskEnd("远程打印查找暂停作业异常结束"));
    return;
  }
  if (needsProbe()) kick();
}

asio::awaitable<void> HeldJobs::adoptHeld() {
  auto ask = [h = s.Holder, q = s.R.QueueName()] { return h->HeldMarked(q); };
  auto found = co_await base::RunBlocking(std::move(ask));
  if (!found) {
    base::Logf("远程打印 {}: 查本机队列里暂停的作业失败: {}", s.R.LocalName, found.error().message());
    co_return;
  }
  std::set<std::string> known;
  std::set<int> numbers;
  for (const auto& j : store->List()) {
    known.insert(j.Token);
    numbers.insert(j.ID);
  }
  for (const auto& m : *found) {
    if (known.count(m.Token) || numbers.count(m.Job)) continue;
    HeldJob j;
    j.ID = m.Job;
    j.Queue = s.R.QueueName();
    j.Doc = m.Doc;
    j.Raw = s.R.Mode != "pdf";
    j.Since = std::chrono::system_clock::now();
    j.Backoff = s.BackoffStart;
    j.Token = m.Token;
    j.Delivery = m.Delivery;
    base::Logf("远程打印 {}: 本机队列里有暂停的作业「{}」（作业 {}），列入等待", s.R.LocalName, m.Doc, m.Job);
    auto add = [st = store, j] { return st->Add(j); };
    (void)co_await base::RunBlocking(std::move(add));
  }
}

namespace {

bool uncertainWithToken(const std::vector<HeldJob>& list) {
  for (const auto& j : list) {
    if (j.State == rprint::kStateUncertain && !j.Delivery.empty()) return true;
  }
  return false;
}

}  // namespace

bool HeldJobs::needsProbe() {
  if (store->NeedsProbe() || hasCuts.load()) return true;
  return dedupe.load() != 0 && uncertainWithToken(store->List());
}

asio::awaitable<void> HeldJobs::learnDedupe() {
  if (dedupe.load() == 0 || !uncertainWithToken(store->List())) co_return;
  if (dedupe.load() < 0) {
    if (!s.Dedupes) co_return;
    auto ask = s.Dedupes;
    auto asking = ask();
    auto known = co_await std::move(asking);
    if (!known) co_return;
    dedupe = *known ? 1 : 0;
    if (!*known) co_return;
  }
  auto now = std::chrono::system_clock::now();
  for (auto j : store->List()) {
    if (j.State != rprint::kStateUncertain || j.Delivery.empty()) continue;
    int id = j.ID;
    j.State = rprint::kStateHeld;
    j.Next = now;
    j.Manual = false;
    auto update = [st = store, j, id] { return st->Update(j, id); };
    if (co_await base::RunBlocking(std::move(update))) {
      base::Logf("远程打印 {}: 共享端「{}」不会重复打印同一作业，作业「{}」自动重发", s.R.LocalName,
                 s.R.HostName, j.Doc);
    }
  }
}

void HeldJobs::Close() {
  {
    std::lock_guard lk(mu);
    closed = true;
  }
  auto self = shared_from_this();
  asio::post(strand, [self] { self->probeTimer.cancel(); });
}

bool HeldJobs::closedNow() {
  std::lock_guard lk(mu);
  return closed;
}

std::optional<HeldJob> HeldJobs::TakeReleased(const std::string& queue, int job, const std::string& doc) {
  return store->TakeReleased(queue, job, doc);
}

void HeldJobs::HostAnswered() {
  if (needsProbe()) kick();  // the share host is back
}

void HeldJobs::ReleaseNow() {
  if (closedNow()) return;
  auto self = shared_from_this();
  asio::post(strand, [self] { self->releaseAll = true; });
  kick();
}

void HeldJobs::kick() {
  if (closedNow()) return;
  // On the strand, where the prober decides to end: no kick is lost.
  auto self = shared_from_this();
  asio::post(strand, [self] {
    bool start = false;
    {
      std::lock_guard lk(self->mu);
      if (self->closed) return;
      if (!self->probing) self->probing = start = true;
    }
    if (start) {
      self->kicked = false;
      self->spawnProbe();
      return;
    }
    self->kicked = true;
    self->probeTimer.cancel();
  });
}

void HeldJobs::spawnProbe() {
  auto self = shared_from_this();
  std::weak_ptr<HeldJobs> weak = self;
  auto probing = probe(self);
  base::Spawn(strand, std::move(probing), base::TaskEnd("远程打印探测异常结束", [weak] {
                auto h = weak.lock();
                if (!h) return;
                std::lock_guard lk(h->mu);
                h->probing = false;
              }));
}

asio::awaitable<void> HeldJobs::probe(std::shared_ptr<HeldJobs>) {
  bool first = true;
  for (;;) {
    if (closedNow()) co_return;
    if (!needsProbe()) {
      // Only jobs that wait for the user: no more probing until a new one comes.
      std::lock_guard lk(mu);
      if (!kicked) {
        probing = false;
        co_return;
      }
    }
    if (!first && !kicked) {
      // A job being handed back after a "release now": look again soon.
      auto wait = s.ProbeInterval;
      if (releaseAll) {
        for (const auto& j : store->List()) {
          if (j.ID < 0) wait = std::min(wait, std::chrono::milliseconds(kReleaseNowLook));
        }
      }
      probeTimer.expires_after(wait);
      co_await probeTimer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (closedNow()) continue;
    }
    first = false;
    kicked = false;
    co_await submitPending();
    co_await checkCuts();
    co_await learnDedupe();
    // Dial only when a job is due.
    auto now = std::chrono::system_clock::now();
    // A "release now" waits for the job it came for (the job that found
    // the share host gone may still be on its way to the queue).
    bool all = releaseAll;
    bool due = false;
    for (const auto& j : store->List()) {
      if (j.ID > 0 && j.State == rprint::kStateHeld && !j.Manual && (all || j.Next <= now)) due = true;
    }
    if (!due) continue;
    auto reach = s.Reach;
    if (!reach) continue;
    auto reaching = reach();
    if (!co_await std::move(reaching)) continue;
    releaseAll = false;
    co_await releaseDue(all);
  }
}

asio::awaitable<Result<HeldJob>> HeldJobs::Keep(const HoldCopy& copy, std::optional<HeldJob> prior,
                                                const HoldReason& why) {
  auto now = std::chrono::system_clock::now();
  HeldJob e;
  if (prior) {
    e = std::move(*prior);
  } else {
    e.Since = now;
    e.Backoff = s.BackoffStart;
  }
  e.ID = heldStore::PendingID();
  e.Queue = s.R.QueueName();
  e.Doc = copy.doc;
  e.User = copy.user;
  e.Raw = s.R.Mode != "pdf";
  e.Options = copy.options;
  e.Path = copy.path;
  e.Bytes = copy.bytes;
  // Towards a share host that prints a repeat of a job never twice, a job
  // that may have printed is simply sent again.
  bool uncertain = why.uncertain && !(HostDedupes() && !copy.delivery.empty());
  e.State = uncertain ? rprint::kStateUncertain : rprint::kStateHeld;
  if (why.hostAnswered) e.Attempts++;
  e.Error = why.error;
  e.Next = now + e.Backoff;
  e.Backoff = std::min(e.Backoff * 2, s.BackoffMax);
  e.Manual = e.Attempts >= kMaxAttempts;
  e.Token = heldStore::NewToken();
  if (!copy.delivery.empty()) e.Delivery = copy.delivery;
  e.Offset = copy.offset;
  e.FirstDoc = copy.firstDoc;

  // The copy is marked complete before the print system lets go of the
  // job: after a crash from here on the next start hands it back.
  auto mark = [path = metaPath(e.Path), text = HeldJobText(e)] {
    return base::WriteFileAtomic(path, text, 0600);
  };
  if (auto st = co_await base::RunBlocking(std::move(mark)); !st) {
    ::unlink(metaPath(e.Path).c_str());
    co_return std::unexpected(st.error());
  }
  DropInFlight(e.Path);  // the copy's mark says more now
  // Claimed before it is listed, so that a probe leaves its hand-back to
  // the caller.
  store->Claim(e.ID);
  // A failed save is logged by the store; the copy's mark stands in for it.
  auto add = [st = store, e] { return st->Add(e); };
  (void)co_await base::RunBlocking(std::move(add));
  co_return e;
}

asio::awaitable<Result<void>> HeldJobs::MarkInFlight(const HoldCopy& copy, bool mayHavePrinted) {
  HeldJob e;
  e.Since = std::chrono::system_clock::now();
  e.Queue = s.R.QueueName();
  e.Doc = copy.doc;
  e.User = copy.user;
  e.Raw = s.R.Mode != "pdf";
  e.Options = copy.options;
  e.Bytes = copy.bytes;
  e.State = mayHavePrinted ? rprint::kStateUncertain : rprint::kStateHeld;
  e.Backoff = s.BackoffStart;
  e.Token = heldStore::NewToken();
  e.Delivery = copy.delivery;
  e.Offset = copy.offset;
  e.FirstDoc = copy.firstDoc;
  e.CupsJob = copy.cupsJob;
  e.Opened = copy.opened;
  auto mark = [path = inFlightPath(copy.path), text = HeldJobText(e)] {
    return base::WriteFileAtomic(path, text, 0600);
  };
  co_return co_await base::RunBlocking(std::move(mark));
}

void HeldJobs::DropInFlight(const std::string& copy) {
  if (!copy.empty()) ::unlink(inFlightPath(copy).c_str());
}

asio::awaitable<Result<int>> HeldJobs::Submit(HeldJob e, bool claimed) {
  const rprint::Remote& R = s.R;
  // One hand-back at a time per copy (the job's own and a probe's).
  if (!claimed && !store->Claim(e.ID)) co_return base::Fail("作业正在交回本机队列");
  struct unclaim {
    heldStore& st;
    int id;
    ~unclaim() { st.Unclaim(id); }
  } claim{*store, e.ID};
  // Handed back (or cancelled) since the caller looked.
  if (!store->Find(e.ID)) co_return base::Fail(rprint::kNoWaitingJob);
  if (!s.Holder) co_return base::Fail("没有可用的打印系统");
  auto hold = [h = s.Holder, spec = e.Spec(), path = e.Path, offset = e.Offset]() -> Result<int> {
    if (offset > 0) {
      if (auto st = cutRest(path, offset); !st) return std::unexpected(st.error());
    }
    auto id = h->Hold(spec);
    if (offset > 0) ::unlink(spec.Path.c_str());
    return id;
  };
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
  auto update = [st = store, e, old]() -> Result<void> {
    // The print system had this copy already, and the list has its job.
    if (st->Find(e.ID)) {
      st->NoteRenumbered(old, e.ID);
      return st->Remove(old);
    }
    return st->Update(e, old);
  };
  if (auto st = co_await base::RunBlocking(std::move(update)); !st) {
    // Cancelled by the user meanwhile.
    if (st.error().message() == rprint::kNoWaitingJob) {
      auto cancel = [h = s.Holder, q = e.Queue, n = *id, t = e.Token] { return h->CancelMarked(q, n, t); };
      (void)co_await base::RunBlocking(std::move(cancel));
    }
  }
  dropCopyFiles(path);
  co_return *id;
}

asio::awaitable<Result<rprint::ReleaseOutcome>> HeldJobs::release(const HeldJob& job, const HeldJob& before) {
  // One release at a time per job (the user's and the prober's).
  if (!store->Claim(job.ID)) co_return base::Fail(rprint::kNoWaitingJob);
  struct unclaim {
    heldStore& st;
    int id;
    ~unclaim() { st.Unclaim(id); }
  } claim{*store, job.ID};
  auto work = [h = s.Holder, st = store, j = job, before]() -> Result<rprint::ReleaseOutcome> {
    if (!h) return base::Fail("没有可用的打印系统");
    // Released (or removed) since the caller looked.
    if (!st->Find(j.ID)) return base::Fail(rprint::kNoWaitingJob);
    (void)st->MarkReleased(j);
    auto r = h->ReleaseMarked(j.Queue, j.ID, j.Token);
    if (!r) (void)st->Restore(before);
    if (r && *r == rprint::ReleaseOutcome::Released) (void)st->Resumed(j.ID);
    if (r && *r == rprint::ReleaseOutcome::Gone) st->ForgetReleased(j.ID);
    return r;
  };
  co_return co_await base::RunBlocking(std::move(work));
}

asio::awaitable<void> HeldJobs::releaseDue(bool all) {
  const rprint::Remote& R = s.R;
  auto now = std::chrono::system_clock::now();
  for (const auto& j : store->List()) {
    if (closedNow()) co_return;
    if (j.ID <= 0 || j.State != rprint::kStateHeld || j.Manual || (!all && j.Next > now)) continue;
    if (now - j.Since > s.StaleAfter) {
      // A day-old job coming out by itself is not what anyone wants.
      HeldJob stale = j;
      stale.Manual = true;
      stale.Error = kStaleError;
      auto update = [st = store, stale] { return st->Update(stale); };
      (void)co_await base::RunBlocking(std::move(update));
      base::Logf("远程打印 {}: 作业「{}」（作业 {}）已等待超过 24 小时，等用户确认", R.LocalName, j.Doc, j.ID);
      continue;
    }
    auto r = co_await release(j, j);
    if (!r && r.error().message() == rprint::kNoWaitingJob) continue;  // the user released or removed it meanwhile
    if (!r) {
      base::Logf("远程打印 {}: 放行暂停的作业「{}」（作业 {}）失败: {}", R.LocalName, j.Doc, j.ID,
                 r.error().message());
      co_return;  // keep the order: try again at the next probe
    }
    if (*r == rprint::ReleaseOutcome::Released) {
      base::Logf("远程打印 {}: 共享端「{}」已恢复，放行暂停的作业「{}」（作业 {}）", R.LocalName,
                 R.HostName, j.Doc, j.ID);
    }
  }
}

std::vector<rprint::WaitingJob> HeldJobs::Waiting() {
  std::vector<rprint::WaitingJob> out;
  for (const auto& j : store->List()) {
    out.push_back(rprint::WaitingJob{j.ID, s.R.ID, s.R.LocalName, j.Doc, j.Bytes - j.Offset, j.Since, j.State, j.Attempts,
                             j.Error});
  }
  return out;
}

bool HeldJobs::Owns(int job) {
  if (job == 0) return false;
  if (store->Find(job)) return true;
  // A copy the page listed that has been handed back since.
  return job < 0 && store->Renumbered(job) > 0;
}

asio::awaitable<Result<void>> HeldJobs::Release(int id) {
  if (id < 0 && !store->Find(id)) {
    if (int n = store->Renumbered(id); n > 0) id = n;
  }
  auto found = store->Find(id);
  if (!found) co_return base::Fail(rprint::kNoWaitingJob);
  HeldJob before = *found;
  if (before.ID < 0) {
    auto n = co_await Submit(before, false);
    if (!n) co_return base::Fail(base::Error::Wrap("交回本机队列失败", n.error()));
    before.ID = *n;
    before.Path.clear();
  }
  // The user decided: a fresh start, should it fail again.
  HeldJob j = before;
  j.Attempts = 0;
  j.Manual = false;
  j.State = rprint::kStateHeld;
  j.Backoff = s.BackoffStart;
  auto r = co_await release(j, before);
  if (!r) co_return base::Fail(base::Error::Wrap("放行作业失败", r.error()));
  if (*r == rprint::ReleaseOutcome::Gone) co_return base::Fail(rprint::kNoWaitingJob);
  base::Logf("远程打印 {}: 按用户要求放行作业「{}」（作业 {}）", s.R.LocalName, j.Doc, j.ID);
  co_return base::Ok();
}

asio::awaitable<Result<void>> HeldJobs::Cancel(int id) {
  // A copy handed back since the page listed it has a number in the print
  // system now: that job is the one to cancel.
  if (id < 0 && !store->Find(id)) {
    if (int n = store->Renumbered(id); n > 0) id = n;
  }
  auto found = store->Find(id);
  if (!found) co_return base::Fail(rprint::kNoWaitingJob);
  HeldJob j = *found;
  if (j.ID > 0) {
    auto cancel = [h = s.Holder, j]() -> Result<void> {
      if (!h) return base::Fail("没有可用的打印系统");
      return h->CancelMarked(j.Queue, j.ID, j.Token);
    };
    if (auto st = co_await base::RunBlocking(std::move(cancel)); !st) {
      co_return base::Fail(base::Error::Wrap("取消作业失败", st.error()));
    }
  }
  auto forget = [st = store, n = j.ID, path = j.Path] {
    dropCopyFiles(path);
    return st->Remove(n);
  };
  (void)co_await base::RunBlocking(std::move(forget));
  if (j.ID < 0) {
    // Its hand-back may have ended between the look above and the removal:
    // then the job is in the print system under its new number, and goes.
    // (A hand-back that ends after the removal finds the job gone and
    // cancels what it made itself.)
    if (int n = store->Renumbered(j.ID); n > 0) {
      HeldJob now = j;
      now.ID = n;
      auto cancel = [h = s.Holder, now]() -> Result<void> {
        if (!h) return base::Fail("没有可用的打印系统");
        return h->CancelMarked(now.Queue, now.ID, now.Token);
      };
      if (auto st = co_await base::RunBlocking(std::move(cancel)); !st) {
        co_return base::Fail(base::Error::Wrap("取消作业失败", st.error()));
      }
      auto drop = [st = store, n] { return st->Remove(n); };
      (void)co_await base::RunBlocking(std::move(drop));
    }
  }
  base::Logf("远程打印 {}: 按用户要求删除作业「{}」", s.R.LocalName, j.Doc);
  co_return base::Ok();
}

}  // namespace delivery
