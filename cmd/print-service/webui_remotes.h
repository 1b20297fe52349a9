// Adding a printer from the page: the request is checked, the share host
// is asked for its printers and the printer's capabilities (over TLS,
// keeping the identity its handshake showed, when the host has one), and
// the configuration's operation AddRemote makes the queue and the record.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "cmd/print-service/webui_ops.h"
#include "internal/base/error.h"
#include "internal/runtime/config_ops.h"

namespace webui {

// What the page sends to add a printer.
struct AddRequest {
  std::string addr;     // the share host's address that answered the scan or ping
  std::string key;      // its access key (blanks around it are dropped)
  std::string printer;  // the shared printer's name
  std::string name;     // the local name; empty: the printer's name
};

// The local name on success; the message for the page on failure. The
// network requests run before any lock; the operation runs on the
// blocking pool.
boost::asio::awaitable<base::Result<std::string>> addPrinter(ShareHosts& hosts, runtime::ConfigOps& changes,
                                                             int sharePort, AddRequest req);

}  // namespace webui
