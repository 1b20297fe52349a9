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

namespace rprint {

namespace {

int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromUnixMillis(int64_t ms) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(ms)));
}

std::string line(const std::string& token, std::chrono::system_clock::time_point at,
                 const DeliveredJobs::Answer& a) {
  base::json::Value v = base::json::Value::object();
  v["job"] = token;
  v["at"] = unixMillis(at);
  v["status"] = a.Status;
  v["reply"] = a.Body;
  return base::json::Dump(v) + "\n";
}

}  // namespace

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

void DeliveredJobs::Load() {
  auto text = base::ReadFile(path_);
  std::lock_guard lk(mu_);
  done_.clear();
  lines_ = 0;
  if (!text) {
    if (text.error().code() != ENOENT) {
      base::Logf("共享端: 读已打印作业的记录失败: {}", text.error().message());
    }
    return;
  }
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view l(text->data() + start, end - start);
    start = end + 1;
    if (l.empty()) continue;
    ++lines_;
    auto v = base::json::Parse(l);
    if (!v || !v->is_object()) continue;
    const auto& o = *v;
    if (!o.contains("job") || !o["job"].is_string() || !o.contains("at") || !o["at"].is_number_integer() ||
        !o.contains("status") || !o["status"].is_number_integer() || !o.contains("reply") ||
        !o["reply"].is_string()) {
      continue;
    }
    std::string token = o["job"].get<std::string>();
    if (!ValidJobToken(token)) continue;
    done_[token] = entry{fromUnixMillis(o["at"].get<int64_t>()),
                         Answer{o["status"].get<int>(), o["reply"].get<std::string>()}};
  }
  size_t before = done_.size();
  pruneNoLock(std::chrono::system_clock::now());
  // A file with lines it no longer needs is written again, shorter.
  if (done_.size() != before || lines_ != done_.size()) {
    if (auto st = rewriteNoLock(); !st) {
      base::Logf("共享端: 整理已打印作业的记录失败: {}", st.error().message());
    }
  }
}

std::optional<DeliveredJobs::Answer> DeliveredJobs::Find(const std::string& token) {
  std::lock_guard lk(mu_);
  const entry* e = liveNoLock(token);
  if (!e) return std::nullopt;
  return e->answer;
}

DeliveredJobs::Claim DeliveredJobs::Begin(const std::string& token) {
  std::lock_guard lk(mu_);
  if (liveNoLock(token)) return Claim::Printed;
  if (!busy_.insert(token).second) return Claim::Busy;
  return Claim::Print;
}

void DeliveredJobs::Abandon(const std::string& token) {
  std::lock_guard lk(mu_);
  busy_.erase(token);
}

size_t DeliveredJobs::Size() {
  std::lock_guard lk(mu_);
  return done_.size();
}

base::Result<void> DeliveredJobs::Printed(const std::string& token, Answer answer) {
  std::lock_guard lk(mu_);
  busy_.erase(token);
  auto now = std::chrono::system_clock::now();
  const std::string text = line(token, now, answer);
  done_[token] = entry{now, std::move(answer)};
  if (done_.size() > max_) pruneNoLock(now);

  if (lines_ + 1 >= 2 * max_) {
    auto st = rewriteNoLock();
    if (!st) base::Logf("共享端: 记下已打印的作业失败: {}", st.error().message());
    return st;
  }
  auto append = [&]() -> base::Result<void> {
    if (auto st = base::MkdirAll(base::DirName(path_), 0755); !st) return st;
    const bool creating = ::access(path_.c_str(), F_OK) != 0;
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::Error::Sys("open", path_, errno));
    base::Fd f(fd);
    if (auto st = base::WriteAll(f.get(), text, path_); !st) return st;
    if (auto st = base::SyncFile(f.get(), path_); !st) return st;
    if (::close(f.release()) != 0) return base::Fail(base::Error::Sys("close", path_, errno));
    // A file just made is found after a crash once its directory is synced.
    if (creating) return base::SyncDir(base::DirName(path_));
    return base::Ok();
  };
  auto st = append();
  if (!st) {
    base::Logf("共享端: 记下已打印的作业失败: {}", st.error().message());
    return st;
  }
  ++lines_;
  return base::Ok();
}

void DeliveredJobs::pruneNoLock(std::chrono::system_clock::time_point now) {
  for (auto it = done_.begin(); it != done_.end();) {
    if (it->second.at + kDeliveredKeep < now) {
      it = done_.erase(it);
    } else {
      ++it;
    }
  }
  if (done_.size() <= max_) return;
  // The oldest go first.
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> byAge;
  byAge.reserve(done_.size());
  for (const auto& [token, e] : done_) byAge.emplace_back(e.at, token);
  std::sort(byAge.begin(), byAge.end());
  for (size_t i = 0; i + max_ < byAge.size(); ++i) done_.erase(byAge[i].second);
}

base::Result<void> DeliveredJobs::rewriteNoLock() {
  pruneNoLock(std::chrono::system_clock::now());
  std::string text;
  for (const auto& [token, e] : done_) text += line(token, e.at, e.answer);
  if (auto st = base::MkdirAll(base::DirName(path_), 0755); !st) return st;
  if (auto st = base::WriteFileAtomic(path_, text, 0600); !st) return st;
  lines_ = done_.size();
  return base::Ok();
}

}  // namespace rprint
