/*
 * Keeps an in-memory map of copies in step with pairs of files on disk, a data file and a JSON
 * note. Open rebuilds the map from the notes and sweeps out leftovers; Keep adds an entry, Ended
 * and Reconcile turn it into a failed one or delete it, and Reprint hands a failed one back to the
 * print system and leaves just its note. The map and the list of busy tokens share one mutex. The
 * slow work of Keep and Reprint runs without it, with the token listed as busy so that expiry and
 * eviction pass the entry over. Methods ending in NoLock expect the caller to hold the mutex.
 */
#include "internal/delivery/kept_copies.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/base/durable.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/base/timefmt.h"
#include "internal/base/url.h"
#include "internal/delivery/held_store.h"

namespace delivery {

namespace {

// Open deletes files with this prefix that belong to no note, so nothing else in the folder may
// use it.
constexpr std::string_view kPrefix = "kept-";
// notePath spells this suffix out again in the header. The two must agree, or Open would take the
// notes for stray data and delete them.
constexpr std::string_view kNoteSuffix = ".meta";

// The keys must match those parseNote reads. Options travel as one encoded query string, the time
// as milliseconds.
base::json::Value noteJSON(const KeptCopy& c) {
  base::json::Value v = base::json::Value::object();
  v["token"] = c.Token;
  v["remote"] = c.Remote;
  v["queue"] = c.Queue;
  v["doc"] = c.Doc;
  v["user"] = c.User;
  v["raw"] = c.Raw;
  v["options"] = c.Options.Values().Encode();
  v["key"] = c.Key;
  v["bytes"] = c.Bytes;
  v["sent"] = base::UnixMillis(c.Sent);
  v["state"] = c.State;
  v["mark"] = c.Mark;
  return v;
}

Result<KeptCopy> parseNote(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v || !v->is_object()) return base::Fail("副本记录已损坏");
  KeptCopy c;
  std::string opts;
  int64_t sent = 0;
  base::json::Reader r(*v, "KeptCopy");
  r.Field("token", c.Token);
  r.Field("remote", c.Remote);
  r.Field("queue", c.Queue);
  r.Field("doc", c.Doc);
  r.Field("user", c.User);
  r.Field("raw", c.Raw);
  r.Field("options", opts);
  r.Field("key", c.Key);
  r.Field("bytes", c.Bytes);
  r.Field("sent", sent);
  r.Field("state", c.State);
  r.Field("mark", c.Mark);
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  // Token and remote become part of a file name that is later unlinked, so a slash in the remote
  // could lead out of the folder.
  if (!rprint::ValidDeliveryToken(c.Token) || c.Remote.empty() || c.Remote.find('/') != std::string::npos) {
    return base::Fail("副本记录已损坏");
  }
  // An unknown state counts as followed, which leaves the decision to Reconcile.
  if (c.State != kKeptFailed && c.State != kKeptReprinted) c.State = kKeptFollowed;
  c.Options = rprint::ParsePDFOptions(base::ParseQuery(opts));
  c.Sent = base::FromUnixMillis(sent);
  return c;
}

// Names are gathered before the caller deletes anything, so the folder does not change while it is
// being read. A folder that cannot be opened gives an empty list.
std::vector<std::string> keptNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.starts_with(kPrefix)) names.push_back(std::move(name));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Writes `n` bytes of `from` from `offset` on into a new file `to`, synced.
Result<void> copyRange(const std::string& from, int64_t offset, int64_t n, const std::string& to) {
  base::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(base::Error::Sys("open", from, errno));
  base::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(base::Error::Sys("create", to, errno));
  std::vector<char> buf(256 * 1024);
  for (int64_t done = 0; done < n;) {
    // With n = 600 KiB the rounds ask for 256, 256 and 88 KiB; a short read just makes for more
    // rounds.
    size_t want = static_cast<size_t>(std::min<int64_t>(n - done, static_cast<int64_t>(buf.size())));
    ssize_t got = ::pread(in.get(), buf.data(), want, offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(base::Error::Sys("read", from, errno));
    // The source ended before n bytes: fail rather than keep a cut-off document.
    if (got == 0) return base::Fail("作业副本比记下的短: " + from);
    if (auto st = base::WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(got)), to); !st) {
      return st;
    }
    done += got;
  }
  return base::SyncFile(out.get(), to);
}

}  // namespace

