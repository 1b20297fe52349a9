// The share host: the HTTP server through which this computer offers its
// printers to other computers ("/v1/info", "/v1/caps", "/v1/driver",
// "/v1/print", "/v1/print-pdf"), and tells the senders what became of the
// jobs it printed ("/v1/job").
//
// One port serves plain HTTP and, when the host has an identity, TLS: the
// first byte of a connection tells them apart. With an identity every reply
// carries it (kIdentityHeader), over either.
//
// Every request passes the peer guard first (loopback, private, link-local
// and 100.64.0.0/10 addresses only; a refused peer gets its 403 and the
// connection ends), then the access key where the endpoint needs one.
// Connections are capped per peer address and in all (Limits), and so are
// the jobs at once and the spool's bytes. Connections run as coroutines on
// `Executor`; everything that may block (spool writes, the print system,
// the job history) runs on the share host's own pool (hostPool).
//
// Thread safety: SetConfig, config and Busy may be called from any thread at
// any time. Start and Stop are called by one owner, one at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/rprint/config.h"
#include "internal/rprint/proto.h"
#include "internal/rprint/joblog.h"
#include "internal/sharehost/limits.h"
#include "internal/tlsid/identity.h"

namespace base {
class Server;
}

namespace sharehost {

// Whether a connection from `ip` may use the share host: loopback, private
// (10/8, 172.16/12, 192.168/16, fc00::/7), link-local (169.254/16,
// fe80::/10) and 100.64.0.0/10; IPv4 addresses also in their IPv4-mapped
// IPv6 form.
bool AllowedPeer(const boost::asio::ip::address& ip);
// The same for an address in text form; anything that is not an address
// as a whole (an IPv6 address with a zone included) is refused.
bool AllowedPeer(std::string_view ip);

// The peer guard's view of a connection's remote end: the address text
// (IPv4-mapped addresses written as IPv4) when the peer may connect, none
// when it must be refused.
std::optional<std::string> guardPeer(const boost::asio::ip::tcp::endpoint& remote);

// The peer a connection from `ip` counts for in the connection caps: an
// IPv4 address (also written IPv4-mapped) as itself, an IPv6 address as
// its /64 ("2001:db8:1:2::/64").
std::string hostPeerKey(const boost::asio::ip::address& ip);

class DeliveredJobs;
class hostConns;
class hostExchange;
struct hostSession;
struct incomingJob;

// Why the share host ends a request before its job printed: the reply's
// status and the error text of its PrintResult. A refusal handed to a
// coroutine is a named object or a constant, never a temporary (the
// coroutine rule in base/async.h).
struct hostRefusal {
  int status = 0;
  std::string error;
};

// Create with std::make_shared; Stop before dropping a started Host.
class Host : public std::enable_shared_from_this<Host> {
 public:
  // Set by the creator before Start; not changed later.
  std::shared_ptr<rprint::Spooler> Spool;
  std::shared_ptr<rprint::JobLog> Log;  // may be empty
  std::string Name;
  std::string Version;
  std::function<std::vector<std::string>()> Addrs;  // may be empty
  std::string TempDir;                              // empty: "spool" in the data directory
  // Where the share host keeps the tokens of the jobs it printed; empty:
  // the data directory.
  std::string StateDir;
  std::shared_ptr<rprint::PDFPrinter> PDF;                  // may be empty
  // Whether the share host answers "/v1/job" and says so in "/v1/info"
  // (kJobStateHeader); only with a PDF printer, which asks the print
  // system. The test share host turns it off to stand for the share hosts
  // of the other editions, which know no such endpoint.
  bool AnswerJobs = true;
  // The key pair and certificate the port's TLS side shows (see
  // LoadOrCreateHostIdentity); empty: plain HTTP only, no identity header.
  std::shared_ptr<const tlsid::HostIdentity> Identity;
  boost::asio::any_io_executor Executor;
  HostLimits Limits;

  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  void SetConfig(rprint::ShareConfig cfg);
  rprint::ShareConfig config() const;

  // Listens on `port` on all local addresses (0: any free port) and serves.
  base::Result<void> Start(int port);
  // Closes the listener and cancels every connection at once, without
  // waiting for requests in progress to finish; waits at most
  // Limits.StopWait for them to end, then closes what is left by force.
  // Called on one of the executor's threads it does not wait. Safe to call
  // on a Host that never started, and more than once.
  void Stop();
  // Print requests being handled.
  int Busy() const { return active_.load(); }
  // The port listened on (useful after Start(0)); 0 when not started.
  int Port() const { return boundPort_; }
  // Whether the port takes TLS (set by Start).
  bool TLS() const { return tls_ != nullptr; }
  // The connections held at once, in all (set by Start: Limits.MaxConns,
  // lowered to what the limit of open files allows), and from one peer.
  int MaxConns() const { return maxConns_; }
  int MaxConnsPerPeer() const { return maxPerPeer_; }

 private:
  friend struct hostSession;

