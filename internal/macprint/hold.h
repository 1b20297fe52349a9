// The print system's side of held jobs: a job that could not reach its
// share host goes back to its CUPS queue on hold ("lp -H indefinite"), and
// is released later ("lp -i ID -H resume") or cancelled ("cancel ID"). The forwarder reaches this
// through rprint::JobHolder.
#pragma once

#include <string>
#include <vector>

#include "internal/rprint/forward_hold.h"

namespace macprint {

using base::Result;

inline constexpr const char* kCancel = "/usr/bin/cancel";

class Holder : public rprint::JobHolder {
 public:
  Result<void> Cancel(const std::string& queue, int id) override;
  Result<int> Hold(const rprint::HeldJobSpec& job) override;
  Result<rprint::ReleaseOutcome> Release(const std::string& queue, int id) override;
};

// The arguments of "/usr/bin/lp" that submit a held job.
std::vector<std::string> holdArgs(const rprint::HeldJobSpec& job);
// The job number in lp's answer ("request id is QUEUE-123 (1 file(s))"), or 0.
int requestID(const std::string& lpOutput);

}  // namespace macprint
