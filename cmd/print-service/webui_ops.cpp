// The real operations behind the web UI's API.
#include "cmd/print-service/webui_ops.h"

#include "internal/macprint/cups.h"
#include "internal/macprint/ppd.h"
#include "internal/macprint/run.h"
#include "internal/macprint/share_spooler.h"
#include "internal/remote/client.h"
#include "internal/winsys/iface.h"

namespace webui {

namespace asio = boost::asio;

namespace {

std::vector<std::string> texts(const std::vector<winsys::ZTAddr>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(winsys::IPString(a.IP));
  return out;
}

}  // namespace

asio::awaitable<base::Result<rprint::InfoReply>> SystemOps::fetchInfo(std::string addr, int port, std::string key,
                                                                      std::string pin,
                                                                      std::chrono::milliseconds limit) {
  return rprint::FetchInfoReply(std::move(addr), port, std::move(key), std::move(pin), limit);
}

asio::awaitable<base::Result<rprint::PrinterCaps>> SystemOps::fetchCaps(std::string addr, int port, std::string key,
                                                                        std::string pin, std::string printer,
                                                                        std::chrono::milliseconds limit) {
  return rprint::FetchCaps(std::move(addr), port, std::move(key), std::move(pin), std::move(printer), limit);
}

asio::awaitable<std::vector<rprint::FoundHost>> SystemOps::scan(int port, std::string key,
                                                                std::vector<std::string> extra) {
  return rprint::Scan(port, std::move(key), std::move(extra));
}

std::vector<std::string> SystemOps::ztAddrs() { return texts(winsys::ZeroTierAddrs()); }

std::vector<std::string> SystemOps::lanAddrs() { return texts(winsys::LANAddrs()); }

bool SystemOps::ztInstalled() { return winsys::ZeroTierInstalled(); }

bool SystemOps::queueExists(const std::string& queue) {
  return macprint::run(macprint::kLpstatTimeout, macprint::kLpstat, {"-p", queue}).ok();
}

base::Result<std::vector<std::string>> SystemOps::queues() { return macprint::DefaultIppClient().queueNames(); }

std::string SystemOps::queueName(const std::string& printer, const std::function<bool(const std::string&)>& taken) {
  return macprint::QueueName(printer, taken);
}

std::string SystemOps::buildPPD(const std::string& printer, const std::optional<rprint::PrinterCaps>& caps) {
  return macprint::BuildPPD(printer, caps ? &*caps : nullptr);
}

base::Result<void> SystemOps::addQueue(const std::string& queue, const std::string& localName,
                                       const std::string& location, int localPort, const std::string& ppd) {
  return macprint::AddQueue(queue, localName, location, localPort, ppd);
}

base::Result<void> SystemOps::removeQueue(const std::string& queue) { return macprint::RemoveQueue(queue); }

base::Result<void> SystemOps::printTestPage(const std::string& queue, const std::string& sender) {
  return macprint::PrintTestPage(queue, sender);
}

base::Result<std::vector<rprint::PrinterInfo>> SystemOps::localPrinters() {
  auto ipp = std::make_shared<const macprint::ippClient>(macprint::DefaultIppClient());
  return macprint::ShareSpooler(ipp, nullptr).Printers();
}

std::vector<rprint::WaitingJob> SystemOps::waiting() { return {}; }

asio::awaitable<base::Result<void>> SystemOps::release(int) { co_return base::Fail(rprint::kNoWaitingJob); }

asio::awaitable<base::Result<void>> SystemOps::cancel(int) { co_return base::Fail(rprint::kNoWaitingJob); }

void SystemOps::answered(const rprint::Remote&, const std::string&, const rprint::HostInfo&) {}

void SystemOps::lost(const rprint::Remote&) {}

std::string SystemOps::search(const rprint::Remote&) { return {}; }

void SystemOps::identity(const rprint::Remote&, bool, const std::string&) {}

std::optional<std::string> SystemOps::identityShown(const rprint::Remote&) { return std::nullopt; }

}  // namespace webui
