// The real operations behind the web UI's API.
#include "cmd/print-service/webui_ops.h"

#include "internal/macprint/run.h"

namespace webui {

namespace {

// An operation whose module is not part of this build yet.
base::Error missing(const char* what) { return base::Error(std::string(what) + " 尚未接通"); }

}  // namespace

Ops DefaultOps() {
  Ops ops;
  ops.fetchInfo = [](std::string, int, std::string, std::chrono::milliseconds)
      -> boost::asio::awaitable<base::Result<rprint::HostInfo>> { co_return std::unexpected(missing("FetchInfo")); };
  ops.fetchCaps = [](std::string, int, std::string, std::string, std::chrono::milliseconds)
      -> boost::asio::awaitable<base::Result<rprint::PrinterCaps>> { co_return std::unexpected(missing("FetchCaps")); };
  ops.scan = [](int, std::string, std::vector<std::string>) -> boost::asio::awaitable<std::vector<FoundHost>> {
    co_return std::vector<FoundHost>{};
  };
  ops.ztAddrs = [] { return std::vector<std::string>{}; };
  ops.lanAddrs = [] { return std::vector<std::string>{}; };
  ops.ztInstalled = [] { return false; };
  ops.queueExists = [](const std::string& queue) {
    return macprint::run(macprint::kLpstatTimeout, macprint::kLpstat, {"-p", queue}).ok();
  };
  ops.queueName = [](const std::string& printer, const std::function<bool(const std::string&)>&) {
    return "Viri_" + printer;
  };
  ops.buildPPD = [](const std::string&, const std::optional<rprint::PrinterCaps>&) { return std::string(); };
  ops.addQueue = [](const std::string&, const std::string&, const std::string&, int,
                    const std::string&) -> base::Result<void> { return std::unexpected(missing("AddQueue")); };
  ops.removeQueue = [](const std::string&) -> base::Result<void> { return std::unexpected(missing("RemoveQueue")); };
  ops.printTestPage = [](const std::string&, const std::string&) -> base::Result<void> {
    return std::unexpected(missing("PrintTestPage"));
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
  if (!ops.queueName) ops.queueName = std::move(d.queueName);
  if (!ops.buildPPD) ops.buildPPD = std::move(d.buildPPD);
  if (!ops.addQueue) ops.addQueue = std::move(d.addQueue);
  if (!ops.removeQueue) ops.removeQueue = std::move(d.removeQueue);
  if (!ops.printTestPage) ops.printTestPage = std::move(d.printTestPage);
}

}  // namespace webui
