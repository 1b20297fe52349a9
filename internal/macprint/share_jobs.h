// The jobs a share host on this computer hands to CUPS: each carries its
// sender's delivery token as the job attribute "rvz-delivery" (an option
// of "lp" that CUPS keeps with the job without acting on it), so that the
// share host can ask CUPS whether it took a job whose "lp" failed or was
// killed by its deadline, and what became of the jobs it took.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/macprint/ipp.h"
#include "internal/rprint/proto.h"

namespace macprint {

inline constexpr const char* kDeliveryAttr = "rvz-delivery";

// The "lp" arguments that mark a job with `mark`: none for "" (and for a
// text that is not a token: letters and digits only).
std::vector<std::string> deliveryArgs(const std::string& mark);

// The Get-Jobs request for every job of a queue (completed ones too) with
// its number, state, document count and delivery mark.
std::string deliveryRequest(std::string_view queue, const std::string& user);

// The job of `queue` marked `mark`: its number when CUPS has one with its
// document (whatever its state); none when it has none. A job that lp
// created but whose document never arrived whole is cancelled first, so
// that a document still on its way can't make it print later. An error
// when CUPS can't be asked or the cancel fails: then nobody can tell.
Result<std::optional<int64_t>> findDelivered(const ippClient& c, const std::string& queue, const std::string& mark,
                                             std::chrono::milliseconds cancelTimeout);

// What became of the jobs a share host handed to CUPS, in the order given
// (rprint::PDFPrinter::JobStates): one Get-Job-Attributes request per job
// (a job without its number is looked for by its mark first), and one
// Get-Printer-Attributes request per queue of a job that has not ended.
// None for a job CUPS no longer has, or has without the job's mark.
Result<std::vector<std::optional<rprint::JobStatus>>> deliveredStates(const ippClient& c,
                                                                      const std::vector<rprint::HandedJob>& jobs);

// The Get-Job-Attributes request for what deliveredStates reads of a job.
std::string jobStatusRequest(int64_t id, const std::string& user);
// The Get-Printer-Attributes request for a queue's state, reasons and message.
std::string printerStateRequest(std::string_view queue, const std::string& user);

// A job's JobStatus from its attributes and, for a job that has not ended,
// its queue's (`queue` may be null: then the job's copies of them).
rprint::JobStatus jobStatusOf(const ippJob& job, const ippJob* queue);

// The state reasons worth telling a person, in order and each once: of a
// printer's (`printer`: its severity suffix dropped) or of a job's.
void personReasons(const std::vector<std::string>& reasons, bool printer, std::vector<std::string>& out);

}  // namespace macprint
