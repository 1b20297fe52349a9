// The jobs this share host has printed, by the delivery token their sender
// gave them ("X-VeziZadud-Job"), so that a job sent again because its
// answer was lost (a cut connection, a crash of either side) is answered as
// the first time and not printed twice.
//
// A token is written to disk and synced as soon as the print system has
// taken its job, before the answer goes out; tokens are kept for 7 days,
// at most the newest 10,000. The file holds one JSON line per printed job
// and is rewritten whole (path.tmp, then a rename) when it has grown to
// twice what it keeps.
//
// Thread-safe; Load and Printed do file work and belong on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace rprint {

inline constexpr const char* kDeliveredFileName = "delivered.log";
inline constexpr std::chrono::hours kDeliveredKeep{24 * 7};
inline constexpr size_t kDeliveredMax = 10000;

// Whether `token` has the form of a delivery token: 32 hex digits.
bool ValidJobToken(std::string_view token);

class DeliveredJobs {
 public:
  // The answer a printed job got, given again to its repeats.
  struct Answer {
    int Status = 0;
    std::string Body;
  };

  // `max`: how many tokens are kept (tests keep fewer).
  explicit DeliveredJobs(std::string path, size_t max = kDeliveredMax) : path_(std::move(path)), max_(max) {}

  // Reads the file (a missing one is empty); lines that can't be read and
  // tokens past their time are dropped. Errors are logged, never fatal:
  // the share host then starts with what it could read.
  void Load();

  // The answer of a printed job, if `token` is one.
  std::optional<Answer> Find(const std::string& token);

  // What a job with `token` does now that its data is here.
  enum class Claim {
    Print,    // print it: no job with this token printed or is printing
    Printed,  // printed before: answer with Find's answer
    Busy,     // the same job is being printed right now: wait and ask again
  };
  Claim Begin(const std::string& token);
  // The job printed: its answer is kept, on disk before this returns. A
  // failed write is logged and returned; the answer is kept in memory.
  base::Result<void> Printed(const std::string& token, Answer answer);
  // The job did not print: a repeat may print it.
  void Abandon(const std::string& token);

  size_t Size();

 private:
  struct entry {
    std::chrono::system_clock::time_point at;
    Answer answer;
  };
  // The printed job with `token` that is still kept; null when none.
  const entry* liveNoLock(const std::string& token) const;
  void pruneNoLock(std::chrono::system_clock::time_point now);
  base::Result<void> rewriteNoLock();

  const std::string path_;
  const size_t max_;
  std::mutex mu_;
  std::map<std::string, entry> done_;
  std::set<std::string> busy_;
  size_t lines_ = 0;  // lines in the file
};

}  // namespace rprint
