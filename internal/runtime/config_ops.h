// The changes of the configuration file, one operation each, whatever asks
// for them: the page (adding and removing a remote printer, trusting a
// share host's new identity, the share settings) and the relocator
// (adopting a share host's new addresses). Each one reads the file,
// changes it and saves it under the configuration's edit lock, and then
// hands the saved configuration to the runtime, which applies it at once
// (the runtime's poll of the file is for changes made by hand).
//
// Thread-safety: every operation may be called from any thread at once;
// each blocks (the file, the print system, the runtime's application).
// Lock order: the edit lock (ConfigEditMutex), then the runtime's locks
// (Runtime::Applied), then the configuration lock inside LoadConfig and
// SaveConfig. The caller holds none of the runtime's locks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/rprint/config.h"
#include "internal/rprint/proto.h"
#include "internal/rprint/queues.h"

namespace runtime {

using base::Result;

class Runtime;

// The operations' refusals, as the user reads them.
inline constexpr const char* kNoRemote = "找不到这台远程打印机，请刷新页面";
inline constexpr const char* kIdentityChangedAgain = "对方电脑出示的身份又变了，请刷新页面后重新确认";

// A printer of a share host to add, as its host described it.
struct NewRemote {
  std::string Addr;      // the address that answered; stored first
  int Port = rprint::kDefaultSharePort;
  std::string Key;       // sent to the host; already trimmed
  std::string Identity;  // what the host's TLS handshake showed; "" for plain HTTP
  rprint::HostInfo Host;         // its answer: its name and its own addresses
  rprint::PrinterInfo Printer;   // the printer of its list
  std::optional<rprint::PrinterCaps> Caps;  // none: the queue offers the common options
  std::string LocalName;  // the name on this computer; empty: the printer's
};

// A remote printer removed. `queueLater`: the print system did not answer,
// so its queue goes once it does.
struct RemovedRemote {
  std::string LocalName;
  std::string Queue;
  std::optional<base::Error> queueLater;
};

// New share settings. `Key`: none keeps the stored key.
struct ShareChange {
  bool Enabled = false;
  int Port = rprint::kDefaultSharePort;
  std::optional<std::string> Key;
  std::vector<std::string> Printers;
};

class ConfigOps {
 public:
  // `queues` makes and removes the remote printers' queues (may be null
  // where nothing adds or removes one); `rt` is told of every change (may
  // be null: no running service). Both must outlive the operations.
  ConfigOps(std::string cfgPath, std::shared_ptr<rprint::RemoteQueues> queues, Runtime* rt = nullptr);
  ConfigOps(const ConfigOps&) = delete;
  ConfigOps& operator=(const ConfigOps&) = delete;

  const std::string& CfgPath() const { return cfgPath; }

  // Adds the printer: refused when its host and printer are configured
  // already or every local port is taken; otherwise the queue is created
  // first (so that no saved record is without its queue), and removed
  // again when the save fails. The local name.
  Result<std::string> AddRemote(const NewRemote& n);
  // Removes the remote `id`'s queue, then its record. When the print
  // system did not answer, the record goes all the same (its forwarder
  // stops) and the queue follows later.
  Result<RemovedRemote> RemoveRemote(const std::string& id);
  // Stores `identity` as the identity of the remote `id`, whose record
  // must still hold `was` (what the user saw). The forwarder and the
  // search for its share host use it at once; the held jobs go out.
  Result<void> Trust(const std::string& id, const std::string& was, const std::string& identity);
  // Stores the share settings (the printers as the print system names them).
  Result<void> SetShare(const ShareChange& change);
  // Stores `addrs` for every remote that the share host described by
  // `info` serves with `r`'s key, port and identity. The addresses the
  // first of them had before, or none when all had these already (nothing
  // is saved then).
  Result<std::optional<std::vector<std::string>>> AdoptAddrs(const rprint::Remote& r, const rprint::HostInfo& info,
                                                             const std::vector<std::string>& addrs);

 private:
  // The read-change-save of every operation, under the edit lock: `change`
  // refuses (its error), leaves the file as it is (false) or changed it
  // (true); a changed configuration is saved and handed to the runtime.
  // `unsaved` runs when the save fails, before its error is returned.
  Result<bool> edit(const std::function<Result<bool>(rprint::Config&)>& change,
                    const std::function<void()>& unsaved = {});

  std::string cfgPath;
  std::shared_ptr<rprint::RemoteQueues> queues;
  Runtime* rt;
};

}  // namespace runtime
