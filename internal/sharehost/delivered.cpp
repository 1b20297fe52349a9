/*
 * Tracks which print jobs are done, running or in doubt, by token, in three in-memory containers
 * backed by an append-only log of JSON lines. Begin claims a token in busy_; Handing then logs the
 * hand-over, and Printed, Unsure or Abandon ends the claim. Load rebuilds done_ and unsure_ from
 * the log through readLines and prune, while busy_ lives in memory alone. lines_ follows the
 * length of the log, which tells Load and Printed when to replace it with the shorter text from
 * textOf.
 */
#include "internal/sharehost/delivered.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/base/durable.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"

namespace sharehost {

// Dump escapes line breaks inside the reply, so a record stays on one line and readLines can split
// the file at '\n'.
std::string DeliveredJobs::line(const std::string& token, const entry& e) {
  base::json::Value v = base::json::Value::object();
  v["job"] = token;
  v["at"] = base::UnixMillis(e.at);
  v["status"] = e.answer.Status;
  v["reply"] = e.answer.Body;
  v["printer"] = e.printer;
  v["number"] = e.number;
  return base::json::Dump(v) + "\n";
}

std::string DeliveredJobs::handingLine(const std::string& token, const unsure& u) {
  base::json::Value v = base::json::Value::object();
  v["job"] = token;
  v["at"] = base::UnixMillis(u.at);
  v["handing"] = u.printer;
  return base::json::Dump(v) + "\n";
}

// Lines are taken in file order, so a later line for a token overwrites an earlier one of its
// kind. `lines` also counts lines that are then skipped, which is how Load notices there is
// something to clean out.
void DeliveredJobs::readLines(std::string_view text, tokens& out, unsures& blocked, size_t& lines) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without '\n' is still tried; start then lands past the end and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(start, end - start);
    start = end + 1;
    if (l.empty()) continue;
    ++lines;
    auto v = base::json::Parse(l);
    if (!v || !v->is_object()) continue;
    const auto& o = *v;
    // A missing "status" is what marks a hand-over line; with one present, the line has to pass as
    // a printed job below.
    if (o.contains("job") && o["job"].is_string() && o.contains("at") && o["at"].is_number_integer() &&
        o.contains("handing") && o["handing"].is_string() && !o.contains("status")) {
      std::string token = o["job"].get<std::string>();
      if (ValidJobToken(token)) {
        blocked[token] = unsure{base::FromUnixMillis(o["at"].get<int64_t>()), o["handing"].get<std::string>()};
      }
      continue;
    }
    if (!o.contains("job") || !o["job"].is_string() || !o.contains("at") || !o["at"].is_number_integer() ||
        !o.contains("status") || !o["status"].is_number_integer() || !o.contains("reply") ||
        !o["reply"].is_string()) {
      continue;
    }
    std::string token = o["job"].get<std::string>();
    if (!ValidJobToken(token)) continue;
    entry e{base::FromUnixMillis(o["at"].get<int64_t>()),
            Answer{o["status"].get<int>(), o["reply"].get<std::string>()}, "", 0};
    // Where the job went, when the line says (earlier versions did not).
    if (o.contains("printer") && o["printer"].is_string() && o.contains("number") &&
        o["number"].is_number_integer()) {
      e.printer = o["printer"].get<std::string>();
      e.number = o["number"].get<int64_t>();
    }
    out[token] = std::move(e);
  }
  // A job that went through Handing and Printed leaves both kinds of line. Without this it would
  // sit in both maps and be counted twice in Load.
  std::erase_if(blocked, [&out](const auto& kv) { return out.contains(kv.first); });
}

std::string DeliveredJobs::textOf(const tokens& t, const unsures& u) {
  std::string text;
  for (const auto& [token, e] : t) text += line(token, e);
  for (const auto& [token, b] : u) {
    if (!t.contains(token)) text += handingLine(token, b);
  }
  return text;
}

void DeliveredJobs::prune(tokens& t, std::chrono::system_clock::time_point now, size_t max) {
  std::erase_if(t, [now](const auto& kv) { return kv.second.at + kDeliveredKeep < now; });
  if (t.size() <= max) return;
  // The oldest go first.
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> byAge;
  byAge.reserve(t.size());
  for (const auto& [token, e] : t) byAge.emplace_back(e.at, token);
  std::sort(byAge.begin(), byAge.end());
  // With 105 tokens and max 100, i runs from 0 to 4 and the five oldest go. Equal times are
  // ordered by token.
  for (size_t i = 0; i + max < byAge.size(); ++i) t.erase(byAge[i].second);
}

