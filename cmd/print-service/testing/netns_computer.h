// Two-computer tests: each "computer" is scripts/sandbox.sh running
// testing/computer.sh (its own network and mount namespace, a private cupsd
// and the real service in the foreground). The test joins their links on a
// bridge of its own namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/print-service/testing/child.h"

namespace testing_support {

// Runs "ip" with `args`; whether it succeeded.
bool ip(const std::vector<std::string>& args);
// A file of the repository.
std::string source(const std::string& rel);
// Runs fn in a forked child inside the network and mount namespaces of
// `pid`, and gives back the text it returned ("" when it failed or threw;
// then `why` says what happened, when given).
std::string inComputer(pid_t pid, const std::function<std::string()>& fn,
                       std::chrono::seconds limit = std::chrono::seconds(60), std::string* why = nullptr);
std::string readFile(const std::string& path);
bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit);

class Computer {
 public:
  // A computer named `name` (a few letters: its links are "rvz" + name +
  // "0" and "1") with `addr` ("10.77.0.1/24"), its data in `data`, and
  // optionally a local queue (name, PPD, device URI).
  Computer(const std::string& name, const std::string& addr, const std::string& data,
           std::vector<std::string> queue = {});
  ~Computer();
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;

  bool ok() const { return ok_; }
  const std::string& link() const { return link_; }
  pid_t pid() const { return child_->pid(); }
  std::string log() { return child_->Stderr(); }
  // Whether the computer (its sandbox, CUPS and the service) still runs.
  bool alive();
  // Waits until the service's log holds `text`; false at once when the
  // computer has ended.
  bool waitLog(const std::string& text, std::chrono::seconds limit = kStartLimit);
  // Waits until the page answers GET `path` with a body that `done`
  // accepts; false at once when the computer has ended. `last` gets the
  // last answer, or why there was none.
  bool waitPage(const std::string& path, const std::function<bool(const std::string&)>& done, std::string* last,
                std::chrono::seconds limit = kStartLimit);
  // A POST to this computer's page, as the page sends it, and a GET; ""
  // when the page did not answer (`why` then says why, when given).
  std::string action(const std::string& path, const std::string& body);
  std::string get(const std::string& path, std::string* why = nullptr);
  // Runs a program inside this computer: "ok\n" or "failed\n", then its output.
  std::string run(const std::string& program, const std::vector<std::string>& args);

 private:
  std::string link_, peer_;
  bool ok_ = false;
  std::unique_ptr<Child> child_;
};

}  // namespace testing_support
