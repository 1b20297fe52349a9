// A slow producer for the fault soak, made of the print system itself: a
// document type of the soak's own, "application/x-rvz-soak-slow", whose
// filter passes a PDF through to the queue's device a piece at a time,
// with pauses, so that the queue's socket backend trickles the job to the
// forwarder. Installed in the sandbox's CUPS only (scripts/sandbox.sh):
// the type, its conversion and a ServerBin folder of the soak's own in the
// private copy of /etc/cups. That folder links to the system's programs
// and holds, beside the system's filters, the soak's one.
//
// A job asks for it with lp's "-o document-format=application/x-rvz-soak-slow"
// and gives the time each document takes with "-o rvz-soak-trickle=SECONDS".
#pragma once

#include <string>

#include "cmd/print-service/testing/sandbox_cupsd.h"

namespace soak {

inline constexpr const char* kSlowFormat = "application/x-rvz-soak-slow";
inline constexpr const char* kTrickleOption = "rvz-soak-trickle";

// Installs it, with its programs in `dir` (which CUPS's filters must be
// able to reach), and restarts CUPS's daemon so that it reads them; throws
// when that fails.
void InstallSlowFilter(const std::string& dir, testing_support::SandboxCupsd& cupsd);

}  // namespace soak
