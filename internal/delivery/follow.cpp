/*
 * Keeps a list of delivered jobs and asks their share hosts about them until each is finished,
 * forgotten or given up. A new job starts out unadmitted and wakes its host's loop; each step of
 * that loop either settles whether the host answers job questions or asks about the one job due
 * first. Answers update the job under mu, are saved to the file and, at the end, reported through
 * the Ended callback. No lock is held across a co_await, so the code looks a job up again by token
 * after each question. Where both locks are needed, fileMu is taken before mu.
 */
#include "internal/delivery/follow.h"

#include <boost/asio.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/base/async.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/remote/client.h"

namespace delivery {

namespace asio = boost::asio;
using base::json::Value;
using std::chrono::steady_clock;

// Any other word, even an unknown or empty one, counts as unfinished, so the job is asked about
// again until GiveUp.
bool FinalJobState(const std::string& state) {
  return state == "completed" || state == "canceled" || state == "aborted";
}

namespace {

// Remotes with the same identity share one key, and so one loop and one remembered answer, even if
// their host names differ.
std::string hostKey(const rprint::Remote& r) {
  if (!r.Identity.empty()) return r.Identity;
  return fmt::format("{}:{}", r.HostName, r.Port);
}

}  // namespace

// The host and token are taken by value because the coroutine keeps using them after the caller's
// arguments may be gone. Only an error moves on to the next address: a reply that the token is
// unknown is a success without a status and ends the search. Each address gets the full limit.
asio::awaitable<Result<std::optional<rprint::JobStatus>>> AskJobOnHost(FollowHost h, std::string token,
                                                               std::chrono::milliseconds limit) {
  base::Error last("共享端没有地址");
  for (const auto& a : h.Addrs) {
    auto asking = remote::FetchJob(a, h.Port, h.Key, h.Pin, token, limit);
    auto r = co_await std::move(asking);
    if (r) co_return r;
    last = r.error();
  }
  co_return std::unexpected(last);
}

asio::awaitable<Result<bool>> AskAnswersOnHost(FollowHost h, std::chrono::milliseconds limit) {
  base::Error last("共享端没有地址");
  for (const auto& a : h.Addrs) {
    auto asking = remote::FetchInfoReply(a, h.Port, h.Key, h.Pin, limit);
    auto r = co_await std::move(asking);
    if (r) co_return r->JobStates;
    last = r.error();
  }
  co_return std::unexpected(last);
}

// Records that agree in all three parts get the same key.
std::string JobFollower::HistoryKey(const rprint::JobRecord& rec) { return rec.Time + "\n" + rec.Printer + "\n" + rec.Doc; }

JobFollower::JobFollower(Settings settings) : s(std::move(settings)) {
  // Copied out so that the default questions capture just the limit, not the follower.
  auto limit = s.AskLimit;
  if (!s.Job) {
    s.Job = [limit](const FollowHost& h, std::string token) { return AskJobOnHost(h, std::move(token), limit); };
  }
  if (!s.Answers) s.Answers = [limit](const FollowHost& h) { return AskAnswersOnHost(h, limit); };
}

std::shared_ptr<JobFollower> JobFollower::Open(Settings s) {
  // The loops are started here and not in the constructor, since runNoLock needs shared_from_this,
  // which works only once a shared_ptr owns the follower.
  auto f = std::make_shared<JobFollower>(std::move(s));
  f->load();
  std::lock_guard lk(f->mu);
  for (const auto& j : f->jobs) {
    if (!j.done) f->runNoLock(j.host);
  }
  return f;
}

// Finished jobs are read back too, as States still shows them. The loaded ones keep the default
// admitted = true: only admitted jobs are ever written, so their host is not asked again whether
// it answers.
void JobFollower::load() {
  auto text = base::ReadFile(s.Path);
  if (!text) {
    if (text.error().code() != ENOENT) {
      base::Logf("读取跟踪中的作业失败: {}", text.error().message());
    }
    return;
  }
  auto v = base::json::Parse(*text);
  if (!v || !v->is_object() || !(*v)["jobs"].is_array()) {
    base::Logf("跟踪中的作业文件 {} 格式不对，已忽略", s.Path);
    return;
  }
  const auto now = steady_clock::now();
  for (const auto& e : (*v)["jobs"]) {
    job j;
    base::json::Reader rd(e, "followed");
    rd.Field("token", j.token);
    rd.Field("remote", j.remote);
    rd.Field("host", j.host);
    rd.Field("key", j.key);
    rd.Field("since", j.since);
    rd.Field("done", j.done);
    rprint::JobStatus st;
    // Tells a missing or null state from a real one, so that a job without an answer keeps an
    // empty optional and not a blank status.
    bool has = e.is_object() && e.contains("state") && !e["state"].is_null();
    rd.Object("state", st, [](const Value& x, rprint::JobStatus& out) { return rprint::FromJSON(x, out); });
    if (!rd.Done() || j.token.empty() || j.host.empty()) {
      base::Logf("跟踪中的作业文件 {} 有一项格式不对，已跳过", s.Path);
      continue;
    }
    if (has) j.state = std::move(st);
    // Steady clock times mean nothing after a restart, so the waiting starts over at First; the
    // age for GiveUp still comes from the saved wall clock time.
    j.due = now + s.First;
    j.wait = s.First;
    jobs.push_back(std::move(j));
  }
}

bool JobFollower::Delivered(const rprint::Remote& r, const rprint::JobRecord& rec, const std::string& token) {
  if (token.empty()) return false;
  job j;
  j.token = token;
  j.remote = r.ID;
  j.host = hostKey(r);
  j.key = HistoryKey(rec);
  j.since = std::chrono::duration_cast<std::chrono::seconds>(s.Now().time_since_epoch()).count();
  // Until admit has settled the host's answer, the job is neither asked about, nor saved, nor
  // shown by States.
  j.admitted = false;
  j.due = steady_clock::now() + s.First;
  j.wait = s.First;
  std::lock_guard lk(mu);
  if (closed) return false;
  // An optional without a value is not equal to false, so a host not asked yet passes the test
  // below.
  auto& h = hosts[j.host];
  // A host known not to answer takes nothing more until its word is old.
  if (h.answers == false && steady_clock::now() - h.checked < s.Recheck) return false;
  // The key is copied first because the move leaves j.host unspecified.
  std::string host = j.host;
  jobs.push_back(std::move(j));
  runNoLock(host);
  return true;
}

bool JobFollower::MayFollow(const rprint::Remote& r) {
  std::lock_guard lk(mu);
  if (closed) return false;
  // Looks up with find, so that a mere question adds no entry to hosts.
  auto it = hosts.find(hostKey(r));
  return it == hosts.end() || it->second.answers != false || steady_clock::now() - it->second.checked >= s.Recheck;
}

std::string JobFollower::Standing(const std::string& token) {
  std::lock_guard lk(mu);
  for (const auto& j : jobs) {
    if (j.token != token) continue;
    if (!j.done) return "following";
    return j.state ? j.state->State : std::string();
  }
  return {};
}

// Call it without mu held: the callback may call back into the follower, and mu is not recursive.
void JobFollower::ended(const std::string& token, const std::string& end) {
  if (s.Ended) s.Ended(token, end);
}

std::map<std::string, rprint::JobStatus> JobFollower::States() {
  std::lock_guard lk(mu);
  std::map<std::string, rprint::JobStatus> out;
  for (const auto& j : jobs) {
    // If two jobs share a history key, the one later in the list wins.
    if (j.admitted && j.state) out[j.key] = *j.state;
  }
  return out;
}

int JobFollower::Following() {
  std::lock_guard lk(mu);
  return static_cast<int>(std::count_if(jobs.begin(), jobs.end(), [](const job& j) { return !j.done; }));
}

void JobFollower::Close() {
  {
    // mu is released before fileMu is taken. A write holds fileMu while it waits for mu, so
    // holding both here in the other order could deadlock. A write that starts later sees closed
    // and leaves the file alone.
    std::lock_guard lk(mu);
    closed = true;
  }
  // A write under way ends first.
  std::lock_guard fl(fileMu);
}

void JobFollower::runNoLock(const std::string& host) {
  auto& h = hosts[host];
  if (h.running || closed) return;
  h.running = true;
  // Numbers the loop so that a late end callback can't clear a newer loop's flag. Say loop 1 ends
  // and a new job starts loop 2: the callback of loop 1 finds runs at 2, not 1, and leaves running
  // set.
  const uint64_t run = ++h.runs;
  // Started from the executor's queue: a coroutine may begin on the
  // calling thread, which holds mu. A loop that ended by an exception
  // lets the next job start another; one that ended normally has said so
  // itself, and a newer loop may run by now.
  asio::post(s.Executor, [self = shared_from_this(), host, run] {
    auto task = self->loop(host);
    base::Spawn(self->s.Executor, std::move(task), base::TaskEnd("跟踪共享端作业异常结束", [self, host, run] {
                  std::lock_guard lk(self->mu);
                  auto& hs = self->hosts[host];
                  if (hs.runs == run) hs.running = false;
                }));
  });
}

asio::awaitable<void> JobFollower::loop(std::string host) {
  // Keeps the follower alive while the coroutine is suspended.
  auto self = shared_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto stepping = step(host);
    if (!co_await std::move(stepping)) co_return;
    // Sleep until the next job is due, waking at least every First to see
    // the jobs added meanwhile.
    steady_clock::time_point wake;
    {
      std::lock_guard lk(mu);
      if (closed) co_return;
      // First is the upper bound of the sleep, so it is also how long a loop may take to notice
      // Close. A due time already past makes the timer fire at once.
      wake = steady_clock::now() + s.First;
      for (const auto& j : jobs) {
        if (j.host == host && !j.done && j.admitted) wake = std::min(wake, j.due);
      }
    }
    timer.expires_at(wake);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Jobs waiting for admission go before due ones. The reference to host stays valid because the
// string lives in the frame of the loop that awaits this step.
asio::awaitable<bool> JobFollower::step(const std::string& host) {
  std::string remote;
  bool check = false;
  {
    std::lock_guard lk(mu);
    if (closed) co_return false;
    bool any = false;
    for (const auto& j : jobs) {
      if (j.host != host || j.done) continue;
      any = true;
      if (!j.admitted) {
        auto& h = hosts[host];
        check = !h.answers || steady_clock::now() - h.checked >= s.Recheck;
        // One remote is enough to reach the host; admit then settles all of its waiting jobs
        // together.
        remote = j.remote;
      }
    }
    if (!any) {
      // Cleared under the same lock that found no job left. Were mu released in between, Delivered
      // could add a job, see running still set and start no loop for it.
      hosts[host].running = false;
      co_return false;
    }
  }
  if (!remote.empty()) {
    auto admitting = admit(host, remote, check);
    co_await std::move(admitting);
    co_return true;
  }
  auto due = dueJob(host);
  if (!due) co_return true;
  auto asking = askAbout(due->first, due->second);
  co_return co_await std::move(asking);
}

// Without check, the host's remembered answer decides. With it, a failed question leaves answers
// and checked as they were, so an earlier word still counts, and with none the jobs are dropped.
asio::awaitable<void> JobFollower::admit(std::string host, std::string remote, bool check) {
  std::optional<bool> answers;
  if (check) {
    auto where = s.Reach(remote);
    if (where) {
      auto asking = s.Answers(*where);
      auto r = co_await std::move(asking);
      if (r) answers = *r;
    }
  }
  bool admitted = false;
  std::vector<std::string> dropped;
  {
    std::lock_guard lk(mu);
    auto& h = hosts[host];
    if (answers) {
      h.answers = answers;
      h.checked = steady_clock::now();
    }
    const bool yes = h.answers.value_or(false);
    // No answer to the question: the jobs are not followed (nothing to
    // follow them by); a host that said no is not asked again for a while.
    for (auto it = jobs.begin(); it != jobs.end();) {
      // Scans the list afresh, so jobs added while the question was under way are settled too.
      if (it->host == host && !it->admitted) {
        if (yes) {
          it->admitted = true;
          admitted = true;
        } else {
          dropped.push_back(it->token);
          it = jobs.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  // Told after mu is released. Dropped jobs were never in the file, so only an admission calls for
  // a save.
  for (const auto& t : dropped) ended(t, "");
  if (admitted) {
    auto saving = save();
    co_await std::move(saving);
  }
}

// Picks the earliest due time among the host's admitted, unfinished jobs. It returns copies, since
// a pointer into jobs could dangle once mu is released.
std::optional<std::pair<std::string, std::string>> JobFollower::dueJob(const std::string& host) {
  std::lock_guard lk(mu);
  const auto now = steady_clock::now();
  const job* next = nullptr;
  for (const auto& j : jobs) {
    if (j.host != host || j.done || !j.admitted || j.due > now) continue;
    if (!next || j.due < next->due) next = &j;
  }
  if (!next) return std::nullopt;
  return std::pair{next->token, next->remote};
}

// The pointer is good only while mu stays held and jobs is not changed, as adding or erasing moves
// the elements.
JobFollower::job* JobFollower::findNoLock(const std::string& token) {
  for (auto& j : jobs) {
    if (j.token == token && !j.done) return &j;
  }
  return nullptr;
}

asio::awaitable<bool> JobFollower::askAbout(std::string token, std::string remote) {
  const auto nowWall = std::chrono::duration_cast<std::chrono::seconds>(s.Now().time_since_epoch()).count();
  bool giveUp = false;
  {
    std::lock_guard lk(mu);
    job* j = findNoLock(token);
    if (!j) co_return true;
    // Measured by the wall clock, so time spent not running counts: with the default 24 hours, a
    // job sent at second 1000 is given up from second 87400 on.
    giveUp = std::chrono::seconds(nowWall - j->since) >= s.GiveUp;
  }
  std::optional<FollowHost> where;
  if (!giveUp) where = s.Reach(remote);
  if (giveUp || !where) {
    // Said before the job leaves the followed ones: whoever sees it gone
    // finds the line written.
    if (giveUp) base::Logf("远程打印: 作业 {} 一天了还没打完，不再跟踪", token);
    {
      std::lock_guard lk(mu);
      // The last known state stays, so States goes on showing it although the reported end is
      // empty.
      if (job* j = findNoLock(token)) j->done = true;
    }
    ended(token, "");
    auto saving = save();
    co_await std::move(saving);
    co_return true;
  }

  auto asking = s.Job(*where, token);
  auto r = co_await std::move(asking);
  bool changed = false;
  std::optional<std::string> end;  // the job ended: its final state, or ""
  {
    std::lock_guard lk(mu);
    // running may stay set here, because a closed follower starts no further loops.
    if (closed) co_return false;
    job* j = findNoLock(token);
    if (!j) co_return true;
    if (!r) {
      // No answer: asked again later, as a job still waiting is.
    } else if (!*r) {
      // The share host no longer knows the job: nothing more to learn.
      j->done = true;
      // Without a state, Standing returns an empty string and States leaves the job out.
      j->state.reset();
      changed = true;
      end = "";
    } else {
      const rprint::JobStatus& st = **r;
      // A repeated answer with the same four fields does not rewrite the file.
      changed = !j->state || j->state->State != st.State || j->state->Pages != st.Pages ||
                j->state->Reasons != st.Reasons || j->state->Message != st.Message;
      j->state = st;
      if (FinalJobState(st.State)) {
        j->done = true;
        changed = true;
        end = st.State;
      }
    }
    if (!j->done) {
      // Also reached when no answer came. With the defaults the waits run 2, 4, 8, 16, 32 and then
      // 60 seconds, as 64 is cut to Max.
      j->wait = std::min<std::chrono::milliseconds>(j->wait * 2, s.Max);
      j->due = steady_clock::now() + j->wait;
    }
  }
  if (changed) {
    auto saving = save();
    co_await std::move(saving);
  }
  // Runs after the save, with mu released. Each branch that sets end also sets changed.
  if (end) ended(token, *end);
  co_return true;
}

std::string JobFollower::encodeNoLock() const {
  Value list = Value::array();
  // The unfinished jobs all, and the last kFollowKept finished ones.
  int finished = 0;
  // Finished jobs are skipped from the front of the list, in the order they were added and not the
  // order they ended: with kFollowKept + 3 of them, the first 3 are left out.
  for (const auto& j : jobs) finished += j.done && j.admitted ? 1 : 0;
  int skip = std::max(0, finished - kFollowKept);
  for (const auto& j : jobs) {
    if (!j.admitted) continue;
    if (j.done && skip > 0) {
      --skip;
      continue;
    }
    Value v = Value::object();
    v["token"] = j.token;
    v["remote"] = j.remote;
    v["host"] = j.host;
    v["key"] = j.key;
    v["since"] = j.since;
    v["done"] = j.done;
    v["state"] = j.state ? ToJSON(*j.state) : Value(nullptr);
    list.push_back(std::move(v));
  }
  Value v = Value::object();
  v["jobs"] = std::move(list);
  return base::json::Dump(v) + "\n";
}

// The write is handed to RunBlocking so that file work does not hold up the loops; the lambda owns
// a reference to the follower until it is done.
asio::awaitable<void> JobFollower::save() {
  auto self = shared_from_this();
  auto write = [self] {
    // Held from before the text is built until it is written. If it were taken only for the write,
    // an older text could replace a newer one.
    std::lock_guard fl(self->fileMu);
    std::string text;
    {
      std::lock_guard lk(self->mu);
      // A closed follower writes nothing more: the next one owns the file.
      if (self->closed) return;
      // Finished jobs beyond what the file keeps leave memory too.
      int finished = 0;
      for (const auto& j : self->jobs) finished += j.done && j.admitted ? 1 : 0;
      int drop = std::max(0, finished - kFollowKept);
      // drop is captured by reference so that the count carries on from one element to the next.
      std::erase_if(self->jobs, [&drop](const job& j) {
        if (drop > 0 && j.done && j.admitted) {
          --drop;
          return true;
        }
        return false;
      });
      text = self->encodeNoLock();
    }
    // A failed write is only logged; the next save writes the whole list again.
    if (auto st = base::WriteFileAtomic(self->s.Path, text, 0644); !st) {
      base::Logf("保存跟踪中的作业失败: {}", st.error().message());
    }
  };
  co_await base::RunBlocking(std::move(write));
}

}  // namespace delivery
