// The jobs this share host has printed, by the delivery token their sender
// gave them ("X-VeziZadud-Job"), so that a job sent again because its
// answer was lost (a cut connection, a crash of either side) is answered as
// the first time and not printed twice.
//
// A token is written to disk and synced as soon as the print system has
// taken its job, before the answer goes out, together with the printer and
// the print system's number for the job (so that its sender can ask what
// became of it); tokens are kept for 7 days, at most the newest 10,000.
// The file holds one JSON line per printed job:
//   {"job":TOKEN,"at":UNIX-MS,"status":N,"reply":TEXT,"printer":NAME,"number":N}
// and is rewritten whole (path.tmp, then a rename) when it has grown to
// twice what it keeps. Lines of earlier versions, without "printer" and
// "number", still load: their jobs are known as printed, but not where.
//
// Before a job goes to the print system its token is written down as being
// handed over, synced, with the printer:
//   {"job":TOKEN,"at":UNIX-MS,"handing":PRINTER}
// A share host that dies between the print system taking the job and the
// token being written as printed finds that line when it starts again; so
// does one whose hand-over failed in a way that leaves open whether the
// print system took the job (its tool killed by the deadline while the
// print system could not be asked). Either way the token stays blocked: a
// repeat asks the print system whether it has a job with that mark before
// it prints. Earlier versions skip these lines.
//
// One store per file in the process (Open): a share host started anew on
// another port shares the store of the old one, whose prints still in
// flight add their tokens to it.
//
// Thread-safe. Two locks: `fileMu_` serialises the file work (appends,
// rewrites, the load) and is held across a sync; `mu_` guards the tokens in
// memory and is only ever held briefly, so a lookup never waits for the
// disk. Order: fileMu_ before mu_. Load and Printed do file work and belong
// on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/rprint/proto.h"

namespace sharehost {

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

  // The store of the file at `path`: the one already open in this process,
  // or a new one loaded from the file.
  static std::shared_ptr<DeliveredJobs> Open(const std::string& path);

  // `max`: how many tokens are kept (tests keep fewer).
  explicit DeliveredJobs(std::string path, size_t max = kDeliveredMax) : path_(std::move(path)), max_(max) {}

  // Reads the file (a missing one is empty); lines that can't be read and
  // tokens past their time are dropped. Errors are logged, never fatal:
  // the share host then starts with what it could read.
  void Load();

  // The answer of a printed job, if `token` is one.
  std::optional<Answer> Find(const std::string& token);
  // Where the printed job with `token` went (its Mark is the token); none
  // when the token is not kept, or was kept without its printer.
  std::optional<rprint::HandedJob> Handed(const std::string& token);

  // What a job with `token` does now that its data is here.
  enum class Claim {
    Print,    // print it: no job with this token printed or is printing
    Printed,  // printed before: answer with Find's answer
    Busy,     // the same job is being printed right now: wait and ask again
    Check,    // an earlier copy may have reached the print system: ask it
              // (on `printer`) before printing; the claim is held as for Print
  };
  struct Begun {
    Claim claim = Claim::Print;
    std::string printer;  // for Check
  };
  Begun Begin(const std::string& token);
  // The job with `token` (claimed with Begin) goes to the print system on
  // `printer` now: that is on disk before this returns, and until Printed
  // or Abandon a restart of the share host finds the token blocked
  // (Claim::Check). A failed write is logged and returned; the job may
  // print all the same, kept in memory like an answer that failed to write.
  base::Result<void> Handing(const std::string& token, const std::string& printer);
  // The job printed, on `printer` as the print system's job `number` (0
  // when it did not say): its answer is kept with them, on disk before
  // this returns. A failed write is logged and returned; the answer is
  // kept in memory. Until it returns, a repeat of the job finds it Busy.
  base::Result<void> Printed(const std::string& token, Answer answer, std::string printer = {},
                             int64_t number = 0);
  // The job did not print: a repeat may print it.
  void Abandon(const std::string& token);
  // The hand-over failed and the print system can't tell whether it took
  // the job on `printer`: a repeat must ask it first (Claim::Check).
  void Unsure(const std::string& token, std::string printer);

  size_t Size();

 private:
  struct entry {
    std::chrono::system_clock::time_point at;
    Answer answer;
    std::string printer;  // "" in lines of earlier versions
    int64_t number = 0;
  };
  struct unsure {
    std::chrono::system_clock::time_point at;
    std::string printer;
  };
  using tokens = std::map<std::string, entry>;
  // The printed job with `token` that is still kept; null when none.
  const entry* liveNoLock(const std::string& token) const;
  // Drops the tokens past their time, then the oldest beyond `max`.
  static void prune(tokens& t, std::chrono::system_clock::time_point now, size_t max);
  using unsures = std::map<std::string, unsure>;
  // The file's text for `t` and the blocked tokens `u`; the printed and the
  // blocked tokens of a file's text (a token printed in any line is
  // printed; else its last line counts) with the number of its lines.
  static std::string textOf(const tokens& t, const unsures& u);
  // The file's line of one printed token, and of one being handed over.
  static std::string line(const std::string& token, const entry& e);
  static std::string handingLine(const std::string& token, const unsure& u);
  static void readLines(std::string_view text, tokens& out, unsures& blocked, size_t& lines);
  // Writes `text` as the whole file (fileMu_ held).
  base::Result<void> rewriteFile(const std::string& text);
  // Appends `text` to the file and syncs it (fileMu_ held).
  base::Result<void> appendFile(const std::string& text);

  const std::string path_;
  const size_t max_;
  std::mutex fileMu_;
  std::mutex mu_;
  tokens done_;  // changed only with fileMu_ held too
  std::set<std::string> busy_;
  unsures unsure_;  // blocked tokens: being handed over, or unsure
  size_t lines_ = 0;  // lines in the file (fileMu_)
};

}  // namespace sharehost
