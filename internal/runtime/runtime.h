// The supervisor that keeps the running forwarders and the share host in
// step with the configuration: the configuration's operations (ConfigOps,
// config_ops.h) hand it each change they saved, and it applies it at once;
// it also checks the file's modification time every 2 seconds and applies
// the file again when it changed by hand.
//
// Start and Stop are called once each, from a thread that is not one of
// the Executor's; the Executor's threads must run until Stop has returned.
// Lock order: the configuration's edit lock (held by a ConfigOps operation
// while it calls Applied), then applyMu, then mu, then the configuration
// lock, a forwarder's lock, the share host's settings lock. applyMu is held
// while a configuration is applied, which may stop a share host (tens of
// seconds); mu only for the lists of forwarders, so that Waiting, Release
// and Cancel never wait for a share host's stop. The runtime never takes
// the edit lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/rprint/config.h"
#include "internal/delivery/follow.h"
#include "internal/delivery/kept_copies.h"
#include "internal/rprint/held.h"
#include "internal/rprint/proto.h"
#include "internal/rprint/joblog.h"
#include "internal/sharehost/limits.h"

namespace delivery {
class Forwarder;
}
namespace remote {
class Relocator;
}
namespace rprint {
class JobHolder;
class RemoteQueues;
}
namespace sharehost {
class Host;
}

namespace runtime {

using base::Result;

class ConfigOps;

inline constexpr std::chrono::seconds kPollInterval{2};
// A stop gives the jobs in progress this long to finish on their own ...
inline constexpr std::chrono::seconds kStopGrace{10};
// ... and then this long to be handed back; the last part of it (at most
// kForceWait) is for resetting the connections of jobs that still run.
inline constexpr std::chrono::seconds kHandBackWait{15};
inline constexpr std::chrono::seconds kForceWait{2};

class Runtime {
 public:
  // Set by the creator before Start.
  std::string CfgPath;
  // The share host's local print system; replaced by Start with the
  // printer-list cache.
  std::shared_ptr<rprint::Spooler> Spool;
  // What the forwarders ask about the job a queue is printing now; may be
  // empty.
  std::shared_ptr<rprint::JobInfo> CurrentJobs;
  std::shared_ptr<rprint::JobLog> Log;
  std::string Name;
  std::string Version;
  std::shared_ptr<rprint::PDFPrinter> PDF;  // prints received PDF files; may be empty
  rprint::JobOptionsFunc JobOptions;
  // Where the network tasks (forwarders, share host, polling) run.
  boost::asio::any_io_executor Executor;
  // Hands undeliverable jobs back to the local print system on hold
  // (given to every forwarder); may be empty.
  std::shared_ptr<rprint::JobHolder> Holder;
  // The forwarders' private spool directory (job copies, held jobs).
  std::string HeldDir;
  // How often the file is checked; tests shorten it.
  std::chrono::milliseconds PollInterval = kPollInterval;
  std::chrono::milliseconds StopGrace = kStopGrace;
  std::chrono::milliseconds HandBackWait = kHandBackWait;
  // The limits of the share host (tests shorten its stop's waits).
  sharehost::HostLimits ShareLimits;
  // How long each forwarder waits for the share host's answer to a job it
  // sent whole; zero keeps the forwarder's own limit. Only the service's
  // acceptance tests shorten it.
  std::chrono::milliseconds ReplyWait{0};
  // Follows share hosts that changed their address: told of every contact
  // by the forwarders (and by the page's ping). Start makes one unless the
  // creator set it; Start sets its executor, Adopt and Moved.
  std::shared_ptr<remote::Relocator> Relocate;
  // Makes and removes the remote printers' queues in the local print
  // system, for Changes; may be empty where no remote is added or removed.
  std::shared_ptr<rprint::RemoteQueues> Queues;
  // The file of the jobs followed on their share hosts (what became of
  // them there); empty: no job is followed. Start opens the follower.
  std::string FollowPath;
  // Tests set it before Start to shorten its waits; Start fills in the
  // path, the executor and how to reach a remote's share host.
  delivery::JobFollower::Settings FollowSettings;
  std::shared_ptr<delivery::JobFollower> Follow;  // set by Start when FollowPath is set
  // The copies of followed documents, kept in HeldDir until their end so
  // that a failed one can be sent again: set by Start when FollowPath and
  // HeldDir are set. Tests set KeptSettings before Start to shorten its
  // limits; Start fills in the folder.
  delivery::KeptCopies::Settings KeptSettings;
  std::shared_ptr<delivery::KeptCopies> Kept;

