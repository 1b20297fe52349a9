// What still waits when the service's queues are about to be removed (the
// uninstall mode): the jobs of its queues that CUPS has not finished, which
// go with the queues, and the copies of jobs in the held folder that never
// went back to their queue.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/macprint/ipp.h"
#include "internal/rprint/config.h"

namespace daemon_ {

struct waitingSummary {
  struct queueJobs {
    std::string queue;
    std::string localName;
    int jobs = 0;
  };
  std::vector<queueJobs> queues;        // the queues with unfinished jobs, in the order of the remotes
  std::optional<base::Error> cupsError;  // CUPS did not answer: its jobs are not counted
  std::string heldDir;
  int copies = 0;                        // complete copies in heldDir not yet in a queue

  int total() const;
};

// Counts the unfinished jobs of the remotes' queues (one question for the
// queue list, one per queue CUPS has) and the complete copies in
// `heldDir`. A copy whose job CUPS already holds (the same mark) counts
// once, in its queue.
waitingSummary countWaiting(const macprint::ippClient& ipp, const std::vector<rprint::Remote>& remotes,
                            const std::string& heldDir);

// The summary as lines for the person who uninstalls; "" when nothing waits
// and CUPS answered.
std::string waitingText(const waitingSummary& s);

}  // namespace daemon_
