// The operations of other modules that the web UI's API calls. The handlers
// reach them only through this table, so that tests can stand in for one of
// them; DefaultOps gives the real ones.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/rprint/config.h"
#include "internal/rprint/forward_hold.h"
#include "internal/rprint/proto.h"

namespace webui {

// One share host found by a scan: the address that answered and its answer.
struct FoundHost {
  std::string Addr;
  rprint::HostInfo Info;
};

struct Ops {
  // The share protocol's information and capability requests.
  std::function<boost::asio::awaitable<base::Result<rprint::HostInfo>>(
      std::string addr, int port, std::string key, std::chrono::milliseconds limit)>
      fetchInfo;
  std::function<boost::asio::awaitable<base::Result<rprint::PrinterCaps>>(
      std::string addr, int port, std::string key, std::string printer, std::chrono::milliseconds limit)>
      fetchCaps;
  // Searches the networks (and the extra addresses) for share hosts,
  // sorted by name.
  std::function<boost::asio::awaitable<std::vector<FoundHost>>(int port, std::string key,
                                                               std::vector<std::string> extra)>
      scan;

  // This computer's addresses in dotted text, and whether ZeroTier is installed.
  std::function<std::vector<std::string>()> ztAddrs;
  std::function<std::vector<std::string>()> lanAddrs;
  std::function<bool()> ztInstalled;

  // The print system. These block; the handlers run them on the blocking pool.
  std::function<bool(const std::string& queue)> queueExists;
  // The names of every local queue, from one question to the print system.
  std::function<base::Result<std::vector<std::string>>()> queues;
  std::function<std::string(const std::string& printer,
                            const std::function<bool(const std::string&)>& taken)>
      queueName;
  std::function<std::string(const std::string& printer, const std::optional<rprint::PrinterCaps>& caps)>
      buildPPD;
  std::function<base::Result<void>(const std::string& queue, const std::string& localName,
                                   const std::string& location, int localPort, const std::string& ppd)>
      addQueue;
  std::function<base::Result<void>(const std::string& queue)> removeQueue;
  std::function<base::Result<void>(const std::string& queue, const std::string& sender)> printTestPage;

  // The jobs that wait in the local print system for their share host,
  // oldest first, and the user's two choices for one of them. serveUI
  // takes them from the running forwarders; the defaults know of no job.
  std::function<std::vector<rprint::WaitingJob>()> waiting;
  std::function<boost::asio::awaitable<base::Result<void>>(int job)> release;
  std::function<boost::asio::awaitable<base::Result<void>>(int job)> cancel;
  // What a ping learnt about a remote's share host: the address that
  // answered and its answer, or that none did. The service follows a host
  // that changed its address from these; the defaults do nothing.
  std::function<void(const rprint::Remote& r, const std::string& addr, const rprint::HostInfo& info)> answered;
  std::function<void(const rprint::Remote& r)> lost;
  // Whether the service is looking for a remote's share host: "",
  // "searching", or "notFound" (its last search found nothing).
  std::function<std::string(const rprint::Remote& r)> search;
  // This computer's printers that a share host may offer.
  std::function<base::Result<std::vector<rprint::PrinterInfo>>()> localPrinters;
};

// The real operations.
Ops DefaultOps();
// Fills every empty member of `ops` from DefaultOps().
void FillDefaults(Ops& ops);

}  // namespace webui
