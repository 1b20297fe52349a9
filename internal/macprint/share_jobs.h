// The jobs a share host on this computer hands to CUPS: each carries its
// sender's delivery token as the job attribute "rvz-delivery" (an option
// of "lp" that CUPS keeps with the job without acting on it), so that the
// share host can ask CUPS whether it took a job whose "lp" failed or was
// killed by its deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/macprint/ipp.h"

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

}  // namespace macprint
