// The fault soak's own programs in the sandbox's CUPS (scripts/sandbox.sh),
// made of the print system's own ways:
//
// - A slow producer: a document type of the soak's own,
//   "application/x-rvz-soak-slow", whose filter passes a PDF through to the
//   queue's device a piece at a time, with pauses, so that the queue's
//   socket backend trickles the job to the forwarder. A job asks for it
//   with lp's "-o document-format=application/x-rvz-soak-slow" and gives
//   the time each document takes with "-o rvz-soak-trickle=SECONDS".
// - A printer: the backend "rvz-soak-paper", whose device
//   "rvz-soak-paper:DIR" stores each job CUPS sends it as
//   DIR/job-TIME-ID.pdf with DIR/job-TIME-ID.json beside it ({"doc": the
//   job's title, "cupsJob": CUPS's number of the job, "copies"}; written
//   last). A job CUPS cut off (it stopped the backend) stays in DIR/torn.
//   CUPS's own number tells a job that CUPS sent twice (it restarted while
//   the job printed) from two jobs.
//
// Installed in the sandbox's CUPS only: the type, its conversion and a
// ServerBin folder of the soak's own in the private copy of /etc/cups.
// That folder links to the system's programs and holds, beside the
// system's filters and backends, the soak's two.
#pragma once

#include <string>

#include "cmd/print-service/testing/sandbox_cupsd.h"

namespace soak {

inline constexpr const char* kSlowFormat = "application/x-rvz-soak-slow";
inline constexpr const char* kTrickleOption = "rvz-soak-trickle";
inline constexpr const char* kPaperScheme = "rvz-soak-paper";

// Installs them, with the programs in `dir` (which CUPS's filters must be
// able to reach), and restarts CUPS's daemon so that it reads them; throws
// when that fails.
void InstallSoakPrograms(const std::string& dir, testing_support::SandboxCupsd& cupsd);

}  // namespace soak
