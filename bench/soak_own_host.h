// This product's own share host in the fault soak: the real service with
// sharing on, in a network namespace of its own joined to the soak's by a
// pair of links (the soak's end 10.78.0.1, the host's 10.78.0.2), sharing
// one queue of the sandbox's CUPS whose device is the soak's paper
// (bench/soak_cups.h), which stores each job as the test share host does,
// so what the own share host printed can be read. Its delivery tokens live
// in its data directory, which outlives every kill. The soak's programs
// must be installed in CUPS first.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "cmd/print-service/testing/child.h"

namespace soak {

class OwnHost {
 public:
  // Folders under `root`: "own-data" (the service's data directory) and
  // "own-paper" (what it printed).
  explicit OwnHost(std::string root);
  ~OwnHost();
  OwnHost(const OwnHost&) = delete;
  OwnHost& operator=(const OwnHost&) = delete;

  // The namespace, the links, the queue, the paper and the service; throws
  // when one of them can't be made.
  void Start();
  // SIGKILL of the service; its log so far is kept.
  void Kill();
  // Starts the service again and waits until it shares; throws when it does not.
  void StartService();
  // Whether a job is with it: in its spool, or in the shared queue.
  bool Printing() const;
  // The service's log of all its runs.
  std::string Log();

  static constexpr const char* kAddr = "10.78.0.2";
  static constexpr const char* kPrinter = "SoakPaper";
  const std::string& paperDir() const { return paper_; }

 private:
  std::string root_, data_, paper_;
  std::unique_ptr<testing_support::Child> holder_;  // keeps the namespace
  std::unique_ptr<testing_support::Child> service_;
  std::string oldLogs_;
  bool linked_ = false, queued_ = false;
};

}  // namespace soak
