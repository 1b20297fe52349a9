// Adding and removing remote printers: the changes of the configuration's
// remote list, one operation each, whatever asks for them (the page's API
// today). The HTTP handlers only decode the request and write the reply.
//
// Thread safety: Add and Remove may run at the same time from any thread;
// their read-change-save of the configuration file is serialised by the
// configuration's lock, which the editor is given (other changes of the
// file, such as the share settings, take the same lock).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <optional>
#include <string>

#include "cmd/print-service/webui_ops.h"
#include "internal/base/error.h"
#include "internal/rprint/config.h"

namespace webui {

// What the page sends to add a printer.
struct AddRequest {
  std::string addr;     // the share host's address that answered the scan or ping
  std::string key;      // its access key (blanks around it are dropped)
  std::string printer;  // the shared printer's name
  std::string name;     // the local name; empty: the printer's name
};

class RemoteEditor {
 public:
  // `ops` and `cfgMu` must outlive the editor; `cfgPath` is the
  // configuration file, `cfgMu` the lock of its every read-change-save.
  RemoteEditor(Ops& ops, std::string cfgPath, int sharePort, std::mutex& cfgMu);

  // Validates the request, asks the share host for its printers and the
  // printer's capabilities (over TLS, keeping the identity its handshake
  // showed, when the host has one), then creates the local queue and saves
  // the record (see commitNoLock). The local name on success; the message for
  // the page on failure. Blocking work runs on the blocking pool.
  boost::asio::awaitable<base::Result<std::string>> Add(AddRequest req);
  // Removes a remote's queue and record. Blocks.
  base::Result<void> Remove(const std::string& id);

 private:
  base::Result<std::string> commitNoLock(const AddRequest& req, const std::string& key,
                                         const std::string& identity, const rprint::HostInfo& host, const rprint::PrinterInfo& printer,
                                         const std::optional<rprint::PrinterCaps>& caps);

  Ops& ops_;
  std::string cfgPath_;
  int sharePort_;
  std::mutex& mu;
};

}  // namespace webui
