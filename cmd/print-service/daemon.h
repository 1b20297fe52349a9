// The service's life, the uninstall mode and the computer's name.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "internal/rprint/config.h"

namespace daemon_ {

// The computer's name as shown to share hosts and on the page.
std::string computerName();
// The same with the naming tool given (program and arguments; empty: none).
std::string computerName(const std::vector<std::string>& cmd);

// Runs the service until SIGTERM or SIGINT; returns the exit status.
int runDaemon();

// Deletes the waiting lists and job copies in `heldDir` of remotes that
// are no longer in the configuration (their queues went with them).
void clearLeftovers(const std::string& heldDir, const rprint::Config& cfg);

// Removes the print queue of every remote printer of the configuration.
// First says on `out` how many jobs still wait and where (waitingText),
// then reports one line per remote on `out` or `err`; always returns 0.
int removeQueues(std::ostream& out, std::ostream& err);

}  // namespace daemon_
