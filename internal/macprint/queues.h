// The remote printers' queues as the configuration's operations make and
// remove them: rprint::RemoteQueues over cups.h and ppd.h.
#pragma once

#include "internal/rprint/queues.h"

namespace macprint {

class Queues : public rprint::RemoteQueues {
 public:
  // Asks CUPS for its queue list once; the candidates are checked against
  // it (against HasQueue each when CUPS did not list them). A name CUPS
  // can't be asked about counts as free: creating the queue then fails.
  std::string NewQueueName(const std::string& printer,
                           const std::function<bool(const std::string&)>& taken) override;
  // The location is QueueLocation(hostName), the description file BuildPPD's.
  rprint::Result<void> AddQueue(const std::string& queue, const std::string& localName,
                                const std::string& hostName, int localPort, const std::string& printer,
                                const std::optional<rprint::PrinterCaps>& caps) override;
  rprint::Result<void> RemoveQueue(const std::string& queue) override;
};

}  // namespace macprint
