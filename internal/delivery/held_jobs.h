// The held jobs of one forwarder: the jobs it could not deliver, from the
// moment their copy is complete until they print or the user removes them.
//
// HeldJobs owns the remote's store of waiting jobs (heldStore) and does
// everything that happens to them after the job's own connection:
//
// - Keep registers a job's complete copy (its mark on disk, then the list),
//   and Submit hands a copy back to its local queue on hold (the job's own
//   hand-back and the prober's retries go through it; one at a time per
//   copy).
// - The prober: while jobs are held it dials the share host every
//   ProbeInterval and, once it answers, releases the jobs whose back-off
//   has passed, in order; copies whose hand-back failed are handed back
//   first.
// - Release and Cancel, the user's decisions on a waiting job. A release
//   by the prober and one by the user take the same path (release), which
//   notes the job as released before the print system sends it again.
// - The crash sweep at the first start in the process (sweep).
//
// Thread-safety: every public operation may be called from any thread; the
// prober runs on a strand of its own. HeldJobs.mu guards only the prober's
// flags and is never held across a wait; it is separate from the
// forwarder's lock (the accept path never waits for it). Lock order:
// Forwarder.mu is never held while calling in here.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/delivery/held_store.h"
#include "internal/rprint/config.h"
#include "internal/rprint/held.h"
#include "internal/rprint/pdf.h"

namespace delivery {

using base::Result;

// While jobs are held, how often the share host is dialled.
inline constexpr std::chrono::seconds kProbeInterval{10};
// After the share host was found again, while a job is still on its way
// to the hold.
inline constexpr std::chrono::milliseconds kReleaseNowLook{250};
// A job that has waited longer than this is not printed by itself: the
// user decides (kStaleError).
inline constexpr std::chrono::hours kStaleAfter{24};
inline constexpr const char* kStaleError = "已等待超过 24 小时，请确认是否还要打印";

// Why a job goes back to its queue.
struct HoldReason {
  std::string error;
  bool hostAnswered = false;  // the share host was reached (a failed delivery)
  bool uncertain = false;     // the share host had the whole job and did not answer
};

// A job's complete copy, to be kept.
struct HoldCopy {
  std::string path;
  int64_t bytes = 0;
  std::string doc;
  std::string user;
  rprint::PDFOptions options;
  std::string delivery;  // the delivery token of the first document still to go
  int64_t offset = 0;    // where that document begins in the copy
  int firstDoc = 1;      // its number in the job
  // The print-system job that sent the copy (0: not known yet) and when its
  // connection opened.
  int cupsJob = 0;
  std::chrono::system_clock::time_point opened{};
};

class HeldJobs : public std::enable_shared_from_this<HeldJobs> {
 public:
  struct Settings {
    rprint::Remote R;  // names in the log, the queue, the remote's ID
    std::string Dir;  // the private spool directory
    std::shared_ptr<rprint::JobHolder> Holder;  // may be empty
    boost::asio::any_io_executor Executor;
    std::chrono::milliseconds ProbeInterval = kProbeInterval;
    std::chrono::milliseconds BackoffStart = kBackoffStart;
    std::chrono::milliseconds BackoffMax = kBackoffMax;
    // Dials the share host and hangs up: true when it answered.
    std::function<boost::asio::awaitable<bool>()> Reach;
    // Asks the share host whether it remembers delivery tokens; none when
    // it did not answer.
    std::function<boost::asio::awaitable<std::optional<bool>>()> Dedupes;
    std::chrono::milliseconds StaleAfter = kStaleAfter;
  };

  // Opens the remote's store in s.Dir (made, mode 0700, when missing) and
  // sweeps the folder at the first start in the process. Start the prober
  // with Start.
  static std::shared_ptr<HeldJobs> Open(Settings s);
  explicit HeldJobs(Settings s);
  HeldJobs(const HeldJobs&) = delete;
  HeldJobs& operator=(const HeldJobs&) = delete;

  // Starts probing when there is something to do.
  void Start();
  // Ends the probing, and any release or hand-back the prober was about to
  // start; a job's own hand-back goes on.
  void Close();

  // Where the print system stands with its job `id` (0: unknown, Sending),
  // whose data a connection opened at `since` brought to its end; an error
  // when it does not answer.
  boost::asio::awaitable<Result<rprint::LocalSend>> SendingLocally(int id, std::chrono::system_clock::time_point since);

  // The connection of the print system's job `cupsJob` was cut while the
  // print system was still sending it. Noted on disk: until the print system
  // is seen to run the job again (or to be done with it), the prober asks
  // about it, and starts it again if the print system gave it up (a job of
  // several documents whose sender failed before its last document) or
  // left it waiting without ever starting it (a restart of CUPS while it
  // sent the job). The same follows a job the print system let go of in a
  // restart.
  boost::asio::awaitable<void> NoteCut(int cupsJob);

  // The same note, written as the print system's job `cupsJob` begins to
  // come and taken away once its connection ended without a cut
  // (EndUnderway): a service killed while the print system still sends the
  // job cannot note the cut when it happens, so the next start finds it
  // noted already and follows the job up. False when it could not be
  // written (the job goes on; only that window stays open).
  boost::asio::awaitable<bool> NoteUnderway(int cupsJob);
  void EndUnderway(int cupsJob);

