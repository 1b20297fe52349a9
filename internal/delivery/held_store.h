// The waiting jobs of one remote, kept on disk: heldStore remembers them in
// a small file, so that they survive a restart and the next forwarder of
// the remote takes them over. The print system's side of held jobs is
// JobHolder (internal/rprint/held.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/rprint/held.h"
#include "internal/rprint/pdf.h"

namespace delivery {

using base::Result;

// The back-off of a job that comes back undelivered: the first wait before
// it is released again, doubling after every failed delivery up to the most.
inline constexpr std::chrono::seconds kBackoffStart{10};
inline constexpr std::chrono::minutes kBackoffMax{10};
// Failed deliveries of one job, with its share host answering, after which
// the job waits for the user.
inline constexpr int kMaxAttempts = 5;

// One waiting job of a remote, as kept on disk.
struct HeldJob {
  int ID = 0;          // print-system job number; negative: not handed back yet (Path waits)
  std::string Queue;
  std::string Doc;
  std::string User;
  bool Raw = false;
  rprint::PDFOptions Options;
  std::string Path;    // the copy, while it waits for its hand-back
  int64_t Bytes = 0;
  std::chrono::system_clock::time_point Since{};  // first hand-back
  std::string State = rprint::kStateHeld;
  int Attempts = 0;    // failed deliveries while the share host answered
  std::string Error;
  std::chrono::system_clock::time_point Next{};   // not released before
  std::chrono::milliseconds Backoff{0};           // the wait after the next failure
  bool Manual = false;  // released only by the user
  std::string Token;    // the mark of the print-system job made from Path
  // The job's delivery token: the same from its first arrival through
  // every retry and hand-back, sent with each delivery ("" in lists
  // written before there was one). For a job of several documents, the
  // token of the first one still to go.
  std::string Delivery;
  // Where the part still to go begins in the copy: the documents before it
  // were delivered.
  int64_t Offset = 0;
  // The number in its job of the first document still to go (1 the first;
  // 0 in lists written before there were several).
  int FirstDoc = 0;
  // The print-system job that sent the copy, and when its connection
  // opened: a copy read whole before the print system was asked whether its
  // data ended early is handed back after a crash only once it answered.
  int CupsJob = 0;
  std::chrono::system_clock::time_point Opened{};

  // The copy as handed to the print system: the part still to go.
  rprint::HeldJobSpec Spec() const;
};

// The file a copy's part still to go is cut into for its hand-back.
std::string RestPath(const std::string& copy);

// A job as one line of JSON (the mark beside a complete copy), and back.
std::string HeldJobText(const HeldJob& job);
Result<HeldJob> ParseHeldJob(std::string_view text);

// The waiting jobs of one remote, in the order in which they were handed
// back, kept in dir + "/" + remote ID + ".json" (mode 0600). One store per
// file in the process: heldStore::Open gives every forwarder of a remote
// the same one. Thread-safe.
//
// A job released to print again is kept in memory for a while: when it
// fails again, its next hand-back takes over its attempts and back-off.
class heldStore {
 public:
  static std::shared_ptr<heldStore> Open(const std::string& dir, const std::string& remoteID);

  std::vector<HeldJob> List();
  bool Empty();
  std::optional<HeldJob> Find(int id);
  // Whether a probe has work: a copy to hand back, or a job that a probe may release.
  bool NeedsProbe();
  Result<void> Add(const HeldJob& job);
  Result<void> Remove(int id);
  // Replaces the job with the same ID (or `oldID`, when given; the job's
  // new number is remembered for the old one, see Renumbered).
  Result<void> Update(const HeldJob& job, int oldID = 0);
  // The print-system number that the copy numbered `id` (negative) got at
  // its hand-back; 0 when none. Forgotten with the store.
  int Renumbered(int id);
  void NoteRenumbered(int oldID, int id);
  // Moves a job from the list to the released ones; Restore undoes it
  // (the release failed), ForgetReleased drops it (the job is gone).
  // Until Resumed, the file still lists it: a crash before the print
  // system let the job go leaves it held there, and listed.
  Result<void> MarkReleased(const HeldJob& job);
  Result<void> Resumed(int id);
  Result<void> Restore(const HeldJob& job);
  void ForgetReleased(int id);
  // The released job that the print system now sends again, taken out:
  // the one with print-system number `job` in `queue`. When the print
  // system could not tell the number (0), the only released job of `queue`
  // named `doc`; none when several share that name, since the wrong one
  // would take over another job's attempts and back-off.
  std::optional<HeldJob> TakeReleased(const std::string& queue, int job, const std::string& doc);
  // A fresh mark for a copy's print-system job.
  static std::string NewToken();
  // A fresh delivery token: 32 lowercase hex digits from the system's
  // random source.
  static std::string NewDelivery();
  // Takes the hand-back of a copy for the caller: false when another task
  // is already handing it back. Unclaim ends it.
  bool Claim(int id);
  void Unclaim(int id);
  // A fresh number for a job that has none in the print system yet.
  static int PendingID();
  // The function to call when a job is added (the running forwarder's
  // prober); replaces the previous one.
  void SetOnAdd(std::function<void()> f);
  // True the first time it is asked in this process: the folder is
  // reconciled with the list once.
  bool FirstStart();
  const std::string& path() const { return file; }

  explicit heldStore(std::string path);

 private:
  Result<void> saveNoLock();

  std::mutex mu;
  std::string file;
  std::vector<HeldJob> jobs;
  struct releasedJob {
    HeldJob job;
    std::chrono::steady_clock::time_point at;
    bool resuming = true;  // the print system has not confirmed the release yet
  };
  std::deque<releasedJob> released;
  std::vector<int> claimed;
  std::map<int, int> renumbered;
  std::function<void()> onAdd;
};

}  // namespace delivery
