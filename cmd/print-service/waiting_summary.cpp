#include "cmd/print-service/waiting_summary.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/fold.h"
#include "internal/remote/held_store.h"

namespace daemon_ {

namespace {

// The files beside a copy in the held folder: its mark once complete, its
// mark while it was on its way, and a half-written mark.
constexpr std::string_view kMetaSuffix = ".meta";
constexpr std::string_view kInFlightSuffix = ".inflight";
constexpr std::string_view kTmpSuffix = ".tmp";
constexpr std::string_view kCopyPrefix = "job-";

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

int waitingSummary::total() const {
  int n = copies;
  for (const auto& q : queues) n += q.jobs;
  return n;
}

waitingSummary countWaiting(const macprint::ippClient& ipp, const std::vector<rprint::Remote>& remotes,
                            const std::string& heldDir) {
  waitingSummary s;
  s.heldDir = heldDir;
  std::set<std::string> marks;  // of the jobs CUPS has
  if (!remotes.empty()) {
    auto names = ipp.queueNames();
    if (!names) {
      s.cupsError = names.error();
    } else {
      for (const auto& r : remotes) {
        const std::string queue = r.QueueName();
        bool known = std::any_of(names->begin(), names->end(),
                                 [&](const std::string& n) { return base::EqualFold(n, queue); });
        if (!known) continue;
        auto jobs = ipp.groups(macprint::printerPath(queue),
                               macprint::jobsRequest(queue, ipp.user, "not-completed",
                                                     {"job-id", "job-state", macprint::kHeldTokenAttr}),
                               macprint::kTagJob);
        if (!jobs) {
          s.cupsError = jobs.error();
          continue;
        }
        for (const auto& j : *jobs) {
          if (auto mark = j.get(macprint::kHeldTokenAttr); !mark.empty()) marks.insert(mark);
        }
        if (!jobs->empty()) s.queues.push_back({queue, r.LocalName, static_cast<int>(jobs->size())});
      }
    }
  }

  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(heldDir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kCopyPrefix) || name.ends_with(kMetaSuffix) || name.ends_with(kInFlightSuffix) ||
        name.ends_with(kTmpSuffix)) {
      continue;
    }
    const std::string path = e.path().string();
    const std::string meta = path + std::string(kMetaSuffix);
    if (exists(meta)) {
      // Handed back and marked just before the service ended: the queue has it.
      auto text = base::ReadFile(meta);
      auto job = text ? rprint::ParseHeldJob(*text) : base::Result<rprint::HeldJob>(std::unexpected(text.error()));
      if (job && !job->Token.empty() && marks.count(job->Token)) continue;
      s.copies++;
    } else if (exists(path + std::string(kInFlightSuffix))) {
      s.copies++;  // on its way when the service ended; it may have printed
    }
    // Neither: a copy the service was still writing, not a whole job.
  }
  return s;
}

std::string waitingText(const waitingSummary& s) {
  std::string out;
  if (int n = s.total(); n > 0) {
    out += fmt::format("还有 {} 个作业没有打印：\n", n);
    for (const auto& q : s.queues) {
      out += fmt::format("  打印队列 {}（{}）里有 {} 个，删除打印队列时一起删除\n", q.queue, q.localName, q.jobs);
    }
    if (s.copies > 0) out += fmt::format("  文件夹 {} 里有 {} 个作业副本\n", s.heldDir, s.copies);
  }
  if (s.cupsError) {
    out += fmt::format("打印系统（CUPS）没有回答，数不出打印队列里没有打印的作业: {}\n", s.cupsError->message());
  }
  return out;
}

}  // namespace daemon_
