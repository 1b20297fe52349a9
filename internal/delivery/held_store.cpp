/*
 * Keeps the waiting jobs of a remote in memory and rewrites the JSON list file as a whole when
 * they change. Open hands out one shared store per file, so forwarders of the same remote work on
 * one list under one mutex. A job sits in the waiting list until MarkReleased moves it to the
 * released ones; from there Restore puts it back, or TakeReleased returns it when the print system
 * sends it again. Claims, renumberings and released jobs already confirmed live only in memory and
 * end with the store.
 */
#include "internal/delivery/held_store.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/random.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/base/url.h"

namespace delivery {

namespace {

// How long a released job is remembered for its possible return.
constexpr std::chrono::hours kReleasedMemory{1};

std::mutex& registryMu() {
  static std::mutex mu;
  return mu;
}
// Weak pointers, so a store lives only as long as somebody holds it; the next Open after that
// reads the file again. The map is touched only under registryMu.
std::map<std::string, std::weak_ptr<heldStore>>& registry() {
  static std::map<std::string, std::weak_ptr<heldStore>> m;
  return m;
}
// Kept apart from the registry because it must outlast the stores: a store opened a second time
// for the same file still gets false from FirstStart.
std::set<std::string>& started() {
  static std::set<std::string> s;
  return s;
}

base::json::Value toJSON(const HeldJob& j) {
  base::json::Value v = base::json::Value::object();
  v["id"] = j.ID;
  v["queue"] = j.Queue;
  v["doc"] = j.Doc;
  v["user"] = j.User;
  v["raw"] = j.Raw;
  v["options"] = j.Options.Values().Encode();
  v["path"] = j.Path;
  v["bytes"] = j.Bytes;
  v["since"] = base::UnixMillis(j.Since);
  v["state"] = j.State;
  v["attempts"] = j.Attempts;
  v["error"] = j.Error;
  v["next"] = base::UnixMillis(j.Next);
  v["backoff"] = static_cast<int64_t>(j.Backoff.count());
  v["manual"] = j.Manual;
  v["token"] = j.Token;
  v["delivery"] = j.Delivery;
  // Only jobs of several documents, and copies read whole before the print
  // system was asked about them, say more.
  if (j.Offset > 0) v["offset"] = j.Offset;
  // Both 0 and 1 mean the job starts at its first document, so neither is written and a job with 1
  // reads back as 0.
  if (j.FirstDoc > 1) v["firstDoc"] = j.FirstDoc;
  if (j.CupsJob > 0) v["cupsJob"] = j.CupsJob;
  if (j.Opened.time_since_epoch().count() != 0) v["opened"] = base::UnixMillis(j.Opened);
  return v;
}

base::Result<void> fromJSON(const base::json::Value& e, HeldJob& j) {
  base::json::Reader r(e, "HeldJob");
  std::string opts;
  int64_t since = 0, next = 0, backoff = 0;
  r.Field("id", j.ID);
  r.Field("queue", j.Queue);
  r.Field("doc", j.Doc);
  r.Field("user", j.User);
  r.Field("raw", j.Raw);
  r.Field("options", opts);
  r.Field("path", j.Path);
  r.Field("bytes", j.Bytes);
  r.Field("since", since);
  r.Field("state", j.State);
  r.Field("attempts", j.Attempts);
  r.Field("error", j.Error);
  r.Field("next", next);
  r.Field("backoff", backoff);
  r.Field("manual", j.Manual);
  r.Field("token", j.Token);
  r.Field("delivery", j.Delivery);
  int64_t opened = 0;
  r.Field("offset", j.Offset);
  r.Field("firstDoc", j.FirstDoc);
  r.Field("cupsJob", j.CupsJob);
  r.Field("opened", opened);
  if (auto st = r.Done(); !st) return st;
  // Zero leaves Opened at the clock's epoch, which the hand-back takes as "nothing to ask the
  // print system about".
  if (opened != 0) j.Opened = base::FromUnixMillis(opened);
  j.Options = rprint::ParsePDFOptions(base::ParseQuery(opts));
  j.Since = base::FromUnixMillis(since);
  j.Next = base::FromUnixMillis(next);
  j.Backoff = std::chrono::milliseconds(backoff);
  // Every state but the uncertain one is read as held, so a state text unknown here still gives a
  // job that can be handled.
  if (j.State != rprint::kStateUncertain) j.State = rprint::kStateHeld;
  return base::Ok();
}

}  // namespace

std::string RestPath(const std::string& copy) { return copy + ".rest"; }

// Only names the file: with an Offset above 0 the ".rest" file must be cut from the copy before
// the print system is given this spec.
rprint::HeldJobSpec HeldJob::Spec() const {
  return rprint::HeldJobSpec{Queue, Offset > 0 ? RestPath(Path) : Path, Doc, User, Options, Raw, Token, Delivery};
}

std::string HeldJobText(const HeldJob& job) { return base::json::Dump(toJSON(job)) + "\n"; }

// ID and Path come back as they were written; the sweep sets both anew before it adds the job to a
// store.
Result<HeldJob> ParseHeldJob(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v || !v->is_object()) return base::Fail("作业记录已损坏");
  HeldJob j;
  if (auto st = fromJSON(*v, j); !st) return std::unexpected(st.error());
  return j;
}

