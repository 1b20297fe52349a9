// Jobs that could not reach their share host go back to the local print
// system on hold, and are released when the share host answers again.
//
// The forwarder reaches the print system through JobHolder (the Mac
// implementation runs the print system's tools); heldStore remembers the
// numbers of the held jobs of one remote in a small file, so that they
// survive a restart and the next forwarder of the remote takes them over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/rprint/pdf.h"

namespace rprint {

using base::Result;

// A complete copy of a job, to be handed back to its queue.
struct HeldJobSpec {
  std::string Queue;  // the remote's local queue
  std::string Path;   // the copy
  std::string Doc;    // the job's name; may be empty
  std::string User;   // who printed it; may be empty
  PDFOptions Options;  // used unless Raw
  bool Raw = false;    // raw printer data: no options, no filtering
};

enum class ReleaseOutcome {
  Released,  // the job prints again
  Gone,      // the job is no longer held (cancelled or finished): forget it
};

// The print system's side of held jobs. Implementations are thread-safe;
// every operation may block.
class JobHolder {
 public:
  virtual ~JobHolder() = default;
  // Submits the copy to its queue, held without a time limit; the print
  // system's job number. The copy may be deleted once this returns.
  virtual Result<int> Hold(const HeldJobSpec& job) = 0;
  // Lets a held job print. An error means: try again later.
  virtual Result<ReleaseOutcome> Release(const std::string& queue, int id) = 0;
};

// A job that waits in the local print system for its share host, as the
// page shows it.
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

struct HeldJob {
  int ID = 0;
  std::string Queue;
  std::string Doc;
};

// The held jobs of one remote, in the order in which they were held, kept
// in dir + "/" + remote ID + ".json" (mode 0600). One store per file in the
// process: heldStore::Open gives every forwarder of a remote the same one.
// Thread-safe.
class heldStore {
 public:
  static std::shared_ptr<heldStore> Open(const std::string& dir, const std::string& remoteID);

  std::vector<HeldJob> List();
  bool Empty();
  Result<void> Add(const HeldJob& job);
  Result<void> Remove(int id);
  // The function to call when a job is added (the running forwarder's
  // prober); replaces the previous one.
  void SetOnAdd(std::function<void()> f);
  const std::string& path() const { return path_; }

  explicit heldStore(std::string path);

 private:
  Result<void> saveNoLock();

  std::mutex mu_;
  std::string path_;
  std::vector<HeldJob> jobs_;
  std::function<void()> onAdd_;
};

}  // namespace rprint