KeptCopies::KeptCopies(Settings settings) : s(std::move(settings)) {}

std::string KeptCopies::DataPath(const KeptCopy& c) const {
  return s.Dir + "/" + std::string(kPrefix) + c.Remote + "-" + c.Token;
}

std::shared_ptr<KeptCopies> KeptCopies::Open(Settings settings) {
  auto k = std::make_shared<KeptCopies>(std::move(settings));
  std::vector<std::string> names = keptNames(k->s.Dir);
  std::vector<std::string> notes;
  for (const auto& n : names) {
    if (n.ends_with(kNoteSuffix)) notes.push_back(n);
  }
  std::lock_guard lk(k->mu);
  for (const auto& n : notes) {
    const std::string path = k->s.Dir + "/" + n;
    auto text = base::ReadFile(path);
    auto c = text ? parseNote(*text) : Result<KeptCopy>(std::unexpected(text.error()));
    // A note must lie under the name its own content yields, since later saves and removals work
    // out the path from that content.
    if (!c || k->notePath(*c) != path) {
      base::Logf("远程打印: 留作再打一次的副本记录 {} 不对，删除", n);
      ::unlink(path.c_str());
      continue;
    }
    // A reprinted copy has no data by design, so for it a missing file is normal.
    if (c->State != kKeptReprinted && ::access(k->DataPath(*c).c_str(), R_OK) != 0) {
      ::unlink(path.c_str());
      continue;
    }
    k->copies[c->Token] = std::move(*c);
  }
  // Data without its note: the service ended before the note was written.
  for (const auto& n : names) {
    // Data survives this pass if a loaded copy that is not reprinted claims it.
    if (n.ends_with(kNoteSuffix)) continue;
    bool known = false;
    for (const auto& [token, c] : k->copies) {
      if (k->s.Dir + "/" + n == k->DataPath(c) && c.State != kKeptReprinted) known = true;
    }
    if (!known) ::unlink((k->s.Dir + "/" + n).c_str());
  }
  k->expireNoLock();
  return k;
}

Result<void> KeptCopies::saveNote(const KeptCopy& c) {
  return base::WriteFileAtomic(notePath(c), base::json::Dump(noteJSON(c)) + "\n", 0600);
}

// Data goes before the note: a crash in between leaves a note without data, which Open clears
// away. An unknown token is ignored.
void KeptCopies::removeNoLock(const std::string& token) {
  auto it = copies.find(token);
  if (it == copies.end()) return;
  ::unlink(DataPath(it->second).c_str());
  ::unlink(notePath(it->second).c_str());
  copies.erase(it);
}

// Tokens are collected first because erasing inside the loop would invalidate its iterator. Copies
// in any state expire, also at an age of exactly GiveUp, unless busy.
void KeptCopies::expireNoLock() {
  const auto now = s.Now();
  std::vector<std::string> old;
  for (const auto& [token, c] : copies) {
    if (now - c.Sent >= s.GiveUp && std::find(busy.begin(), busy.end(), token) == busy.end()) old.push_back(token);
  }
  for (const auto& t : old) removeNoLock(t);
}

int64_t KeptCopies::keptBytesNoLock() const {
  int64_t n = 0;
  for (const auto& [token, c] : copies) {
    if (c.State != kKeptReprinted) n += c.Bytes;
  }
  return n;
}

int KeptCopies::dataCountNoLock() const {
  int n = 0;
  for (const auto& [token, c] : copies) n += c.State != kKeptReprinted ? 1 : 0;
  return n;
}

std::string KeptCopies::victimNoLock() const {
  const KeptCopy* pick = nullptr;
  for (const auto& [token, c] : copies) {
    if (c.State == kKeptReprinted || std::find(busy.begin(), busy.end(), token) != busy.end()) continue;
    // Those still followed go before the failed ones; the oldest first.
    auto rank = [](const KeptCopy& k) { return std::make_pair(k.State == kKeptFailed, k.Sent); };
    if (!pick || rank(c) < rank(*pick)) pick = &c;
  }
  return pick ? pick->Token : std::string();
}

