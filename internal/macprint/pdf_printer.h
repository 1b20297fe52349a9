// How a share host on this computer prints the PDF files it receives: each
// goes to a local CUPS queue through "lp", with the job's print options as
// CUPS job attributes. The queue's capabilities come from its IPP
// attributes and, for the trays, from its description file's InputSlot.
//
// Thread-safety: every operation may be called from any thread at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/macprint/ipp.h"
#include "internal/macprint/run.h"
#include "internal/rprint/proto.h"

namespace macprint {

class PDFPrinter : public rprint::PDFPrinter {
 public:
  explicit PDFPrinter(std::shared_ptr<const ippClient> client);

  // The deadline of "lp" (and "cancel"). Tests shorten it; the service
  // keeps the default.
  std::chrono::milliseconds lpTimeout = kLpTimeout;

  std::optional<rprint::PrinterCaps> Caps(const std::string& printer) override;
  // `doc` is the decorated document name; the sending computer named in it
  // becomes the job's user. Returns once CUPS has accepted the job, with
  // its number from lp's answer (0 when lp did not say). The job carries
  // `mark` (see share_jobs.h).
  Result<int64_t> PrintPDF(const std::string& printer, const std::string& doc, const std::string& path,
                           const rprint::PDFOptions& options, const std::string& mark) override;
  // See findDelivered.
  Result<std::optional<int64_t>> FindMarked(const std::string& printer, const std::string& mark) override;
  // See deliveredStates.
  Result<std::vector<std::optional<rprint::JobStatus>>> JobStates(
      const std::vector<rprint::HandedJob>& jobs) override;

 private:
  std::shared_ptr<const ippClient> c_;
};

// A queue's capabilities: its IPP attributes and its description file's
// InputSlot choices (empty when it has none).
struct queueCaps {
  ippPrinter attrs;
  std::vector<std::string> inputSlots;
};

// The PrinterCaps a share host reports for a queue: the papers it has
// among the known sizes, duplex and colour, and its trays (the InputSlot
// choices, else media-source-supported; never the automatic one).
rprint::PrinterCaps capsFromQueue(const queueCaps& q);

// The InputSlot choices in "lpoptions -l" output.
std::vector<std::string> inputSlotChoices(std::string_view lpoptionsOutput);

// The user of a job whose decorated name is "doc（来自 peer）": the peer;
// "" when the name carries none.
std::string senderOf(std::string_view decoratedDoc);

// The arguments of "lp" for one PDF job. Each value is an argument of its
// own; option values come only from the queue's own keywords or from the
// fixed vocabularies, so no text of a peer can add an option.
// The job's delivery `mark` comes last before the file (deliveryArgs).
std::vector<std::string> lpArgs(const std::string& printer, const std::string& doc, const std::string& path,
                                const rprint::PDFOptions& options, const queueCaps& q,
                                const std::string& mark = {});

}  // namespace macprint