  boost::asio::awaitable<void> route(hostExchange& x);
  boost::asio::awaitable<void> guard(hostExchange& x);
  bool authorized(const hostExchange& x) const;

  // Read-only endpoints.
  boost::asio::awaitable<void> handleInfo(hostExchange& x);
  boost::asio::awaitable<void> handleCaps(hostExchange& x);
  boost::asio::awaitable<void> handleDriver(hostExchange& x);
  // What became of a printed job, by its delivery token (host_job.cpp).
  boost::asio::awaitable<void> handleJob(hostExchange& x);
  bool answersJobs() const { return AnswerJobs && PDF != nullptr; }
  // Receiving jobs (host_receive.cpp).
  // The shared printer a request names; else its refusal is written.
  boost::asio::awaitable<std::optional<rprint::PrinterInfo>> sharedPrinter(hostExchange& x);
  // The same without the reply: the key, the shared list, the print system.
  boost::asio::awaitable<std::expected<rprint::PrinterInfo, hostRefusal>> findShared(const hostExchange& x);
  // The job of a print request, received whole into its spool file and
  // rewound; null when the request was answered already (refused, or a
  // repeat of a printed job).
  boost::asio::awaitable<std::unique_ptr<incomingJob>> receiveJob(hostExchange& x,
                                                                  const char* extension);
  // A request admitted: POST, the key, the printer; its record started.
  // Null when it was answered (also a repeat of a job printed before).
  boost::asio::awaitable<std::unique_ptr<incomingJob>> admitJob(hostExchange& x);
  // The spool directory, the job's place among the jobs at once and in the
  // spool, and its spool file.
  std::optional<hostRefusal> openSpool(incomingJob& job, const char* extension);
  // The body decompressed into the spool file as it arrives; sets the
  // record's counts.
  boost::asio::awaitable<std::optional<hostRefusal>> spoolBody(hostExchange& x, incomingJob& job);
  // A job refused after its record started: a passing refusal (503) is no
  // job of the history; any other is recorded by finishJob.
  boost::asio::awaitable<void> refuseJob(hostExchange& x, incomingJob& job, const hostRefusal& r);
  std::string spoolDir() const;
  // Why a job can't be taken now (spool bytes, free space), or "" when it
  // can; `more` is the bytes it is about to add.
  std::string spoolFull(uint64_t more) const;
  // Logs a job refused as busy, at most once in a while.
  void logBusy(const incomingJob& job, std::string_view why);
  // Writes a piece of a job to its spool file on the share host's pool,
  // counted in spoolBytes_; the refusal when it can't.
  boost::asio::awaitable<std::optional<hostRefusal>> spoolOut(incomingJob& job, std::string_view data);

  // Printing jobs (host_print.cpp).
  boost::asio::awaitable<void> handlePrint(hostExchange& x);
  boost::asio::awaitable<void> handlePrintPDF(hostExchange& x);
  // The common end of a received job: its record in the job history and
  // the final reply. With `failure` the job failed that way; without, the
  // print system took it as job `number` (0: it did not say), which the
  // answer to a raw job carries and the delivered tokens keep.
  boost::asio::awaitable<void> finishJob(hostExchange& x, incomingJob& job, const hostRefusal* failure,
                                         int64_t number);
  // A job sent again: answers it as the first time when that one printed
  // (true), or waits while the same job is printing; false: print it.
  boost::asio::awaitable<bool> answerRepeat(hostExchange& x, incomingJob& job);
  // A repeat of a job whose earlier hand-over left open whether the print
  // system (on `printer`) took it: asks it; true when answered here.
  boost::asio::awaitable<bool> checkEarlierCopy(hostExchange& x, incomingJob& job, const std::string& printer);
  // The print system refused the job (`err`): unless it has the job all
  // the same (then it counts as printed), the job fails with 502; when it
  // can't tell, the token stays blocked.
  boost::asio::awaitable<void> handOverFailed(hostExchange& x, incomingJob& job, const base::Error& err);

  mutable std::shared_mutex mu_;
  rprint::ShareConfig cfg_;
  std::shared_ptr<base::Server> srv_;
  int boundPort_ = 0;
  std::atomic<int32_t> active_{0};
  std::shared_ptr<DeliveredJobs> delivered_;         // set by Start
  std::shared_ptr<boost::asio::ssl::context> tls_;  // set by Start with an identity
  std::string identity_;                            // the header's value, or ""
  std::shared_ptr<hostConns> conns_;                // set by Start
  int maxConns_ = 0;
  int maxPerPeer_ = 0;
  // The bytes of the jobs in the spool, and the jobs being received or
  // printed (each takes its place before its body is read).
  std::atomic<uint64_t> spoolBytes_{0};
  std::atomic<int> jobsAtOnce_{0};
  // When a busy refusal was last logged (steady clock, ms), and how many
  // were not logged since.
  std::atomic<int64_t> busyLoggedAt_{0};
  std::atomic<int> busyUnlogged_{0};
};

}  // namespace sharehost
