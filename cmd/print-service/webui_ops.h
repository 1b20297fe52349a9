// What the web UI's handlers ask of the rest of the service, one narrow
// interface per concern, each shaped by the handlers that use it; the
// changes of the configuration are rprint::ConfigOps (one operation per
// change, shared with every other front end). The real share hosts, this
// computer's networks and its print system are here; the running
// service's side (waiting jobs, following share hosts, identities) is
// bound to the runtime by serveUI, and absent without one.
//
// Thread-safety: the handlers call these from any of the server's threads
// at once; an implementation guards its own state.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/remote/client.h"
#include "internal/remote/discover.h"
#include "internal/delivery/kept_copies.h"
#include "internal/rprint/config.h"
#include "internal/rprint/held.h"
#include "internal/rprint/proto.h"

namespace webui {

// The share hosts, over the share protocol (add, ping, scan). The pin is
// as rprint::FetchInfoReply takes it: "" plain, kAnyIdentity, or the
// identity the host must prove.
class ShareHosts {
 public:
  virtual ~ShareHosts() = default;
  virtual boost::asio::awaitable<base::Result<remote::InfoReply>> fetchInfo(std::string addr, int port,
                                                                           std::string key, std::string pin,
                                                                           std::chrono::milliseconds limit) = 0;
  virtual boost::asio::awaitable<base::Result<rprint::PrinterCaps>> fetchCaps(std::string addr, int port,
                                                                             std::string key, std::string pin,
                                                                             std::string printer,
                                                                             std::chrono::milliseconds limit) = 0;
  // Searches the networks (and the extra addresses) for share hosts,
  // sorted by name.
  virtual boost::asio::awaitable<std::vector<remote::FoundHost>> scan(int port, std::string key,
                                                                      std::vector<std::string> extra) = 0;
};

// This computer's addresses in dotted text, and whether ZeroTier is
// installed (state).
class Networks {
 public:
  virtual ~Networks() = default;
  virtual std::vector<std::string> ztAddrs() = 0;
  virtual std::vector<std::string> lanAddrs() = 0;
  virtual bool ztInstalled() = 0;
};

// The print system as the page sees the remote printers' queues (state,
// test page). Both block; the handlers run them on the blocking pool.
class PrintQueues {
 public:
  virtual ~PrintQueues() = default;
  // The names of every local queue, from one question to the print system.
  virtual base::Result<std::vector<std::string>> queues() = 0;
  virtual base::Result<void> printTestPage(const std::string& queue, const std::string& sender) = 0;
};

// This computer's printers that its share host may offer (sharing). Blocks.
class SharedPrinters {
 public:
  virtual ~SharedPrinters() = default;
  virtual base::Result<std::vector<rprint::PrinterInfo>> localPrinters() = 0;
};

// The jobs that wait in the local print system for their share host,
// oldest first, and the user's two choices for one of them.
class WaitingJobs {
 public:
  virtual ~WaitingJobs() = default;
  virtual std::vector<rprint::WaitingJob> waiting() = 0;
  virtual boost::asio::awaitable<base::Result<void>> release(int job) = 0;
  virtual boost::asio::awaitable<base::Result<void>> cancel(int job) = 0;
};

// What became of the jobs that went out to share hosts that tell (their
// "/v1/job"): the last answer about each, by the key of its history line
// (rprint::JobFollower::HistoryKey).
//
// A job that failed over there and whose copy is kept can be sent again
// ("再打一次"): reprints() gives those lines (and the ones sent again
// already) by the same key, reprint() sends one again by its delivery
// token.
class RemoteJobs {
 public:
  virtual ~RemoteJobs() = default;
  virtual std::map<std::string, rprint::JobStatus> remoteJobs() = 0;
  virtual std::map<std::string, delivery::KeptView> reprints() { return {}; }
  virtual boost::asio::awaitable<base::Result<void>> reprint(std::string token) {
    co_return base::Fail(delivery::kNoKeptCopy);
  }
};

// Following share hosts that changed their address: what a ping learnt
// (the address that answered and its answer, or that none did), and
// whether the service is looking for a remote's share host: "",
// "searching", or "notFound" (its last search found nothing).
class Following {
 public:
  virtual ~Following() = default;
  virtual void answered(const rprint::Remote& r, const std::string& addr, const rprint::HostInfo& info) = 0;
  virtual void lost(const rprint::Remote& r) = 0;
  virtual std::string search(const rprint::Remote& r) = 0;
};

// The share hosts' identities: what a ping learnt (proved, or a host at
// the remote's address that showed another one, `shown`, "" for plain
// only), and whether the last contact found a host that did not prove the
// remote's identity: the identity it showed ("" when none); nothing when
// it was proved or nothing is known.
class Identities {
 public:
  virtual ~Identities() = default;
  virtual void identity(const rprint::Remote& r, bool proved, const std::string& shown) = 0;
  virtual std::optional<std::string> identityShown(const rprint::Remote& r) = 0;
};

// The real ones.
class ProtocolHosts : public ShareHosts {
 public:
  boost::asio::awaitable<base::Result<remote::InfoReply>> fetchInfo(std::string addr, int port, std::string key,
                                                                   std::string pin,
                                                                   std::chrono::milliseconds limit) override;
  boost::asio::awaitable<base::Result<rprint::PrinterCaps>> fetchCaps(std::string addr, int port, std::string key,
                                                                     std::string pin, std::string printer,
                                                                     std::chrono::milliseconds limit) override;
  boost::asio::awaitable<std::vector<remote::FoundHost>> scan(int port, std::string key,
                                                              std::vector<std::string> extra) override;
};

class SystemNetworks : public Networks {
 public:
  std::vector<std::string> ztAddrs() override;
  std::vector<std::string> lanAddrs() override;
  bool ztInstalled() override;
};

class CupsQueues : public PrintQueues {
 public:
  base::Result<std::vector<std::string>> queues() override;
  base::Result<void> printTestPage(const std::string& queue, const std::string& sender) override;
};

class CupsPrinters : public SharedPrinters {
 public:
  base::Result<std::vector<rprint::PrinterInfo>> localPrinters() override;
};

}  // namespace webui
