// The forwarder of one remote printer: listens on 127.0.0.1 at the remote's
// local port, takes each connection of the print system as one job and
// streams it, compressed, to the remote's share host.
//
// A job can hold several documents (a job of several files): the print
// system sends them on one connection, one PDF after the other. Each goes
// to the share host as a print of its own, in order, with the job's options
// and a delivery token of its own.
//
// A job that can't reach the share host (no address answers, the transfer
// breaks, or the answer is not a print result) is not lost: the forwarder
// keeps a copy of every job, written as fast as the print system sends it,
// and only once the copy is safely on disk and registered closes the print
// system's connection normally and hands the part still to go back to the
// same local queue on hold. When the copy can't be completed the print
// system's connection is reset instead, so that the print system keeps the
// job itself. A document whose whole body reached the share host without
// an answer may have printed: it waits "uncertain" for the user, unless the
// share host says it remembers the jobs it printed: then it is sent again.
// A refusal for passing trouble over there (5xx but 501, an upload broken
// or timed out on its side) holds the job as an outage does; a busy share
// host (503) does too, without counting a failed try; other refusals are
// final.
//
// While the share host has not answered, the print system's connection
// stays open (it hears a byte now and then, or it would give up on the
// device after 90 s and count the job as printed): the job shows in the
// local queue until the share host has it.
//
// While it holds jobs the forwarder dials the share host every 10 seconds
// and releases the jobs whose back-off has passed, in order, once the share
// host answers. A job that fails again waits twice as long (at most 10
// minutes); after 5 failed deliveries it waits for the user. The held jobs
// are HeldJobs' (held_jobs.h).
//
// The parts: forward.cpp (start, stop, dialling), forward_job.cpp (one
// job's flow: its questions, its documents, the mark a crash leaves),
// forward_handback.cpp (what goes back to the print system), local_job.*
// (the job as the print system sends it), doc_reader.* and doc_split.*
// (its documents), send.* (sending a document), held_jobs.* (the held
// jobs).
//
// Thread-safety: Start and Stop may be called from any thread that is not
// one of the executor's; jobs run on the executor. Lock order: Runtime.mu,
// then Forwarder.mu (held only for single reads and writes of its fields).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/delivery/follow.h"
#include "internal/delivery/held_jobs.h"
#include "internal/remote/host_conn.h"
#include "internal/delivery/kept_copies.h"
#include "internal/rprint/config.h"
#include "internal/rprint/joblog.h"
#include "internal/rprint/proto.h"

namespace base {
class Server;
class TaskGroup;
}  // namespace base

namespace delivery {

using base::Result;

inline constexpr std::chrono::seconds kDialTimeout{4};  // per address
inline constexpr std::chrono::seconds kIdleRead{120};   // per read from the print system
// How long a send to the share host may make no progress.
inline constexpr std::chrono::seconds kSendIdle{120};
// How long a job waits for the local print system to answer the questions
// about it (name, options) when it is stopping or starting: the job must be
// known by its lasting name, or a resend after the restart prints twice.
inline constexpr std::chrono::seconds kAskCupsWait{10};
// The reason of a job held because the host at the share host's address did
// not prove the remote's identity: nothing was sent to it.
inline constexpr const char* kIdentityChangedText = "对方电脑的身份变了，作业没有发出";
// How often a job whose data came whole sends the print system a byte
// while it waits for the share host: the print system's sender gives up on
// a device that stays silent for 90 s after the job's last byte, and counts
// the job as printed.
inline constexpr std::chrono::seconds kKeepAliveEvery{30};
// While a job's data pauses this long, what was compressed so far goes out:
// a share host gives up on a body that does not come.
inline constexpr std::chrono::seconds kFlushEvery{3};
// How long to wait for the share host's answer once the job has been sent;
// it answers after its print system took the job, which can take minutes.
inline constexpr std::chrono::minutes kReplyWait{30};
// The name of the private spool directory in the data directory.
inline constexpr const char* kHeldDirName = "held";

struct jobCtl;
class localJob;
class docReader;
struct HoldReason;
struct HoldCopy;

class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  rprint::Remote R;
  // What the print system tells about the job a queue is printing now;
  // may be empty.
  std::shared_ptr<rprint::JobInfo> Spool;
  std::shared_ptr<rprint::JobLog> Log;
  std::string From;
  rprint::JobOptionsFunc Options;  // may be empty
  // Hands undeliverable jobs back to the print system. Without one such a
  // job is reset, and the print system's own retry is all there is.
  std::shared_ptr<rprint::JobHolder> Holder;
  // The private spool directory: job copies and the held-job lists.
  std::string HeldDir;
  boost::asio::any_io_executor Executor;