// Counts down from -1 through the whole process, so pending numbers of different stores never
// coincide and can't be mistaken for the positive numbers of the print system.
int heldStore::PendingID() {
  static std::atomic<int> next{-1};
  return next--;
}

heldStore::heldStore(std::string path) : file(std::move(path)) {
  auto text = base::ReadFile(file);
  if (!text) {
    // No file yet is the normal state of a remote without held jobs, so only other read errors are
    // logged.
    if (!text.error().Is(ENOENT)) base::Logf("读暂停作业列表失败: {}", text.error().message());
    return;
  }
  auto v = base::json::Parse(*text);
  if (!v || !v->is_object() || !v->contains("jobs") || !(*v)["jobs"].is_array()) {
    base::Logf("暂停作业列表 {} 已损坏，忽略", file);
    return;
  }
  for (const auto& e : (*v)["jobs"]) {
    HeldJob j;
    if (!fromJSON(e, j)) continue;
    if (j.ID <= 0) {
      // Not in the print system yet: only its copy makes it a job.
      if (j.Path.empty()) continue;
      // The saved number came from an earlier count and could collide with one given out since. A
      // job saved as -3 may thus be -1 after loading.
      j.ID = PendingID();
    }
    jobs.push_back(std::move(j));
  }
}

std::shared_ptr<heldStore> heldStore::Open(const std::string& dir, const std::string& remoteID) {
  std::string path = dir + "/" + remoteID + ".json";
  std::lock_guard lk(registryMu());
  // The lock is held while the file loads, so two forwarders opening the same path at once can't
  // end up with two stores overwriting each other's list.
  auto& slot = registry()[path];
  if (auto s = slot.lock()) return s;
  auto s = std::make_shared<heldStore>(path);
  slot = s;
  return s;
}

bool heldStore::FirstStart() {
  std::lock_guard lk(registryMu());
  return started().insert(file).second;
}

std::vector<HeldJob> heldStore::List() {
  std::lock_guard lk(mu);
  return jobs;
}

bool heldStore::Empty() {
  std::lock_guard lk(mu);
  return jobs.empty();
}

std::optional<HeldJob> heldStore::Find(int id) {
  std::lock_guard lk(mu);
  for (const auto& j : jobs) {
    if (j.ID == id) return j;
  }
  return std::nullopt;
}

bool heldStore::NeedsProbe() {
  std::lock_guard lk(mu);
  for (const auto& j : jobs) {
    // A pending copy counts whatever its state or Manual says, since it still has to reach the
    // print system.
    if (j.ID < 0 || (j.State == rprint::kStateHeld && !j.Manual)) return true;
  }
  return false;
}

Result<void> heldStore::saveNoLock() {
  base::json::Value list = base::json::Value::array();
  for (const auto& j : jobs) list.push_back(toJSON(j));
  for (const auto& r : released) {
    // A release not yet confirmed is written among the waiting jobs, so any save in between, even
    // for another job, keeps it listed.
    if (r.resuming) list.push_back(toJSON(r.job));
  }
  base::json::Value root = base::json::Value::object();
  root["jobs"] = std::move(list);
  auto st = base::WriteFileAtomic(file, base::json::Dump(root) + "\n", 0600);
  if (!st) base::Logf("保存暂停作业列表失败: {}", st.error().message());
  return st;
}

// The job stays in the memory list even when saving fails; the result speaks only of the file.
Result<void> heldStore::Add(const HeldJob& job) {
  std::function<void()> notify;
  Result<void> st;
  {
    std::lock_guard lk(mu);
    jobs.push_back(job);
    st = saveNoLock();
    notify = onAdd;
  }
  // Called after the lock is gone: the mutex is not recursive, and a callback that asks the store
  // anything would deadlock.
  if (notify) notify();
  return st;
}

Result<void> heldStore::Remove(int id) {
  std::lock_guard lk(mu);
  std::erase_if(jobs, [id](const HeldJob& j) { return j.ID == id; });
  return saveNoLock();
}

