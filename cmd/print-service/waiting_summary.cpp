/*
 * Counts unprinted jobs, in CUPS queues and as copies in a folder, and words the result as text.
 * countWaiting gathers the marks of queued jobs first, then counts the copies against them. A CUPS
 * failure is carried in the summary, so the remaining counts still reach waitingText.
 */
#include "cmd/print-service/waiting_summary.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/fold.h"
#include "internal/macprint/hold.h"
#include "internal/delivery/held_summary.h"

namespace daemon_ {

// With 2 copies and queues of 3 and 1 jobs this gives 6.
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
        auto jobs = macprint::UnfinishedJobs(ipp, queue);
        if (!jobs) {
          // Queues already counted stay in the summary, and a later failure replaces this error.
          s.cupsError = jobs.error();
          continue;
        }
        marks.insert(jobs->marks.begin(), jobs->marks.end());
        if (jobs->count > 0) s.queues.push_back({queue, r.LocalName, jobs->count});
      }
    }
  }
  // Must follow the loop, since marks has to be filled before copies are compared with it.
  s.copies = delivery::UnqueuedCopies(heldDir, marks);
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
  // Stands outside the total check, so the failure is reported even when the count is 0.
  if (s.cupsError) {
    out += fmt::format("打印系统（CUPS）没有回答，数不出打印队列里没有打印的作业: {}\n", s.cupsError->message());
  }
  return out;
}

}  // namespace daemon_