  // Follows the documents it delivered (what the share host's print
  // system did with them); may be empty.
  std::shared_ptr<JobFollower> Follow;
  // Keeps the copy of each document delivered while it is followed, so
  // that it can be sent again if it fails over there; may be empty.
  std::shared_ptr<KeptCopies> Kept;

  // Told after each dial of the share host: which address answered, or
  // that none did. Both may be empty; they must not block. The remote they
  // get carries the forwarder's current addresses.
  std::function<void(const rprint::Remote& r, const std::string& addr)> OnAnswer;
  std::function<void(const rprint::Remote& r)> OnLost;

  // Time limits; tests shorten them, the program never changes them.
  std::chrono::milliseconds IdleRead = kIdleRead;
  std::chrono::milliseconds DialTimeout = kDialTimeout;
  std::chrono::milliseconds AskCupsWait = kAskCupsWait;
  std::chrono::milliseconds ProbeInterval = kProbeInterval;
  std::chrono::milliseconds SendIdle = kSendIdle;
  std::chrono::milliseconds ReplyWait = kReplyWait;
  std::chrono::milliseconds BackoffStart = kBackoffStart;
  std::chrono::milliseconds BackoffMax = kBackoffMax;
  std::chrono::milliseconds KeepAliveEvery = kKeepAliveEvery;
  std::chrono::milliseconds FlushEvery = kFlushEvery;

  Forwarder() = default;
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;
  ~Forwarder();

  // Listens on 127.0.0.1 and R.LocalPort (0: any free port, for tests).
  Result<void> Start();
  // Closes the listener (the port is free when it returns) and ends the
  // probing; jobs in progress run to their end.
  void Stop();
  // The port listened on (after Start).
  int Port() const { return port.load(); }
  // Jobs currently being handled (for tests and diagnostics).
  int Busy() const;
  // The jobs in progress (after Start; null before): a stop waits for
  // them, bounded, through the group. Cancelling the group is HandBackNow;
  // forcing it resets every job's connections.
  base::TaskGroup* Jobs();
  // Ends the jobs in progress now (a stop of the service): a job whose data
  // came in whole goes back to its queue on hold (or waits as uncertain
  // when the share host had it all), any other one is reset so that the
  // print system keeps it. Returns at once; Busy() tells when they ended.
  void HandBackNow();

  // The share host's addresses: R's, until SetAddrs replaced them.
  std::vector<std::string> Addrs();
  // Dials `addrs` from now on (the share host moved); jobs in progress and
  // the listener are not touched. Thread-safe.
  void SetAddrs(std::vector<std::string> addrs);
  // Releases the held jobs at once, without waiting for their back-off
  // (the share host was found again). Thread-safe.
  void ReleaseNow();

  // The identity the share host must prove: R's, until SetIdentity
  // replaced it (the user trusted a new one). Thread-safe.
  std::string Identity();
  void SetIdentity(std::string identity);
  // Whether the last contact with the share host's addresses found a host
  // that did not prove the identity (and none that did), and the identity
  // that host showed ("" when it answered plain only). Cleared when the
  // identity is proved again or replaced. Thread-safe.
  struct identityLoss {
    bool lost = false;
    std::string shown;
  };
  identityLoss IdentityLost();
  // Notes what a contact made with `tried` as the identity found (the
  // page's ping asks too): proved, or a host that showed `shown` ("" for
  // plain only). A note for an identity no longer pinned is dropped.
  void NoteIdentity(const std::string& tried, bool proved, std::string shown);

  // The remote's waiting jobs, oldest first. Thread-safe.
  std::vector<rprint::WaitingJob> Waiting();
  // Whether `job` is one of the remote's waiting jobs.
  bool Owns(int job);
  // Releases a waiting job now, resetting its back-off and attempts.
  boost::asio::awaitable<Result<void>> Release(int job);
  // Cancels a waiting job in the print system and deletes its copy.
  boost::asio::awaitable<Result<void>> Cancel(int job);

