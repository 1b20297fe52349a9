// The copies of delivered documents that are kept while their share host
// tells what became of them (JobFollower), so that one its printer failed
// can be sent again ("再打一次").
//
// A document that went out to a share host that may be followed keeps its
// copy in the held folder: the data as "kept-<remote>-<token>" and what it
// needs to go again (queue, name, user, options) beside it in
// "kept-<remote>-<token>.meta", one line of JSON written whole. The
// follower decides its life:
//
// - not followed after all (the share host does not tell), completed,
//   cancelled over there, forgotten there (404), given up: the copy goes;
// - aborted (failed at the office printer): the copy stays "failed" until
//   it is sent again or the give-up time has passed since it went out.
//
// A copy that was sent again leaves its note ("reprinted", no data) until
// the give-up time, so that the page says so and a second "再打一次" of the
// same job finds nothing to send.
//
// Limits. The held folder holds the jobs still to deliver, which have no
// limit but the disk; kept copies take what is left and give way first:
// at most MaxCount of them and MaxBytes in all, and never so much that the
// disk of the folder has less than Floor free. When room is needed (a new
// kept copy over a limit, or a job starting while the disk is below Floor:
// MakeRoom) kept copies go, those still followed before the failed ones,
// oldest first. A copy that does not fit even then is not kept.
//
// Thread-safety: every public call may be made from any thread; the calls
// that touch files block (run them on the blocking pool).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/delivery/follow.h"
#include "internal/rprint/held.h"
#include "internal/rprint/pdf.h"

namespace delivery {

using base::Result;

inline constexpr int kKeptMaxCount = kFollowKept;
inline constexpr int64_t kKeptMaxBytes = int64_t{1} << 30;  // 1 GiB
inline constexpr uint64_t kKeptFloor = uint64_t{1} << 30;    // free on the folder's disk

// The refusals of "再打一次".
inline constexpr const char* kNoKeptCopy = "这个作业没有留下可以再打一次的副本";
inline constexpr const char* kReprintedAlready = "这个作业已经再打过一次了";
inline constexpr const char* kKeptCopyGone = "这个作业的副本不见了，不能再打一次";

// States of a kept copy.
inline constexpr const char* kKeptFollowed = "followed";
inline constexpr const char* kKeptFailed = "failed";
inline constexpr const char* kKeptReprinted = "reprinted";

// One kept copy, as its note on disk says.
struct KeptCopy {
  std::string Token;   // the document's delivery token
  std::string Remote;  // the remote's ID
  std::string Queue;   // its local queue
  std::string Doc;
  std::string User;
  bool Raw = false;
  rprint::PDFOptions Options;
  std::string Key;     // JobFollower::HistoryKey of its history line
  int64_t Bytes = 0;
  std::chrono::system_clock::time_point Sent{};  // when it went out
  std::string State = kKeptFollowed;
  // The mark of the print-system job made from it when it is sent again:
  // a second submission finds that job instead of making another.
  std::string Mark;
};

// What the page offers for a history line.
struct KeptView {
  std::string Token;
  bool Reprinted = false;  // sent again already; else it can be
};

class KeptCopies {
 public:
  struct Settings {
    std::string Dir;  // the held folder
    int MaxCount = kKeptMaxCount;
    int64_t MaxBytes = kKeptMaxBytes;
    uint64_t Floor = kKeptFloor;
    std::chrono::milliseconds GiveUp = kFollowGiveUp;
    std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };
  };

  // Reads the notes in s.Dir; data without a note, and notes of copies
  // given up or whose data is gone, are deleted.
  static std::shared_ptr<KeptCopies> Open(Settings s);
  explicit KeptCopies(Settings s);
  KeptCopies(const KeptCopies&) = delete;
  KeptCopies& operator=(const KeptCopies&) = delete;

  // Keeps the `c.Bytes` bytes of the job copy `copy` from `offset` on as
  // the copy of document c.Token. `whole`: they are the whole file (it is
  // linked, not copied). An error when it is not kept.
  Result<void> Keep(KeptCopy c, const std::string& copy, int64_t offset, bool whole);
  // The follower is done with the document: `end` is its final state
  // ("aborted" keeps the copy), "" when it ended without one.
  void Ended(const std::string& token, const std::string& end);
  // Deletes a kept copy (not followed after all).
  void Drop(const std::string& token);
  // After a restart: `standing(token)` says "following", "aborted", or
  // anything else for a document no longer followed.
  void Reconcile(const std::function<std::string(const std::string& token)>& standing);
  // Deletes kept copies, those still followed first, oldest first, until
  // the folder's disk has Floor free again (or none is left).
  void MakeRoom();

  // The history lines that have a failed copy or were sent again, by key.
  std::map<std::string, KeptView> Views();
  // Sends the failed copy of document `token` again: submitted to `queue`
  // held (with a fresh delivery token and the copy's options), then
  // released at once, so that the forwarder sends it as any job. The copy
  // is consumed: the note says "reprinted" from then on.
  Result<int> Reprint(const std::string& token, const std::string& queue, rprint::JobHolder& holder);
  // The copy's note (for the runtime and tests); none when not kept.
  std::optional<KeptCopy> Find(const std::string& token);
  std::string DataPath(const KeptCopy& c) const;

 private:
  std::string notePath(const KeptCopy& c) const { return DataPath(c) + ".meta"; }
  Result<void> saveNote(const KeptCopy& c);
  void removeNoLock(const std::string& token);
  void expireNoLock();
  int64_t keptBytesNoLock() const;
  int dataCountNoLock() const;
  // The next copy to give way, or "" when none holds data.
  std::string victimNoLock() const;

  Settings s;
  std::mutex mu;  // guards copies, busy
  std::map<std::string, KeptCopy> copies;  // by token
  std::vector<std::string> busy;           // being sent again
};

}  // namespace delivery
