// The real share hosts, networks and print system behind the web UI's API.
#include "cmd/print-service/webui_ops.h"

#include "internal/macprint/cups.h"
#include "internal/macprint/share_spooler.h"
#include "internal/remote/client.h"
#include "internal/winsys/iface.h"

namespace webui {

namespace asio = boost::asio;

namespace {

// Binds the web UI's interfaces to the real share protocol, network queries and CUPS. The methods
// are thin and keep no state of their own, so server threads calling them at once share nothing
// here. Results and errors pass through unchanged; only the addresses are converted, to text in
// the order they were found.
std::vector<std::string> texts(const std::vector<winsys::ZTAddr>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(winsys::IPString(a.IP));
  return out;
}

}  // namespace

asio::awaitable<base::Result<remote::InfoReply>> ProtocolHosts::fetchInfo(std::string addr, int port,
                                                                          std::string key, std::string pin,
                                                                          std::chrono::milliseconds limit) {
  // Not a coroutine itself: it hands back the client's awaitable, and the request runs when the
  // caller awaits that. The pin goes through untouched, so its special values keep their meaning.
  return remote::FetchInfoReply(std::move(addr), port, std::move(key), std::move(pin), limit);
}

asio::awaitable<base::Result<rprint::PrinterCaps>> ProtocolHosts::fetchCaps(std::string addr, int port,
                                                                            std::string key, std::string pin,
                                                                            std::string printer,
                                                                            std::chrono::milliseconds limit) {
  return remote::FetchCaps(std::move(addr), port, std::move(key), std::move(pin), std::move(printer), limit);
}

asio::awaitable<std::vector<remote::FoundHost>> ProtocolHosts::scan(int port, std::string key,
                                                                    std::vector<std::string> extra) {
  return remote::Scan(port, std::move(key), std::move(extra));
}

std::vector<std::string> SystemNetworks::ztAddrs() { return texts(winsys::ZeroTierAddrs()); }

std::vector<std::string> SystemNetworks::lanAddrs() { return texts(winsys::LANAddrs()); }

bool SystemNetworks::ztInstalled() { return winsys::ZeroTierInstalled(); }

// Blocks until the print system answers or fails, so it must not be called on a thread that serves
// connections.
base::Result<std::vector<std::string>> CupsQueues::queues() { return macprint::DefaultIppClient().queueNames(); }

base::Result<void> CupsQueues::printTestPage(const std::string& queue, const std::string& sender) {
  return macprint::PrintTestPage(queue, sender);
}

base::Result<std::vector<rprint::PrinterInfo>> CupsPrinters::localPrinters() {
  // The spooler is built from a shared, read-only client, so a new one is made from the default
  // client for each call. The spooler is a temporary that lasts until Printers() has returned.
  auto ipp = std::make_shared<const macprint::ippClient>(macprint::DefaultIppClient());
  return macprint::ShareSpooler(ipp).Printers();
}

}  // namespace webui
