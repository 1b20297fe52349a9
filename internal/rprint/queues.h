// The local print queues of the remote printers, as the configuration's
// operations make and remove them (internal/runtime/config_ops.h); the
// platform's print-system adapter implements it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/rprint/proto.h"

namespace rprint {

using base::Result;

// The code of RemoveQueue's error when the print system did not answer:
// the queue may still be there, and the adapter removes it once the print
// system answers again.
inline constexpr int kQueueNoAnswer = 0x43555053;

// Thread-safe; every operation may block. The caller serialises adding and
// removing one name.
class RemoteQueues {
 public:
  virtual ~RemoteQueues() = default;
  // A name for the queue of the printer `printer` that neither `taken`
  // claims nor the print system has.
  virtual std::string NewQueueName(const std::string& printer,
                                   const std::function<bool(const std::string&)>& taken) = 0;
  // Creates the queue of a remote printer: shown as `localName`, located at
  // the share host `hostName`, its device the forwarder on
  // 127.0.0.1:localPort, its description file made for the share host's
  // printer `printer` and its capabilities (none: the common options).
  virtual Result<void> AddQueue(const std::string& queue, const std::string& localName, const std::string& hostName,
                                int localPort, const std::string& printer,
                                const std::optional<PrinterCaps>& caps) = 0;
  // Removes the queue; one the print system does not have is removed
  // already. Fails with kQueueNoAnswer when the print system did not answer.
  virtual Result<void> RemoveQueue(const std::string& queue) = 0;
};

}  // namespace rprint
