// The print system's side of held jobs: a job that could not reach its
// share host goes back to its CUPS queue on hold ("lp -H indefinite"), and
// is released later ("lp -i ID -H resume") or cancelled ("cancel ID"). The forwarder reaches this
// through rprint::JobHolder.
//
// The copy that goes back is what CUPS already made for the device, so it
// is submitted raw: CUPS's filters must not run over it a second time (they
// would apply number-up, page ranges, scaling and the like once more). The
// job still carries the options that the print dialog chose, as plain job
// attributes, because the forwarder reads them back when the job returns;
// its copies go in kHeldCopiesAttr, since CUPS sends a raw job to the
// device once per copy.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/macprint/ipp.h"
#include "internal/rprint/held.h"

namespace macprint {

using base::Result;

inline constexpr const char* kCancel = "/usr/bin/cancel";

class Holder : public rprint::JobHolder {
 public:
  // Asks the service's CUPS (DefaultIppClient) about the jobs it holds.
  Holder();
  explicit Holder(std::shared_ptr<const ippClient> client);

  Result<void> Cancel(const std::string& queue, int id) override;
  Result<int> Hold(const rprint::HeldJobSpec& job) override;
  Result<rprint::ReleaseOutcome> Release(const std::string& queue, int id) override;
  Result<rprint::ReleaseOutcome> ReleaseMarked(const std::string& queue, int id, const std::string& token) override;
  Result<void> CancelMarked(const std::string& queue, int id, const std::string& token) override;
  Result<rprint::CutJob> RestartCut(const std::string& queue, int id) override;
  Result<rprint::LocalSend> Sending(const std::string& queue, int id,
                                    std::chrono::system_clock::time_point since) override;
  Result<std::vector<rprint::MarkedJob>> HeldMarked(const std::string& queue) override;
  Result<std::optional<rprint::PrintingJob>> PrintingAt(const std::string& queue,
                                                        std::chrono::system_clock::time_point at) override;

 private:
  std::shared_ptr<const ippClient> c_;
};

// The arguments of "/usr/bin/lp" that submit a held job.
std::vector<std::string> holdArgs(const rprint::HeldJobSpec& job);
// The job number in lp's answer ("request id is QUEUE-123 (1 file(s))"), or 0.
int requestID(const std::string& lpOutput);

// The Get-Jobs request for every job of a queue (completed ones too) with
// its number, state, document count and the mark of its copy.
std::string heldTokenRequest(std::string_view queue, const std::string& user);
// The jobs in a Get-Jobs answer whose copy mark is `token`: the first one
// that holds its document, and those that hold none (a submission that
// broke off), with whether they have ended already.
struct markedJobs {
  struct emptyJob {
    int id = 0;
    bool ended = false;
  };
  std::optional<int> whole;
  std::vector<emptyJob> empty;
};
Result<markedJobs> jobsWithToken(std::string_view body, const std::string& token);
// The same for the mark `token` in the job attribute `attr`.
Result<markedJobs> jobsWithMark(std::string_view body, const std::string& attr, const std::string& token);
// Whether job `id` in a Get-Jobs answer carries the copy mark `token`
// (false when the answer has no such job).
Result<bool> jobHasToken(std::string_view body, int id, const std::string& token);
// The held jobs in a Get-Jobs answer (heldMarkedRequest) that carry a
// copy mark and their document.
Result<std::vector<rprint::MarkedJob>> heldMarkedJobs(std::string_view body);
std::string heldMarkedRequest(std::string_view queue, const std::string& user);
// The Get-Jobs request for every job of a queue with its number, state and
// the time it began printing.
std::string sendingRequest(std::string_view queue, const std::string& user);
// The Get-Jobs request for every job of a queue with its number and the
// times it began and ended printing.
std::string printingAtRequest(std::string_view queue, const std::string& user);
// The job of an answer to that request that was printing at `at` (seconds
// since the epoch): begun then or before and not ended before; of several,
// the one begun last (one begun and stopped earlier may wait again). 0:
// none, or one job ended and the next began in that very second (the
// times are whole seconds: either may be it).
Result<int> jobPrintingAt(std::string_view body, int64_t at);
// The jobs of a queue that CUPS has not finished (held ones too): how many,
// and the copy marks they carry.
struct unfinishedJobs {
  int count = 0;
  std::vector<std::string> marks;
};
Result<unfinishedJobs> UnfinishedJobs(const ippClient& ipp, const std::string& queue);
// Where job `id` in a Get-Jobs answer (sendingRequest) stands for a
// connection opened at `since` (seconds since the epoch) that brought its
// data: printing or completed since before then, completed with no time it
// began (CUPS counted it done as it stopped), or not in the answer, is
// Sending; cancelled or aborted is Cancelled; anything else (waiting
// again, held, stopped, printing or completed anew since) means the print
// system let go of that connection's job: Restarted.
Result<rprint::LocalSend> jobSending(std::string_view body, int id, int64_t since);
// Job `id`'s state in a Get-Jobs answer (see sendingRequest); none when the
// job is not listed.
Result<std::optional<int64_t>> jobState(std::string_view body, int id);

}  // namespace macprint
