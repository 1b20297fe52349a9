#include "internal/remote/held_jobs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/base/async.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/task.h"

namespace rprint {

namespace asio = boost::asio;

namespace {

std::string metaPath(const std::string& copy) { return copy + ".meta"; }

void dropCopyFiles(const std::string& copy) {
  if (copy.empty()) return;
  ::unlink(copy.c_str());
  ::unlink(metaPath(copy).c_str());
}

}  // namespace

HeldJobs::HeldJobs(Settings settings)
    : s(std::move(settings)), strand(asio::make_strand(s.Executor)), probeTimer(strand) {}

std::shared_ptr<HeldJobs> HeldJobs::Open(Settings settings) {
  auto h = std::make_shared<HeldJobs>(std::move(settings));
  const Remote& R = h->s.R;
  if (auto st = base::MkdirAll(h->s.Dir, 0700); !st) {
    base::Logf("远程打印 {}: 建暂存目录失败: {}", R.LocalName, st.error().message());
  }
  ::chmod(h->s.Dir.c_str(), 0700);
  h->store = heldStore::Open(h->s.Dir, R.ID);
  if (h->store->FirstStart()) h->sweep();
  std::weak_ptr<HeldJobs> weak = h;
  h->store->SetOnAdd([weak] {
    if (auto self = weak.lock()) self->kick();
  });
  return h;
}

std::string HeldJobs::CopyPrefix() const { return s.Dir + "/job-" + s.R.ID + "-"; }

void HeldJobs::Start() {
  if (store->NeedsProbe()) kick();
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

// The copies of this remote in the spool folder against its list, once per
// process: a complete copy that is not on the list (the service ended
// between the two) joins it, to be handed back at the next probe; an
// incomplete one goes, since its job stayed with the print system, and so
// does one whose job the list already has in the print system; a job on
// the list whose copy is gone can never be handed back and is dropped.
void HeldJobs::sweep() {
  const Remote& R = s.R;
  std::set<std::string> listed, inQueue;
  for (const auto& j : store->List()) {
    if (j.ID > 0) {
      if (!j.Token.empty()) inQueue.insert(j.Token);
      continue;
    }
    if (::access(j.Path.c_str(), R_OK) != 0) {
      base::Logf("远程打印 {}: 作业「{}」的副本 {} 不见了，无法交回本机队列", R.LocalName, j.Doc, j.Path);
      (void)store->Remove(j.ID);
      continue;
    }
    listed.insert(j.Path);
  }
  const std::string prefix = "job-" + R.ID + "-";
  std::vector<std::string> names;
  if (DIR* d = ::opendir(s.Dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.starts_with(prefix)) names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = s.Dir + "/" + name;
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
    (void)store->Add(*job);
  }
}

std::optional<HeldJob> HeldJobs::TakeReleased(const std::string& queue, int job, const std::string& doc) {
  return store->TakeReleased(queue, job, doc);
}

void HeldJobs::HostAnswered() {
  if (store->NeedsProbe()) kick();  // the share host is back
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
    if (!store->NeedsProbe()) {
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
    // Dial only when a job is due.
    auto now = std::chrono::system_clock::now();
    // A "release now" waits for the job it came for (the job that found
    // the share host gone may still be on its way to the queue).
    bool all = releaseAll;
    bool due = false;
    for (const auto& j : store->List()) {
      if (j.ID > 0 && j.State == kStateHeld && !j.Manual && (all || j.Next <= now)) due = true;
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
  e.State = why.uncertain ? kStateUncertain : kStateHeld;
  if (why.hostAnswered) e.Attempts++;
  e.Error = why.error;
  e.Next = now + e.Backoff;
  e.Backoff = std::min(e.Backoff * 2, s.BackoffMax);
  e.Manual = e.Attempts >= kMaxAttempts;
  e.Token = heldStore::NewToken();

  // The copy is marked complete before the print system lets go of the
  // job: after a crash from here on the next start hands it back.
  auto mark = [path = metaPath(e.Path), text = HeldJobText(e)] {
    return base::WriteFileAtomic(path, text, 0600);
  };
  if (auto st = co_await base::RunBlocking(std::move(mark)); !st) {
    ::unlink(metaPath(e.Path).c_str());
    co_return std::unexpected(st.error());
  }
  // Claimed before it is listed, so that a probe leaves its hand-back to
  // the caller.
  store->Claim(e.ID);
  // A failed save is logged by the store; the copy's mark stands in for it.
  auto add = [st = store, e] { return st->Add(e); };
  (void)co_await base::RunBlocking(std::move(add));
  co_return e;
}

asio::awaitable<Result<int>> HeldJobs::Submit(HeldJob e, bool claimed) {
  const Remote& R = s.R;
  // One hand-back at a time per copy (the job's own and a probe's).
  if (!claimed && !store->Claim(e.ID)) co_return base::Fail("作业正在交回本机队列");
  struct unclaim {
    heldStore& st;
    int id;
    ~unclaim() { st.Unclaim(id); }
  } claim{*store, e.ID};
  // Handed back (or cancelled) since the caller looked.
  if (!store->Find(e.ID)) co_return base::Fail(kNoWaitingJob);
  if (!s.Holder) co_return base::Fail("没有可用的打印系统");
  auto hold = [h = s.Holder, spec = e.Spec()] { return h->Hold(spec); };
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
    if (st->Find(e.ID)) return st->Remove(old);
    return st->Update(e, old);
  };
  if (auto st = co_await base::RunBlocking(std::move(update)); !st) {
    // Cancelled by the user meanwhile.
    if (st.error().message() == kNoWaitingJob) {
      auto cancel = [h = s.Holder, q = e.Queue, n = *id] { return h->Cancel(q, n); };
      (void)co_await base::RunBlocking(std::move(cancel));
    }
  }
  dropCopyFiles(path);
  co_return *id;
}

asio::awaitable<void> HeldJobs::submitPending() {
  for (const auto& j : store->List()) {
    if (closedNow()) co_return;
    if (j.ID > 0) continue;
    auto id = co_await Submit(j, false);
    if (id) base::Logf("远程打印 {}: 作业「{}」已交回本机队列（作业 {}）", s.R.LocalName, j.Doc, *id);
  }
}

asio::awaitable<Result<ReleaseOutcome>> HeldJobs::release(const HeldJob& job, const HeldJob& before) {
  auto work = [h = s.Holder, st = store, j = job, before]() -> Result<ReleaseOutcome> {
    if (!h) return base::Fail("没有可用的打印系统");
    (void)st->MarkReleased(j);
    auto r = h->Release(j.Queue, j.ID);
    if (!r) (void)st->Restore(before);
    if (r && *r == ReleaseOutcome::Gone) st->ForgetReleased(j.ID);
    return r;
  };
  co_return co_await base::RunBlocking(std::move(work));
}

asio::awaitable<void> HeldJobs::releaseDue(bool all) {
  const Remote& R = s.R;
  auto now = std::chrono::system_clock::now();
  for (const auto& j : store->List()) {
    if (closedNow()) co_return;
    if (j.ID <= 0 || j.State != kStateHeld || j.Manual || (!all && j.Next > now)) continue;
    auto r = co_await release(j, j);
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

std::vector<WaitingJob> HeldJobs::Waiting() {
  std::vector<WaitingJob> out;
  for (const auto& j : store->List()) {
    out.push_back(WaitingJob{j.ID, s.R.ID, s.R.LocalName, j.Doc, j.Bytes, j.Since, j.State, j.Attempts, j.Error});
  }
  return out;
}

bool HeldJobs::Owns(int job) { return job != 0 && store->Find(job).has_value(); }

asio::awaitable<Result<void>> HeldJobs::Release(int id) {
  auto found = store->Find(id);
  if (!found) co_return base::Fail(kNoWaitingJob);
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
  j.State = kStateHeld;
  j.Backoff = s.BackoffStart;
  auto r = co_await release(j, before);
  if (!r) co_return base::Fail(base::Error::Wrap("放行作业失败", r.error()));
  if (*r == ReleaseOutcome::Gone) co_return base::Fail(kNoWaitingJob);
  base::Logf("远程打印 {}: 按用户要求放行作业「{}」（作业 {}）", s.R.LocalName, j.Doc, j.ID);
  co_return base::Ok();
}

asio::awaitable<Result<void>> HeldJobs::Cancel(int id) {
  auto found = store->Find(id);
  if (!found) co_return base::Fail(kNoWaitingJob);
  HeldJob j = *found;
  if (j.ID > 0) {
    auto cancel = [h = s.Holder, j]() -> Result<void> {
      if (!h) return base::Fail("没有可用的打印系统");
      return h->Cancel(j.Queue, j.ID);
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
  base::Logf("远程打印 {}: 按用户要求删除作业「{}」", s.R.LocalName, j.Doc);
  co_return base::Ok();
}

}  // namespace rprint
