// Jobs that could not reach their share host go back to the local print
// system on hold, and are released when the share host answers again.
// These are the names both sides of that use: the waiting states, a
// waiting job as the page shows it, and the print system's side of held
// jobs (JobHolder), which the platform's print-system adapter implements.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/rprint/pdf.h"

namespace rprint {

using base::Result;

// Waiting states.
inline constexpr const char* kStateHeld = "held";            // released when the share host answers
inline constexpr const char* kStateUncertain = "uncertain";  // may have printed: the user decides

// One waiting job, as the page shows it.
//
// Job is the job's number in the local print system. A job whose hand-back
// to the print system failed has no number there yet: its copy waits in
// the service's spool folder and is submitted again at the next probe.
// Such a job has a negative Job (the service's own number for it, stable
// while the service runs): Release submits it again now, Cancel deletes the
// copy. Show it without a print-system number.
struct WaitingJob {
  int Job = 0;                 // the CUPS job number of the held job
  std::string Remote;          // remote ID
  std::string LocalName;
  std::string Doc;
  int64_t Bytes = 0;
  std::chrono::system_clock::time_point Since;  // when it started waiting
  std::string State;           // "held" or "uncertain"
  int Attempts = 0;            // failed deliveries so far
  std::string Error;           // last error text ("" when none)
};
inline constexpr const char* kNoWaitingJob = "找不到这个等待中的作业，请刷新页面";

// Whether `token` has the form of a delivery token: 32 lowercase hex digits.
inline bool ValidDeliveryToken(std::string_view token) {
  if (token.size() != 32) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A complete copy of a job, to be handed back to its queue.
struct HeldJobSpec {
  std::string Queue;  // the remote's local queue
  std::string Path;   // the copy
  std::string Doc;    // the job's name; may be empty
  std::string User;   // who printed it; may be empty
  PDFOptions Options;  // used unless Raw
  bool Raw = false;    // a raw queue: the job carries no options
  // Marks the print-system job made from this copy, so that a second
  // submission of the same copy (after a crash, or an lp that timed out
  // after the print system took the job) finds the first one instead of
  // holding the job twice. May be empty (no such check).
  std::string Token;
  // The job's delivery token, kept on the print-system job so that it
  // comes back with the job whatever restarts meanwhile. May be empty.
  std::string Delivery;
};

// A job that the print system holds, made from a copy (it carries a mark).
struct MarkedJob {
  int Job = 0;
  std::string Token;  // the copy's mark
  std::string Doc;
  std::string Delivery;  // the job's delivery token, when it carries one
};

enum class ReleaseOutcome {
  Released,  // the job prints again
  Gone,      // the job is no longer held (cancelled or finished): forget it
};

// Where the print system stands with a job it is sending to a forwarder,
// once the job's data has come to its end.
enum class LocalSend {
  Sending,    // still sending it on that connection: the data is the whole job
  Cancelled,  // cancelled or aborted meanwhile: it must not print
  Restarted,  // it restarted meanwhile and sends the job anew: not on that connection
};

// The print system's side of held jobs. Implementations are thread-safe;
// every operation may block.
// What became of a job whose connection this service cut while the print
// system was still sending it (HeldJobs::NoteCut).
enum class CutJob {
  Running,    // the print system still runs it (its sender has not noticed yet)
  Queued,     // it waits in the print system again (the print system retries it)
  Restarted,  // the print system had given up on it (or forgotten to start it again): it
              // starts again from its first document
  Gone,       // cancelled, finished, or not known
};

// The job a queue was printing at some moment, as the print system tells
// of it now.
struct PrintingJob {
  int Job = 0;
  std::string Doc;
  std::string User;
  PDFOptions Options;
  std::string Delivery;  // the delivery token of a job this service handed back; "" for another
};

class JobHolder {
 public:
  virtual ~JobHolder() = default;
  // Submits the copy to its queue, held without a time limit; the print
  // system's job number. The copy is the data the print system already made
  // for the device: it goes back unchanged (never through the print
  // system's filters again), and the job carries the options for whoever
  // reads them back. A copy with a Token that the print system already
  // has gives that job's number instead. The copy may be deleted once
  // this returns.
  virtual Result<int> Hold(const HeldJobSpec& job) = 0;
  // Lets a held job print. An error means: try again later.
  virtual Result<ReleaseOutcome> Release(const std::string& queue, int id) = 0;
  // Cancels a held job; a job that is already gone is no error.
  virtual Result<void> Cancel(const std::string& queue, int id) = 0;
  // As Release and Cancel, for the job made from the copy marked `token`
  // (HeldJobSpec::Token): a job `id` without that mark is another one (the
  // print system lost its jobs and numbers them anew) and counts as gone;
  // it is neither released nor cancelled. An empty token checks nothing.
  virtual Result<ReleaseOutcome> ReleaseMarked(const std::string& queue, int id, const std::string& token) {
    (void)token;
    return Release(queue, id);
  }
  virtual Result<void> CancelMarked(const std::string& queue, int id, const std::string& token) {
    (void)token;
    return Cancel(queue, id);
  }
  // The held jobs of `queue` that carry a copy's mark (none when the print
  // system can't tell them).
  virtual Result<std::vector<MarkedJob>> HeldMarked(const std::string& queue) {
    (void)queue;
    return std::vector<MarkedJob>{};
  }
  // Where the print system stands with job `id` of `queue`, whose data a
  // connection opened at `since` brought to its end: a job cancelled meanwhile
  // must not print, and one the print system (restarted) sends anew is
  // not the one that connection carried. Sending when it can't tell which
  // job it is; an error when it does not answer.
  // Job `id` of `queue`, whose connection this service cut while the print
  // system still sent it, or whose connection the print system let go of
  // in a restart. A print system whose sender fails before the last
  // document of a job of several gives the whole job up (CUPS aborts it,
  // where it retries a job of one document): such a job is started again
  // here. So is one the print system left waiting but will never start
  // (CUPS restarted while it sent the job, before it had written the job
  // down). The default can't tell and answers Gone.
  virtual Result<CutJob> RestartCut(const std::string& queue, int id) {
    (void)queue;
    (void)id;
    return CutJob::Gone;
  }
  virtual Result<LocalSend> Sending(const std::string& queue, int id, std::chrono::system_clock::time_point since) {
    (void)queue;
    (void)id;
    (void)since;
    return LocalSend::Sending;
  }
  // The job `queue` was printing at `at` (a print system that prints one
  // job at a time per queue can tell): none when it printed none then, or
  // can't tell (the default); an error when it does not answer.
  virtual Result<std::optional<PrintingJob>> PrintingAt(const std::string& queue,
                                                        std::chrono::system_clock::time_point at) {
    (void)queue;
    (void)at;
    return std::optional<PrintingJob>{};
  }
};

}  // namespace rprint
