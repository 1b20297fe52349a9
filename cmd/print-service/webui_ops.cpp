// The real operations behind the web UI's API.
#include "cmd/print-service/webui_ops.h"

#include "internal/macprint/cups.h"
#include "internal/macprint/ppd.h"
#include "internal/macprint/run.h"
#include "internal/macprint/share_spooler.h"
#include "internal/rprint/client.h"
#include "internal/rprint/discover.h"
#include "internal/winsys/iface.h"

namespace webui {

namespace {

std::vector<std::string> texts(const std::vector<winsys::ZTAddr>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(winsys::IPString(a.IP));
  return out;
}

boost::asio::awaitable<std::vector<FoundHost>> scan(int port, std::string key, std::vector<std::string> extra) {
  auto found = co_await rprint::Scan(port, std::move(key), std::move(extra));
  std::vector<FoundHost> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(FoundHost{std::move(f.Addr), std::move(f.Info)});
  co_return out;
}

boost::asio::awaitable<base::Result<void>> noWaitingJob(int) { co_return base::Fail(rprint::kNoWaitingJob); }

}  // namespace

Ops DefaultOps() {
  Ops ops;
  ops.fetchInfo = [](std::string addr, int port, std::string key, std::chrono::milliseconds limit) {
    return rprint::FetchInfo(std::move(addr), port, std::move(key), limit);
  };
  ops.fetchCaps = [](std::string addr, int port, std::string key, std::string printer,
                     std::chrono::milliseconds limit) {
    return rprint::FetchCaps(std::move(addr), port, std::move(key), std::move(printer), limit);
  };
  ops.scan = scan;
  ops.ztAddrs = [] { return texts(winsys::ZeroTierAddrs()); };
  ops.lanAddrs = [] { return texts(winsys::LANAddrs()); };
  ops.ztInstalled = [] { return winsys::ZeroTierInstalled(); };
  ops.queueExists = [](const std::string& queue) {
    return macprint::run(macprint::kLpstatTimeout, macprint::kLpstat, {"-p", queue}).ok();
  };
  ops.queues = [] { return macprint::DefaultIppClient().queueNames(); };
  ops.queueName = [](const std::string& printer, const std::function<bool(const std::string&)>& taken) {
    return macprint::QueueName(printer, taken);
  };
  ops.buildPPD = [](const std::string& printer, const std::optional<rprint::PrinterCaps>& caps) {
    return macprint::BuildPPD(printer, caps ? &*caps : nullptr);
  };
  ops.addQueue = [](const std::string& queue, const std::string& localName, const std::string& location,
                    int localPort, const std::string& ppd) {
    return macprint::AddQueue(queue, localName, location, localPort, ppd);
  };
  ops.removeQueue = [](const std::string& queue) { return macprint::RemoveQueue(queue); };
  ops.printTestPage = [](const std::string& queue, const std::string& sender) {
    return macprint::PrintTestPage(queue, sender);
  };
  ops.waiting = [] { return std::vector<rprint::WaitingJob>{}; };
  ops.release = noWaitingJob;
  ops.cancel = noWaitingJob;
  ops.answered = [](const rprint::Remote&, const std::string&, const rprint::HostInfo&) {};
  ops.lost = [](const rprint::Remote&) {};
  ops.search = [](const rprint::Remote&) { return std::string(); };
  ops.localPrinters = [] {
    auto ipp = std::make_shared<const macprint::ippClient>(macprint::DefaultIppClient());
    return macprint::ShareSpooler(ipp, nullptr).Printers();
  };
  return ops;
}

void FillDefaults(Ops& ops) {
  Ops d = DefaultOps();
  if (!ops.fetchInfo) ops.fetchInfo = std::move(d.fetchInfo);
  if (!ops.fetchCaps) ops.fetchCaps = std::move(d.fetchCaps);
  if (!ops.scan) ops.scan = std::move(d.scan);
  if (!ops.ztAddrs) ops.ztAddrs = std::move(d.ztAddrs);
  if (!ops.lanAddrs) ops.lanAddrs = std::move(d.lanAddrs);
  if (!ops.ztInstalled) ops.ztInstalled = std::move(d.ztInstalled);
  if (!ops.queueExists) ops.queueExists = std::move(d.queueExists);
  if (!ops.queues) ops.queues = std::move(d.queues);
  if (!ops.queueName) ops.queueName = std::move(d.queueName);
  if (!ops.buildPPD) ops.buildPPD = std::move(d.buildPPD);
  if (!ops.addQueue) ops.addQueue = std::move(d.addQueue);
  if (!ops.removeQueue) ops.removeQueue = std::move(d.removeQueue);
  if (!ops.printTestPage) ops.printTestPage = std::move(d.printTestPage);
  if (!ops.waiting) ops.waiting = std::move(d.waiting);
  if (!ops.release) ops.release = std::move(d.release);
  if (!ops.cancel) ops.cancel = std::move(d.cancel);
  if (!ops.localPrinters) ops.localPrinters = std::move(d.localPrinters);
  if (!ops.answered) ops.answered = std::move(d.answered);
  if (!ops.lost) ops.lost = std::move(d.lost);
  if (!ops.search) ops.search = std::move(d.search);
}

}  // namespace webui