Result<void> KeptCopies::Keep(KeptCopy c, const std::string& copy, int64_t offset, bool whole) {
  if (!rprint::ValidDeliveryToken(c.Token) || c.Remote.empty()) return base::Fail("作业没有可用的令牌");
  // Refused before any eviction: a copy larger than MaxBytes would not fit even with all the
  // others gone.
  if (c.Bytes <= 0 || c.Bytes > s.MaxBytes || s.MaxCount <= 0) return base::Fail("作业太大，不留副本");
  c.State = kKeptFollowed;
  c.Mark = heldStore::NewToken();
  {
    std::lock_guard lk(mu);
    expireNoLock();
    if (copies.count(c.Token) || std::find(busy.begin(), busy.end(), c.Token) != busy.end()) {
      return base::Fail("作业已有副本");
    }
    // Room among the kept copies, and on the disk (a link takes no room).
    auto fits = [&] {
      if (dataCountNoLock() + 1 > s.MaxCount || keptBytesNoLock() + c.Bytes > s.MaxBytes) return false;
      auto free = base::platform::FreeBytes(s.Dir);
      // With a floor of 1 GiB, copying 10 MiB needs 1 GiB + 10 MiB free, linking just 1 GiB. Free
      // space that cannot be read counts as enough.
      uint64_t need = s.Floor + (whole ? 0 : static_cast<uint64_t>(c.Bytes));
      return !free || *free >= need;
    };
    while (!fits()) {
      std::string v = victimNoLock();
      if (v.empty()) return base::Fail("没有地方留副本");
      removeNoLock(v);
    }
    // Being written: the page's questions do not wait for the copy.
    busy.push_back(c.Token);
  }
  // Takes the token off the busy list on every return below. It locks mu itself, so a lock taken
  // later in this function must be released first; being declared after this object ensures that.
  struct unbusy {
    KeptCopies& k;
    const std::string& t;
    ~unbusy() {
      std::lock_guard lk(k.mu);
      std::erase(k.busy, t);
    }
  } writing{*this, c.Token};
  // An old file of this name is unlinked first: link fails on an existing name, and opening it
  // with O_TRUNC could empty a file that another name still shares.
  const std::string data = DataPath(c);
  ::unlink(data.c_str());
  Result<void> made;
  // If the link fails, the bytes are copied instead.
  if (whole && ::link(copy.c_str(), data.c_str()) == 0) {
    base::Fd f(::open(data.c_str(), O_RDONLY | O_CLOEXEC));
    made = f ? base::SyncFile(f.get(), data) : std::unexpected(base::Error::Sys("open", data, errno));
  } else {
    made = copyRange(copy, offset, c.Bytes, data);
  }
  // The note last: data without one is deleted at the next start.
  if (made) made = saveNote(c);
  if (!made) {
    ::unlink(data.c_str());
    ::unlink(notePath(c).c_str());
    return made;
  }
  std::lock_guard lk(mu);
  // Copied, not moved: the guard above still refers to c.Token. The entry is in the map before the
  // token stops being busy, so a second Keep finds one or the other.
  copies[c.Token] = c;
  return base::Ok();
}

void KeptCopies::Ended(const std::string& token, const std::string& end) {
  std::lock_guard lk(mu);
  auto it = copies.find(token);
  // An end reported for a copy already failed or reprinted changes nothing.
  if (it == copies.end() || it->second.State != kKeptFollowed) return;
  if (end != "aborted") {
    removeNoLock(token);
    return;
  }
  it->second.State = kKeptFailed;
  // If the note cannot be written, the failed state still holds in memory; the older note says
  // followed, so after a restart Reconcile asks again.
  if (auto st = saveNote(it->second); !st) base::Logf("远程打印: 记下打印失败的作业副本失败: {}", st.error().message());
}

void KeptCopies::Drop(const std::string& token) {
  std::lock_guard lk(mu);
  removeNoLock(token);
}

// standing runs with mu held, so it must not call back into this object.
void KeptCopies::Reconcile(const std::function<std::string(const std::string& token)>& standing) {
  std::lock_guard lk(mu);
  std::vector<std::string> gone;
  for (auto& [token, c] : copies) {
    if (c.State != kKeptFollowed) continue;
    std::string now = standing(token);
    if (now == "following") continue;
    if (now == "aborted") {
      c.State = kKeptFailed;
      (void)saveNote(c);
      continue;
    }
    gone.push_back(token);
  }
  for (const auto& t : gone) removeNoLock(t);
}

