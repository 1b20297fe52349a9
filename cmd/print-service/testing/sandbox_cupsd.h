// CUPS's daemon of the sandbox (scripts/sandbox.sh), stopped and started by
// tests and the fault soak: first the one the sandbox started beside the
// program, then the ones started here.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "cmd/print-service/testing/child.h"

namespace testing_support {

class SandboxCupsd {
 public:
  SandboxCupsd() = default;
  // Stops the daemon started here, if any.
  ~SandboxCupsd();
  SandboxCupsd(const SandboxCupsd&) = delete;
  SandboxCupsd& operator=(const SandboxCupsd&) = delete;

  // Stops the running daemon (SIGTERM, then SIGKILL after 30 s); "" when
  // it stopped, else why not.
  std::string Stop();
  // Starts a daemon unless one answers, and waits until it does; "" when
  // it answers, else why not.
  std::string Start();
  // The daemon that runs now; -1 when none was found.
  pid_t Pid() const;
  // Whether CUPS answers ("lpstat -r").
  static bool Running();

 private:
  std::unique_ptr<Child> own_;
};

}  // namespace testing_support
