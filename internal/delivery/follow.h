// Following the jobs that went out to share hosts that tell what became of
// them: after a document was delivered to a share host whose "/v1/info"
// says it answers "/v1/job" (kJobStateHeader), its delivery token is asked
// about now and then until the share host's print system is done with it
// (completed, canceled, aborted), no longer knows it, or a day has passed.
//
// One question per share host at a time, whatever the number of jobs
// followed: each share host has one loop that asks about its jobs one
// after the other. A job is asked about First after it went out, then
// twice as long after each answer that it still waits or prints, at most
// Max apart. A share host is asked "/v1/info" before its first job is
// followed, and again once Recheck has passed since its last answer; a
// share host without the header is never asked anything else.
//
// The followed jobs and the last answer about each live in a small JSON
// file (kFollowFileName in the service's data directory), so that a
// restart goes on following them and the history still shows what became
// of them. The job history's own lines are never touched: a job is matched
// to its history line by the line's time, printer and document.
//
// Thread-safety: every public call may be made from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/rprint/config.h"
#include "internal/rprint/joblog.h"
#include "internal/rprint/proto.h"

namespace delivery {

using base::Result;

inline constexpr std::chrono::seconds kFollowFirst{2};
inline constexpr std::chrono::seconds kFollowMax{60};
inline constexpr std::chrono::hours kFollowGiveUp{24};
// How long a share host's word on whether it answers "/v1/job" counts.
inline constexpr std::chrono::hours kFollowRecheck{1};
// How long one question may take.
inline constexpr std::chrono::seconds kFollowAsk{10};
inline constexpr const char* kFollowFileName = "following.json";
// How many jobs whose following ended the file keeps (for the history).
inline constexpr int kFollowKept = rprint::kJobLogMax;

// The three states after which a job does not change any more.
bool FinalJobState(const std::string& state);

// How to reach a remote's share host now.
struct FollowHost {
  std::vector<std::string> Addrs;  // in the order to dial
  int Port = 0;
  std::string Key;
  std::string Pin;  // the identity to prove; "" for plain HTTP
};

// The questions as the program asks them: each of the host's addresses in
// turn, until one answers.
boost::asio::awaitable<Result<std::optional<rprint::JobStatus>>> AskJobOnHost(FollowHost host, std::string token,
                                                                      std::chrono::milliseconds limit);
boost::asio::awaitable<Result<bool>> AskAnswersOnHost(FollowHost host, std::chrono::milliseconds limit);

class JobFollower : public std::enable_shared_from_this<JobFollower> {
 public:
  // Asks one share host about one token: the status, none when the share
  // host does not know the token, an error when no answer came.
  using AskJob = std::function<boost::asio::awaitable<Result<std::optional<rprint::JobStatus>>>(
      const FollowHost& host, std::string token)>;
  // Asks one share host whether it answers "/v1/job"; an error when no
  // answer came.
  using AskAnswers = std::function<boost::asio::awaitable<Result<bool>>(const FollowHost& host)>;

  struct Settings {
    std::string Path;  // the file of followed jobs
    boost::asio::any_io_executor Executor;
    // A remote's share host by the remote's ID; none when the remote is
    // gone (its jobs are no longer followed).
    std::function<std::optional<FollowHost>(const std::string& remote)> Reach;
    // The wall clock, for the day after which a job is given up.
    std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };
    // Empty: the protocol client's FetchJob and FetchInfoReply over each
    // address in turn.
    AskJob Job;
    AskAnswers Answers;
    // Told once a delivered document is no longer followed, outside the
    // follower's lock: its final state ("completed", "canceled",
    // "aborted"), or "" when it ended without one (not followed after all,
    // forgotten by the share host, given up, its remote removed). May be
    // empty.
    std::function<void(const std::string& token, const std::string& end)> Ended;
    // Time limits; tests shorten them, the program never changes them.
    std::chrono::milliseconds First = kFollowFirst;
    std::chrono::milliseconds Max = kFollowMax;
    std::chrono::milliseconds GiveUp = kFollowGiveUp;
    std::chrono::milliseconds Recheck = kFollowRecheck;
    std::chrono::milliseconds AskLimit = kFollowAsk;
  };

  // Reads the file (a missing one is an empty list; a bad one is logged
  // and taken as empty) and goes on following its unfinished jobs.
  static std::shared_ptr<JobFollower> Open(Settings s);

  // The document of history line `rec` went out with delivery token
  // `token` to remote `r`'s share host: followed if that host answers
  // "/v1/job". Returns at once: false when it is not followed (the share
  // host is known not to tell, or the follower is closed).
  bool Delivered(const rprint::Remote& r, const rprint::JobRecord& rec, const std::string& token);
  // Whether a document delivered to `r`'s share host now may be followed:
  // false when that host is known not to tell, or the follower is closed.
  bool MayFollow(const rprint::Remote& r);
  // Where the follower stands with a document: "following", its final
  // state once done, "" when it does not know the token (or the share
  // host forgot it).
  std::string Standing(const std::string& token);

  // The last answer about each followed job, by HistoryKey of its line.
  std::map<std::string, rprint::JobStatus> States();
  // The key of a history line: its time, printer and document.
  static std::string HistoryKey(const rprint::JobRecord& rec);
  // Jobs still followed (for tests and diagnostics).
  int Following();

  // Ends the loops at their next wake-up; nothing is asked any more.
  void Close();

  JobFollower(const JobFollower&) = delete;
  JobFollower& operator=(const JobFollower&) = delete;
  explicit JobFollower(Settings s);

 private:
  struct job {
    std::string token;
    std::string remote;
    std::string host;  // the share host's key: one loop each
    std::string key;   // HistoryKey of its history line
    int64_t since = 0;  // when it went out, seconds since the epoch
    bool done = false;
    std::optional<rprint::JobStatus> state;
    // In memory only.
    bool admitted = true;  // the share host is known to answer /v1/job
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds wait{0};
  };
  struct hostState {
    bool running = false;
    uint64_t runs = 0;  // loops started, the running one's number last
    std::optional<bool> answers;
    std::chrono::steady_clock::time_point checked;
  };

  void load();
  // Starts the share host's loop unless it runs. Caller holds mu.
  void runNoLock(const std::string& host);
  boost::asio::awaitable<void> loop(std::string host);
  // One step of the loop: false when the host has nothing left to do.
  boost::asio::awaitable<bool> step(const std::string& host);
  // The steps it takes: whether the share host answers questions about
  // jobs (for the jobs not yet known to be followed; `check`: ask it
  // again), which job is due, and the question about that job.
  boost::asio::awaitable<void> admit(std::string host, std::string remote, bool check);
  std::optional<std::pair<std::string, std::string>> dueJob(const std::string& host);
  boost::asio::awaitable<bool> askAbout(std::string token, std::string remote);
  job* findNoLock(const std::string& token);
  boost::asio::awaitable<void> save();
  void ended(const std::string& token, const std::string& end);
  std::string encodeNoLock() const;

  Settings s;
  std::mutex mu;  // guards jobs, hosts, closed
  std::vector<job> jobs;
  std::map<std::string, hostState> hosts;
  bool closed = false;
  std::mutex fileMu;  // one write of the file at a time, the latest state last
};

}  // namespace delivery