void KeptCopies::MakeRoom() {
  std::lock_guard lk(mu);
  for (;;) {
    // Measured again after each removal, because unlinking a copy that shares its data with
    // another name frees no space.
    auto free = base::platform::FreeBytes(s.Dir);
    if (!free || *free >= s.Floor) return;
    std::string v = victimNoLock();
    if (v.empty()) return;
    base::Logf("远程打印: 磁盘空间不足，删除留作再打一次的副本「{}」", copies[v].Doc);
    removeNoLock(v);
  }
}

std::map<std::string, KeptView> KeptCopies::Views() {
  std::lock_guard lk(mu);
  expireNoLock();
  std::map<std::string, KeptView> out;
  for (const auto& [token, c] : copies) {
    if (c.State == kKeptFailed) out[c.Key] = KeptView{token, false};
    if (c.State == kKeptReprinted) out[c.Key] = KeptView{token, true};
  }
  return out;
}

std::optional<KeptCopy> KeptCopies::Find(const std::string& token) {
  std::lock_guard lk(mu);
  auto it = copies.find(token);
  if (it == copies.end()) return std::nullopt;
  return it->second;
}

// Works in three steps: claim the copy under the lock, submit and release the job without it, then
// lock again to record the outcome.
Result<int> KeptCopies::Reprint(const std::string& token, const std::string& queue, rprint::JobHolder& holder) {
  KeptCopy c;
  {
    std::lock_guard lk(mu);
    expireNoLock();
    auto it = copies.find(token);
    if (it == copies.end() || it->second.State == kKeptFollowed) return base::Fail(kNoKeptCopy);
    // A second request while the first is still running gets the same refusal as one after it.
    if (it->second.State == kKeptReprinted || std::find(busy.begin(), busy.end(), token) != busy.end()) {
      return base::Fail(kReprintedAlready);
    }
    if (::access(DataPath(it->second).c_str(), R_OK) != 0) {
      removeNoLock(token);
      return base::Fail(kKeptCopyGone);
    }
    c = it->second;
    busy.push_back(token);
  }
  struct unbusy {
    KeptCopies& k;
    const std::string& t;
    ~unbusy() {
      std::lock_guard lk(k.mu);
      std::erase(k.busy, t);
    }
  } release{*this, token};

  // The stored mark is used, so a try after an interrupted one finds the job already made.
  rprint::HeldJobSpec spec{queue, DataPath(c), c.Doc, c.User, c.Options, c.Raw, c.Mark, heldStore::NewDelivery()};
  auto id = holder.Hold(spec);
  // The mark stays as it is here, unlike after a failed release: a job that was made after all can
  // still be found by it.
  if (!id) return base::Fail(base::Error::Wrap("再打一次失败", base::Error::Wrap("交回本机队列失败", id.error())));
  auto out = holder.ReleaseMarked(queue, *id, c.Mark);
  if (!out) {
    // Not left held in the queue, where nothing would ever release it: the
    // copy stays for another try.
    (void)holder.CancelMarked(queue, *id, c.Mark);
    // A fresh mark, or the next try would find this cancelled job.
    std::lock_guard lk(mu);
    // Looked up again because the entry may have been dropped while the lock was not held.
    if (auto it = copies.find(token); it != copies.end()) {
      it->second.Mark = heldStore::NewToken();
      (void)saveNote(it->second);
    }
    return base::Fail(base::Error::Wrap("再打一次失败", base::Error::Wrap("放行作业失败", out.error())));
  }
  // Released now, or (Gone) released before by a try the service did not
  // live to note: either way the job made from this copy went.
  std::lock_guard lk(mu);
  auto it = copies.find(token);
  if (it != copies.end()) {
    ::unlink(DataPath(it->second).c_str());
    // Set in memory even if saving fails, so this run refuses another reprint either way.
    it->second.State = kKeptReprinted;
    if (auto st = saveNote(it->second); !st) {
      base::Logf("远程打印: 记下再打一次的作业失败: {}", st.error().message());
    }
  }
  base::Logf("远程打印: 作业「{}」再打一次（本机作业 {}）", c.Doc, *id);
  return *id;
}

}  // namespace delivery
