// The operations of other modules that the web UI's API calls. The handlers
// reach them only through the Ops interface. SystemOps is the real one;
// a test derives from it and overrides only what it stands in for.
//
// Thread-safety: the handlers call an Ops from any of the server's threads
// at once; an implementation guards its own state.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/rprint/config.h"
#include "internal/remote/client.h"
#include "internal/remote/discover.h"
#include "internal/rprint/held.h"
#include "internal/rprint/proto.h"

namespace webui {

class Ops {
 public:
  virtual ~Ops() = default;

  // The share protocol's information and capability requests, with the
  // pin as rprint::FetchInfoReply takes it ("" plain, kAnyIdentity, or the
  // identity the host must prove).
  virtual boost::asio::awaitable<base::Result<rprint::InfoReply>> fetchInfo(std::string addr, int port,
                                                                           std::string key, std::string pin,
                                                                           std::chrono::milliseconds limit) = 0;
  virtual boost::asio::awaitable<base::Result<rprint::PrinterCaps>> fetchCaps(std::string addr, int port,
                                                                             std::string key, std::string pin,
                                                                             std::string printer,
                                                                             std::chrono::milliseconds limit) = 0;
  // Searches the networks (and the extra addresses) for share hosts,
  // sorted by name.
  virtual boost::asio::awaitable<std::vector<rprint::FoundHost>> scan(int port, std::string key,
                                                                      std::vector<std::string> extra) = 0;

  // This computer's addresses in dotted text, and whether ZeroTier is installed.
  virtual std::vector<std::string> ztAddrs() = 0;
  virtual std::vector<std::string> lanAddrs() = 0;
  virtual bool ztInstalled() = 0;

  // The print system. These block; the handlers run them on the blocking pool.
  virtual bool queueExists(const std::string& queue) = 0;
  // The names of every local queue, from one question to the print system.
  virtual base::Result<std::vector<std::string>> queues() = 0;
  virtual std::string queueName(const std::string& printer,
                                const std::function<bool(const std::string&)>& taken) = 0;
  virtual std::string buildPPD(const std::string& printer, const std::optional<rprint::PrinterCaps>& caps) = 0;
  virtual base::Result<void> addQueue(const std::string& queue, const std::string& localName,
                                      const std::string& location, int localPort, const std::string& ppd) = 0;
  // Fails with macprint::kCupsNoAnswer when CUPS did not answer: the
  // queue's removal is then noted and done once CUPS answers again.
  virtual base::Result<void> removeQueue(const std::string& queue) = 0;
  virtual base::Result<void> printTestPage(const std::string& queue, const std::string& sender) = 0;
  // This computer's printers that a share host may offer.
  virtual base::Result<std::vector<rprint::PrinterInfo>> localPrinters() = 0;

  // The jobs that wait in the local print system for their share host,
  // oldest first, and the user's two choices for one of them.
  virtual std::vector<rprint::WaitingJob> waiting() = 0;
  virtual boost::asio::awaitable<base::Result<void>> release(int job) = 0;
  virtual boost::asio::awaitable<base::Result<void>> cancel(int job) = 0;
  // What a ping learnt about a remote's share host: the address that
  // answered and its answer, or that none did. The service follows a host
  // that changed its address from these.
  virtual void answered(const rprint::Remote& r, const std::string& addr, const rprint::HostInfo& info) = 0;
  virtual void lost(const rprint::Remote& r) = 0;
  // Whether the service is looking for a remote's share host: "",
  // "searching", or "notFound" (its last search found nothing).
  virtual std::string search(const rprint::Remote& r) = 0;
  // What a ping learnt of a remote's identity: proved, or a host at its
  // address that showed another one (`shown`, "" for plain only).
  virtual void identity(const rprint::Remote& r, bool proved, const std::string& shown) = 0;
  // Whether the last contact with a remote's share host found a host that
  // did not prove its identity: the identity that host showed ("" when
  // none); nothing when it was proved or nothing is known.
  virtual std::optional<std::string> identityShown(const rprint::Remote& r) = 0;
};

// The real operations: the share protocol, the network interfaces and
// CUPS. By themselves they know of no waiting job and follow no share host;
// serveUI binds those to the running service.
class SystemOps : public Ops {
 public:
  boost::asio::awaitable<base::Result<rprint::InfoReply>> fetchInfo(std::string addr, int port, std::string key,
                                                                   std::string pin,
                                                                   std::chrono::milliseconds limit) override;
  boost::asio::awaitable<base::Result<rprint::PrinterCaps>> fetchCaps(std::string addr, int port, std::string key,
                                                                     std::string pin, std::string printer,
                                                                     std::chrono::milliseconds limit) override;
  boost::asio::awaitable<std::vector<rprint::FoundHost>> scan(int port, std::string key,
                                                              std::vector<std::string> extra) override;
  std::vector<std::string> ztAddrs() override;
  std::vector<std::string> lanAddrs() override;
  bool ztInstalled() override;
  bool queueExists(const std::string& queue) override;
  base::Result<std::vector<std::string>> queues() override;
  std::string queueName(const std::string& printer, const std::function<bool(const std::string&)>& taken) override;
  std::string buildPPD(const std::string& printer, const std::optional<rprint::PrinterCaps>& caps) override;
  base::Result<void> addQueue(const std::string& queue, const std::string& localName, const std::string& location,
                              int localPort, const std::string& ppd) override;
  base::Result<void> removeQueue(const std::string& queue) override;
  base::Result<void> printTestPage(const std::string& queue, const std::string& sender) override;
  base::Result<std::vector<rprint::PrinterInfo>> localPrinters() override;
  std::vector<rprint::WaitingJob> waiting() override;
  boost::asio::awaitable<base::Result<void>> release(int job) override;
  boost::asio::awaitable<base::Result<void>> cancel(int job) override;
  void answered(const rprint::Remote& r, const std::string& addr, const rprint::HostInfo& info) override;
  void lost(const rprint::Remote& r) override;
  std::string search(const rprint::Remote& r) override;
  void identity(const rprint::Remote& r, bool proved, const std::string& shown) override;
  std::optional<std::string> identityShown(const rprint::Remote& r) override;
};

}  // namespace webui
