/*
 * Joins the queue operations to CUPS: picks a free queue name, and builds the location and
 * description a new queue is created with. It keeps no state between calls.
 */
#include "internal/macprint/queues.h"

#include <algorithm>

#include "internal/base/fold.h"
#include "internal/macprint/cups.h"
#include "internal/macprint/ppd.h"

namespace macprint {

std::string Queues::NewQueueName(const std::string& printer,
                                 const std::function<bool(const std::string&)>& taken) {
  auto names = DefaultIppClient().queueNames();
  auto cupsHas = [&](const std::string& candidate) {
    // Without a list, a failed HasQueue also counts as free.
    if (!names) return HasQueue(candidate).value_or(false);
    // Names differing only in case collide, as CUPS ignores case in queue names.
    return std::any_of(names->begin(), names->end(),
                       [&](const std::string& n) { return base::EqualFold(n, candidate); });
  };
  return macprint::QueueName(printer, [&](const std::string& c) { return taken(c) || cupsHas(c); });
}

rprint::Result<void> Queues::AddQueue(const std::string& queue, const std::string& localName,
                                      const std::string& hostName, int localPort, const std::string& printer,
                                      const std::optional<rprint::PrinterCaps>& caps) {
  // A null pointer makes BuildPPD assume colour, two-sided printing and every paper.
  return macprint::AddQueue(queue, localName, QueueLocation(hostName), localPort,
                            BuildPPD(printer, caps ? &*caps : nullptr));
}

rprint::Result<void> Queues::RemoveQueue(const std::string& queue) { return macprint::RemoveQueue(queue); }

}  // namespace macprint