Result<void> heldStore::Update(const HeldJob& job, int oldID) {
  std::function<void()> notify;
  Result<void> st;
  {
    std::lock_guard lk(mu);
    int id = oldID != 0 ? oldID : job.ID;
    bool found = false;
    for (auto& j : jobs) {
      if (j.ID == id) {
        j = job;
        found = true;
        break;
      }
    }
    if (!found) return base::Fail(rprint::kNoWaitingJob);
    // With oldID -3 and a job now numbered 57, the entry -3 is replaced in place and later
    // questions about -3 lead to 57.
    if (id != job.ID) renumbered[id] = job.ID;
    st = saveNoLock();
    notify = onAdd;
  }
  if (notify) notify();
  return st;
}

int heldStore::Renumbered(int id) {
  std::lock_guard lk(mu);
  auto it = renumbered.find(id);
  return it == renumbered.end() ? 0 : it->second;
}

void heldStore::NoteRenumbered(int oldID, int id) {
  std::lock_guard lk(mu);
  renumbered[oldID] = id;
}

Result<void> heldStore::MarkReleased(const HeldJob& job) {
  std::lock_guard lk(mu);
  auto now = std::chrono::steady_clock::now();
  while (!released.empty() && now - released.front().at > kReleasedMemory) released.pop_front();
  released.push_back({job, now, true});
  std::erase_if(jobs, [&job](const HeldJob& j) { return j.ID == job.ID; });
  return Result<void>{};  // still listed in the file until Resumed
}

Result<void> heldStore::Resumed(int id) {
  std::lock_guard lk(mu);
  for (auto& r : released) {
    // The entry stays among the released ones for TakeReleased; clearing the flag only drops it
    // from the file at the save below.
    if (r.job.ID == id) r.resuming = false;
  }
  return saveNoLock();
}

Result<void> heldStore::Restore(const HeldJob& job) {
  std::lock_guard lk(mu);
  std::erase_if(released, [&job](const releasedJob& r) { return r.job.ID == job.ID; });
  // Back in its place among the others, by the time it started waiting.
  auto at = std::find_if(jobs.begin(), jobs.end(), [&job](const HeldJob& j) { return j.Since > job.Since; });
  // Keeps the list in order of Since: a job from 10:10 goes between those of 10:00 and 10:20, and
  // behind others with the same time.
  jobs.insert(at, job);
  return saveNoLock();
}

void heldStore::ForgetReleased(int id) {
  std::lock_guard lk(mu);
  std::erase_if(released, [id](const releasedJob& r) { return r.job.ID == id; });
  (void)saveNoLock();
}

std::optional<HeldJob> heldStore::TakeReleased(const std::string& queue, int job, const std::string& doc) {
  std::lock_guard lk(mu);
  auto now = std::chrono::steady_clock::now();
  auto found = released.end();
  for (auto it = released.begin(); it != released.end(); ++it) {
    // Age is checked here too, because expired entries are cleared out only when another job is
    // released.
    if (now - it->at > kReleasedMemory || it->job.Queue != queue) continue;
    if (job > 0) {
      if (it->job.ID != job) continue;
    } else {
      if (it->job.Doc != doc) continue;
      // Without a number the loop must run to the end: two released jobs both named "report" in
      // this queue give no answer, and both stay remembered.
      if (found != released.end()) return std::nullopt;  // which one is it?
    }
    found = it;
    if (job > 0) break;
  }
  if (found == released.end()) return std::nullopt;
  HeldJob j = std::move(found->job);
  released.erase(found);
  return j;
}

std::string heldStore::NewToken() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  // Padded with zeros to 16 hex digits, so 255 becomes 00000000000000ff. The generator is shared
  // by all stores and has a lock of its own.
  return fmt::format("{:016x}", gen());
}

std::string heldStore::NewDelivery() {
  // Without the system's random source no token can be trusted to be
  // unique: "" then, and a job sent without one is printed as any other.
  return base::RandomHex(16);
}

// Check and entry happen under one lock, so of two tasks claiming the same copy just one gets
// true. The winner must call Unclaim on every way out, or the copy stays blocked as long as the
// store lives.
bool heldStore::Claim(int id) {
  std::lock_guard lk(mu);
  if (std::find(claimed.begin(), claimed.end(), id) != claimed.end()) return false;
  claimed.push_back(id);
  return true;
}

void heldStore::Unclaim(int id) {
  std::lock_guard lk(mu);
  std::erase(claimed, id);
}

// Add and Update call a copy of the function outside the lock, so the previous one may still run
// shortly after it was replaced.
void heldStore::SetOnAdd(std::function<void()> f) {
  std::lock_guard lk(mu);
  onAdd = std::move(f);
}

}  // namespace delivery