  // How many documents of the print system's job `cupsJob` the share host
  // has answered (printed, or refused for good), noted on disk as each one
  // is. The print system sends a job again from its first document (after
  // its own restart, or when the prober starts a job it gave up), and the
  // documents answered before are not sent twice. `job` tells the job
  // apart from another under the same number (its lasting name); a note of
  // another job counts for nothing. `delivery` is the token of the job's
  // first document, which the job keeps when it comes again. EndAnswered
  // drops the note once the print system's connection ended without a cut.
  struct Answered {
    int docs = 0;
    std::string delivery;
  };
  boost::asio::awaitable<void> NoteAnswered(int cupsJob, const std::string& job, int docs,
                                            const std::string& delivery);
  boost::asio::awaitable<Answered> AnsweredBefore(int cupsJob, const std::string& job);
  void EndAnswered(int cupsJob);

  // Whether jobs may be kept: there is a print system to hand them to.
  bool CanHold() const { return static_cast<bool>(s.Holder); }
  // The prefix of a new job copy's file name.
  std::string CopyPrefix() const;

  // The released job the print system now sends again (see
  // heldStore::TakeReleased).
  std::optional<HeldJob> TakeReleased(const std::string& queue, int job, const std::string& doc);
  // The share host answered a job: the prober looks at once when it has work.
  void HostAnswered();
  // Releases the held jobs at once, without waiting for their back-off
  // (the share host was found again).
  void ReleaseNow();
  // Whether the share host is known to remember delivery tokens: a job
  // that may have printed there is sent again by itself, since a repeat
  // prints nothing.
  bool HostDedupes() const { return dedupe.load() == 1; }

  // Registers a job's complete copy: its mark goes beside it (from then on
  // a crash hands it back at the next start), then the list has it,
  // claimed for the caller, who hands it back with Submit(job, true). On
  // an error the mark is gone again and the copy is the caller's.
  // `prior`: the released job this one is the return of.
  boost::asio::awaitable<Result<HeldJob>> Keep(const HoldCopy& copy, std::optional<HeldJob> prior,
                                               const HoldReason& why);
  // Notes a copy that holds its whole job (its data synced, an "in
  // flight" mark beside it): a crash from here on leaves a job to hand
  // back, never one deleted as incomplete. `mayHavePrinted`: the job is on
  // its way to the share host, so after a crash it waits as uncertain;
  // otherwise it waits held, as one that never went out. DropInFlight
  // removes the mark again.
  boost::asio::awaitable<Result<void>> MarkInFlight(const HoldCopy& copy, bool mayHavePrinted);
  static void DropInFlight(const std::string& copy);

  // Submits a registered copy to its queue on hold; on success the store
  // has the print system's number and the copy is gone. `claimed`: the
  // caller holds the copy's claim (from Keep), released here.
  boost::asio::awaitable<Result<int>> Submit(HeldJob job, bool claimed);

  // The waiting jobs, oldest first.
  std::vector<rprint::WaitingJob> Waiting();
  bool Owns(int job);
  // Releases a waiting job now, resetting its back-off and attempts.
  boost::asio::awaitable<Result<void>> Release(int job);
  // Cancels a waiting job in the print system and deletes its copy.
  boost::asio::awaitable<Result<void>> Cancel(int job);

 private:
  void sweep();
  // Lists the held jobs of the remote's queue that carry a copy's mark and
  // that the list lacks (the service ended between a release and the print
  // system letting the job go, or before the list knew its number).
  boost::asio::awaitable<void> adoptHeld();
  void kick();
  bool needsProbe();
  // Learns whether the share host remembers delivery tokens while
  // uncertain jobs wait, and hands those back to the prober if it does.
  boost::asio::awaitable<void> learnDedupe();
  void spawnProbe();
  bool closedNow();
  // The prober keeps its object alive through `self`.
  boost::asio::awaitable<void> probe(std::shared_ptr<HeldJobs> self);
  boost::asio::awaitable<void> submitPending();
  // The jobs noted by NoteCut: asked about, started again where given up.
  boost::asio::awaitable<void> checkCuts();
  std::string cutPrefix() const;
  std::string answeredPath(int cupsJob) const;
  // The print-system job numbers of the cuts noted on disk.
  std::vector<int> cutJobs() const;
  // Asks the print system about a copy read whole before it was asked
  // whether the job's data ended early: true when the copy is to be handed
  // back; a copy whose job was cancelled or is sent again goes.
  boost::asio::awaitable<bool> confirmWhole(const HeldJob& j);
  // A copy marked whole before the print system told which job it is (the
  // service ended while it asked): the job the queue was printing when the
  // copy's connection opened is that one, and gives it its number, and
  // where the mark has none, its name, owner, options and token. False
  // when the print system does not answer (asked again at the next probe).
  boost::asio::awaitable<bool> identify(HeldJob& j);
  // `all`: every held job, whatever its back-off.
  boost::asio::awaitable<void> releaseDue(bool all);
  // Releases `job` in the print system, noted as released first (so that
  // its return finds its attempts and back-off); on a failure the list
  // gets `before` back.
  boost::asio::awaitable<Result<rprint::ReleaseOutcome>> release(const HeldJob& job, const HeldJob& before);

  const Settings s;
  std::shared_ptr<heldStore> store;
  std::atomic<bool> hasCuts{false};  // notes of NoteCut wait on disk

  std::atomic<int> dedupe{-1};  // -1: not known yet, 0: no, 1: yes
  bool adopt = false;           // set at the first start in the process: adoptHeld runs once

  std::mutex mu;  // guards closed, probing
  bool closed = false;
  bool probing = false;

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer probeTimer;  // strand only
  bool kicked = false;                   // strand only
  bool releaseAll = false;               // strand only
};

}  // namespace delivery