// The caller holds mu_, and the pointer is good only while it does. Expired entries can linger in
// done_ until a prune, so age is checked here as well.
const DeliveredJobs::entry* DeliveredJobs::liveNoLock(const std::string& token) const {
  auto it = done_.find(token);
  if (it == done_.end() || it->second.at + kDeliveredKeep < std::chrono::system_clock::now()) return nullptr;
  return &it->second;
}

bool ValidJobToken(std::string_view token) {
  if (token.size() != 32) return false;
  for (char c : token) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The lock is held through Load, so a second caller for the same path waits for the loaded store.
// Paths are compared as plain strings: callers must spell a file's path the same way to share its
// store.
std::shared_ptr<DeliveredJobs> DeliveredJobs::Open(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<DeliveredJobs>> open;
  std::lock_guard lk(mu);
  std::erase_if(open, [](const auto& kv) { return kv.second.expired(); });
  if (auto it = open.find(path); it != open.end()) return it->second.lock();
  auto d = std::make_shared<DeliveredJobs>(path);
  d->Load();
  open[path] = d;
  return d;
}

void DeliveredJobs::Load() {
  std::lock_guard file(fileMu_);
  auto text = base::ReadFile(path_);
  tokens loaded;
  unsures blocked;
  size_t lines = 0;
  // A missing file is a normal first start and isn't logged. After another read error the counts
  // all stay 0, so the rewrite below is not triggered and the file is left alone.
  if (!text && text.error().code() != ENOENT) {
    base::Logf("共享端: 读已打印作业的记录失败: {}", text.error().message());
  }
  if (text) readLines(*text, loaded, blocked, lines);
  const size_t read = loaded.size() + blocked.size();
  const auto now = std::chrono::system_clock::now();
  prune(loaded, now, max_);
  std::erase_if(blocked, [now](const auto& kv) { return kv.second.at + kDeliveredKeep < now; });
  if (!blocked.empty()) {
    base::Logf("共享端: 上次有 {} 个作业交给打印系统时中断，它们再来时先问打印系统是否已收下", blocked.size());
  }
  std::string shorter;
  size_t kept = 0;
  {
    std::lock_guard lk(mu_);
    done_ = std::move(loaded);
    unsure_ = std::move(blocked);
    kept = done_.size() + unsure_.size();
    shorter = textOf(done_, unsure_);
  }
  lines_ = lines;
  // A file with lines it no longer needs is written again, shorter.
  if (kept != read || lines_ != kept) {
    if (auto st = rewriteFile(shorter); !st) {
      base::Logf("共享端: 整理已打印作业的记录失败: {}", st.error().message());
    } else {
      lines_ = kept;
    }
  }
}

std::optional<DeliveredJobs::Answer> DeliveredJobs::Find(const std::string& token) {
  std::lock_guard lk(mu_);
  const entry* e = liveNoLock(token);
  if (!e) return std::nullopt;
  return e->answer;
}

DeliveredJobs::Begun DeliveredJobs::Begin(const std::string& token) {
  std::lock_guard lk(mu_);
  if (liveNoLock(token)) return {Claim::Printed, {}};
  if (busy_.contains(token)) return {Claim::Busy, {}};
  // Print and Check both hold the claim from here. Until Printed, Abandon or Unsure is called,
  // repeats of the token get Busy.
  busy_.insert(token);
  auto it = unsure_.find(token);
  if (it == unsure_.end()) return {Claim::Print, {}};
  Begun b{Claim::Check, std::move(it->second.printer)};
  const bool stale = it->second.at + kDeliveredKeep < std::chrono::system_clock::now();
  // The doubt is taken out with the claim: a caller that still can't tell must call Unsure, or the
  // next Begin after Abandon answers Print.
  unsure_.erase(it);
  if (stale) b = {Claim::Print, {}};
  return b;
}

void DeliveredJobs::Abandon(const std::string& token) {
  std::lock_guard lk(mu_);
  busy_.erase(token);
  // Its line on disk, if Handing wrote one, makes a restarted share host
  // ask the print system once more: harmless.
  unsure_.erase(token);
}

base::Result<void> DeliveredJobs::Handing(const std::string& token, const std::string& printer) {
  // Held until unsure_ is set, so a rewrite by Printed can't fall between the append and the map
  // and lose the new line.
  std::lock_guard file(fileMu_);
  unsure u{std::chrono::system_clock::now(), printer};
  auto st = appendFile(handingLine(token, u));
  if (st) {
    ++lines_;
  } else {
    base::Logf("共享端: 记下正在交给打印系统的作业失败: {}", st.error().message());
  }
  std::lock_guard lk(mu_);
  // The token is still in busy_, so Begin answers Busy before it looks here. Meanwhile the entry
  // lets another job's rewrite carry this hand-over line along.
  unsure_[token] = std::move(u);
  return st;
}

// Changes memory only; after a restart the block rests on the line Handing wrote. Both changes
// share one lock, so no Begin sees the token free in between.
void DeliveredJobs::Unsure(const std::string& token, std::string printer) {
  std::lock_guard lk(mu_);
  busy_.erase(token);
  unsure_[token] = unsure{std::chrono::system_clock::now(), std::move(printer)};
}

std::optional<rprint::HandedJob> DeliveredJobs::Handed(const std::string& token) {
  std::lock_guard lk(mu_);
  const entry* e = liveNoLock(token);
  if (!e || e->printer.empty()) return std::nullopt;
  return rprint::HandedJob{e->printer, e->number, token};
}

// Counts expired entries too, until a prune drops them.
size_t DeliveredJobs::Size() {
  std::lock_guard lk(mu_);
  return done_.size();
}

base::Result<void> DeliveredJobs::Printed(const std::string& token, Answer answer, std::string printer,
                                          int64_t number) {
  // The file work runs under fileMu_ alone: lookups go on meanwhile, and
  // the token stays busy (a repeat waits) until it is on disk.
  std::lock_guard file(fileMu_);
  const auto now = std::chrono::system_clock::now();
  entry e{now, std::move(answer), std::move(printer), number};
  base::Result<void> st;
  std::optional<tokens> next;
  // With max_ 100, lines_ 198 appends a 199th line and lines_ 199 rewrites. Handing appends
  // without this test, so the count may already be past the mark.
  if (lines_ + 1 >= 2 * max_) {
    next = done_;  // done_ changes only under fileMu_: no other writer now
    (*next)[token] = e;
    prune(*next, now, max_);
    unsures blocked;
    {
      std::lock_guard lk(mu_);
      blocked = unsure_;
    }
    // This token is in `next` as printed, and textOf would leave out its hand-over line; left in,
    // it would make lines_ one too high.
    blocked.erase(token);
    st = rewriteFile(textOf(*next, blocked));
    // After a failed rewrite lines_ stays high, so the next Printed tries again.
    if (st) lines_ = next->size() + blocked.size();
  } else {
    st = appendFile(line(token, e));
    if (st) ++lines_;
  }
  if (!st) base::Logf("共享端: 记下已打印的作业失败: {}", st.error().message());
  // The claim ends and the answer appears under one lock, so a repeat goes from Busy straight to
  // Printed. This happens after a failed write too.
  std::lock_guard lk(mu_);
  busy_.erase(token);
  unsure_.erase(token);
  if (next) {
    done_ = std::move(*next);
  } else {
    done_[token] = std::move(e);
    // Trims memory only; the dropped tokens' lines stay in the file until a rewrite.
    if (done_.size() > max_) prune(done_, now, max_);
  }
  return st;
}

base::Result<void> DeliveredJobs::appendFile(const std::string& text) {
  if (auto st = base::MkdirAll(base::DirName(path_), 0755); !st) return st;
  // Must be asked before open, since O_CREAT makes the file exist.
  const bool creating = ::access(path_.c_str(), F_OK) != 0;
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::Sys("open", path_, errno));
  base::Fd f(fd);
  if (auto st = base::WriteAll(f.get(), text, path_); !st) return st;
  if (auto st = base::SyncFile(f.get(), path_); !st) return st;
  // Closed by hand so that an error from close is reported; release first takes the descriptor
  // from f, which would otherwise close it again.
  if (::close(f.release()) != 0) return base::Fail(base::Error::Sys("close", path_, errno));
  // A file just made is found after a crash once its directory is synced.
  if (creating) return base::SyncDir(base::DirName(path_));
  return base::Ok();
}

// Leaves lines_ alone: the caller sets it once this succeeds.
base::Result<void> DeliveredJobs::rewriteFile(const std::string& text) {
  if (auto st = base::MkdirAll(base::DirName(path_), 0755); !st) return st;
  return base::WriteFileAtomic(path_, text, 0600);
}

}  // namespace sharehost