  // The configuration's operations, telling this runtime of each change:
  // made by Start (on CfgPath, with Queues). Every front end calls these.
  std::shared_ptr<ConfigOps> Changes;

  // Jobs being handled by the forwarders, those still ending after a stop
  // included, as Forwarder::Busy counts them (for tests and diagnostics;
  // the service does not call it). Forwarders().size() counts forwarders.
  int Busy();
  // The running forwarders by remote ID (a copy, for diagnostics and tests).
  std::map<std::string, std::shared_ptr<delivery::Forwarder>> Forwarders();

  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  void Start();
  // Stops the share host and the forwarders: no new job is taken, jobs in
  // progress get StopGrace to finish, then are handed back; a job that is
  // still running near the end of HandBackWait has its connections reset
  // (the print system keeps it). Returns within StopGrace + HandBackWait
  // (after the polling task's end, the relocator's close and the share
  // host's stop). The waiting jobs stay on disk for the next start.
  void Stop();

  // Applies `cfg`, which one of Changes' operations has just saved (it
  // holds the edit lock, so the changes come in the order they were saved):
  // the share host and the forwarders follow it now, and the poll does not
  // read the file again for it. Ignored after Stop.
  void Applied(const rprint::Config& cfg);

  // Whether the last contact of the remote `id` found, at the share host's
  // address, a host that did not prove the remote's identity: the identity
  // it showed ("" when it answered plain only); none when the identity was
  // proved (or nothing is known). Thread-safe.
  std::optional<std::string> IdentityShown(const std::string& id);
  // What a contact with the remote `id`'s share host made outside its
  // forwarder (the page's ping) found, with `tried` as the identity:
  // proved, or a host that showed `shown`. Thread-safe.
  void NoteIdentity(const std::string& id, const std::string& tried, bool proved, const std::string& shown);

  // The waiting jobs of every forwarder, oldest first. The three calls
  // below are thread-safe and may be used from any thread or coroutine.
  std::vector<rprint::WaitingJob> Waiting();
  // Releases a waiting job now, resetting its back-off; an unknown job
  // fails with kNoWaitingJob.
  boost::asio::awaitable<Result<void>> Release(int job);
  // Cancels a waiting job in the print system and deletes its copy; an
  // unknown job fails with kNoWaitingJob.
  boost::asio::awaitable<Result<void>> Cancel(int job);

  // The history lines whose document failed over there and can be sent
  // again, or was sent again, by JobFollower::HistoryKey. Thread-safe.
  std::map<std::string, delivery::KeptView> Reprints();
  // Sends the failed document with delivery token `token` again from its
  // kept copy, as a new job of its remote's queue. Thread-safe.
  boost::asio::awaitable<Result<void>> Reprint(std::string token);

 private:
  void reload(bool force);
  // Applies `cfg`, read or saved at the file's modification time `t`.
  // Caller holds applyMu.
  void applyNoLock(const rprint::Config& cfg, std::chrono::system_clock::time_point t);
  boost::asio::awaitable<void> poll();
  // Brings the share host in line with the settings. Caller holds applyMu
  // (not mu).
  void applyShare(const rprint::ShareConfig& share);
  // Stops the share host if one runs. Caller holds applyMu (not mu).
  void stopHost();
  // Keeps one forwarder per remote, as the list says. Caller holds mu.
  void applyRemotesNoLock(const std::vector<rprint::Remote>& remotes);
  // Releases the held jobs of the share host `hostName`, which the
  // relocator found again (its new addresses are applied already).
  void hostMoved(const std::string& hostName);

  std::mutex applyMu;  // guards host, hostPort, mtime
  std::shared_ptr<sharehost::Host> host;
  int hostPort = 0;
  std::chrono::system_clock::time_point mtime{};

  std::mutex mu;  // guards fwds, fwdKeys, retired
  std::map<std::string, std::shared_ptr<delivery::Forwarder>> fwds;
  std::map<std::string, rprint::Remote> fwdKeys;
  // Forwarders replaced by a new configuration whose jobs may still run.
  std::vector<std::shared_ptr<delivery::Forwarder>> retired;
  struct StopEvent;
  std::shared_ptr<StopEvent> stop;
};

}  // namespace runtime
