// The Mac edition's print-system adapter for the forwarders: what CUPS
// knows about the job a queue is printing now (its document, its user, its
// options). The queues a share host on this computer offers are
// ShareSpooler's (share_spooler.h).
//
// Thread-safety: every operation may be called from any thread at once;
// the only shared state is the read-only ippClient.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/macprint/ipp.h"
#include "internal/rprint/proto.h"

namespace macprint {

class Spooler : public rprint::JobInfo {
 public:
  explicit Spooler(std::shared_ptr<const ippClient> client);

  rprint::CurrentDocInfo CurrentDoc(const std::string& queue) override;

  // The options of the job the queue is printing now, and whether they
  // were read from CUPS. A failure is logged and gives empty options.
  std::pair<rprint::PDFOptions, bool> JobOptions(const std::string& queue);

 private:
  std::shared_ptr<const ippClient> c_;
};

// The print options carried by a CUPS job: for sides and paper the IPP
// attribute first and the description-file option second; for colour and
// tray the description file's choice first.
rprint::PDFOptions optionsFromJob(const ippJob& job);

// The job's lasting name for CurrentDocInfo::Lasting: the 32 hex digits of
// its "job-uuid"; empty without one, or when the job had completed before
// (its owner printed it again).
std::string lastingName(const ippJob& job);
// The same 32 hex digits whatever became of the job before
// (CurrentDocInfo::UUID); empty without a valid "job-uuid".
std::string uuidHex(const ippJob& job);

// A tray choice ("Tray2", "tray-2") as its number in text ("2"); "" when it
// names no numbered tray.
std::string trayNumber(std::string_view tray);

}  // namespace macprint
