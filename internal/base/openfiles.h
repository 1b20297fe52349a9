// The process's limit of open files.
//
// A launch daemon on macOS starts with a soft limit of 256 open files, and
// a program started by hand often with 1,024: too few for hundreds of
// forwarders' listening sockets, the scan's probes and the share host's
// connections together. The service raises its soft limit at start as far
// as the system allows (base::platform::OpenFilesCeiling); the programs it
// starts get the limit it was started with back.
#pragma once

#include <cstdint>

namespace base {

struct OpenFileLimit {
  std::uint64_t before = 0;  // the soft limit at start
  std::uint64_t now = 0;     // the soft limit after the raise
  int err = 0;               // why the system refused the last step up; 0: it did not
};

// Raises the soft limit of open files towards the system's ceiling. When
// the kernel refuses a value, a lower one is tried, halfway down each
// time, until one is taken or none is left above the old limit. Call once,
// at start.
OpenFileLimit RaiseOpenFileLimit();

// In a forked child before exec: sets the soft limit back to what the
// process had before RaiseOpenFileLimit, so that the tools the service
// runs see the usual limit. Async-signal-safe; does nothing when no raise
// happened.
void RestoreOpenFileLimit();

}  // namespace base