  // The order in which the share host's addresses are dialled: the last
  // one that answered, the others, then the one that last answered with
  // something other than a print result.
  std::vector<std::string> addrOrder();

 private:
  struct dialed {
    remote::hostConn conn;
    std::string addr;
  };
  struct oneJob;
  static void cutLocal(oneJob& js);
  boost::asio::awaitable<Result<dialed>> dialHost();
  // Notes how the share host's address `addr` answered a job.
  void noteAnswer(const std::string& addr, bool ok, bool notResult);
  // The addresses to dial. Caller holds mu.
  std::vector<std::string> addrsNoLock() const;
  // The identity to prove. Caller holds mu.
  std::string pinNoLock() const;

  // One job's flow, in its steps (forward_job.cpp).
  boost::asio::awaitable<void> handle(std::shared_ptr<boost::beast::tcp_stream> conn, std::shared_ptr<jobCtl> ctl);
  boost::asio::awaitable<void> flow(oneJob& js);
  // The questions about the job, then the dial.
  boost::asio::awaitable<Result<dialed>> prepare(oneJob& js);
  // False when the job is not to be sent on this connection: the print
  // system restarted meanwhile and sends it again itself.
  boost::asio::awaitable<bool> begin(oneJob& js);
  // Whether the job brought a byte: a connection without one carries none.
  boost::asio::awaitable<bool> started(oneJob& js);
  boost::asio::awaitable<void> deliver(oneJob& js, Result<dialed> host);
  void beginDocument(oneJob& js, const docReader& docs);
  // Moves past the documents the share host answered before the print
  // system sent the job again; false when nothing is left to send.
  boost::asio::awaitable<bool> skipAnswered(oneJob& js, docReader& docs);
  std::string docName(const oneJob& js) const;
  enum class docEnd;
  boost::asio::awaitable<docEnd> sendDoc(oneJob& js, docReader& docs, dialed host);
  // Before the last bytes of a document go out.
  boost::asio::awaitable<Result<void>> docEnding(oneJob& js, const docReader& docs);
  // Every document answered: the job is done here.
  boost::asio::awaitable<void> finishJob(oneJob& js);
  // Writes the job's in-flight mark anew once its data came whole: what a
  // crash from now on leaves to hand back. One write at a time, the latest.
  boost::asio::awaitable<void> remark(oneJob& js);
  HoldCopy holdCopy(const oneJob& js) const;
  // Keeps the copy of the document just delivered (up to `end` in the
  // job's data) for its following.
  boost::asio::awaitable<void> keepForFollowing(oneJob& js, int64_t end);
  // Writes the document's history line; a document delivered with
  // `token` is handed to the follower.
  boost::asio::awaitable<void> finish(rprint::JobRecord& rec, std::chrono::steady_clock::time_point start,
                                      std::optional<std::string> error, std::string token = {});

  // What goes back to the print system (forward_handback.cpp).
  boost::asio::awaitable<void> notSent(oneJob& js, const base::Error& why);
  enum class handedBack;
  boost::asio::awaitable<handedBack> handBack(oneJob& js, const HoldReason& why);
  boost::asio::awaitable<rprint::LocalSend> localEnd(oneJob& js);
  std::string waitText(const jobCtl& ctl, handedBack how, std::string error) const;

  std::mutex mu;  // guards lastGood, notHost, addrs, pin, loss
  std::string lastGood;
  // The address whose last reply was not a print result (another device
  // took the share host's old address): dialled last until it gives one.
  std::string notHost;
  std::optional<std::vector<std::string>> addrs;  // replaces R's addresses
  std::optional<std::string> pin;                 // replaces R's identity
  identityLoss loss;

  // Set by Start, never replaced: the listener and the running jobs, and
  // the held jobs (none without HeldDir).
  std::shared_ptr<base::Server> srv;
  std::shared_ptr<HeldJobs> held;
  std::atomic<int> port{0};
};

// Resets and closes a local connection (linger time zero).
void abort(boost::asio::ip::tcp::socket& conn);

}  // namespace delivery
