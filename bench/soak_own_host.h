// This product's own share host in the fault soak: the real service with
// sharing on, in a network namespace of its own joined to the soak's by a
// pair of links (the soak's end 10.78.0.1, the host's 10.78.0.2), sharing
// one queue of the sandbox's CUPS. That queue's device is a socket on
// 127.0.0.1 where the soak's "paper" takes each job CUPS sends it and
// stores it, as the test share host does, so what the own share host
// printed can be read. Its delivery tokens live in its data directory,
// which outlives every kill.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/print-service/testing/child.h"

namespace soak {

// A printer that stores each connection's bytes as one job: DIR/job-NNNN.pdf
// and then DIR/job-NNNN.json, and closes once it has them all.
class Paper {
 public:
  Paper(std::string dir, int port) : dir_(std::move(dir)), port_(port) {}
  ~Paper() { Stop(); }
  Paper(const Paper&) = delete;
  Paper& operator=(const Paper&) = delete;

  // Listens on 127.0.0.1; throws when it can't.
  void Start();
  void Stop();
  const std::string& dir() const { return dir_; }

 private:
  void serve(int fd);

  std::string dir_;
  int port_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> count_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_
  std::vector<std::thread> conns_;
};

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
  const std::string& paperDir() const { return paper_.dir(); }

 private:
  std::string root_, data_;
  Paper paper_;
  std::unique_ptr<testing_support::Child> holder_;  // keeps the namespace
  std::unique_ptr<testing_support::Child> service_;
  std::string oldLogs_;
  bool linked_ = false, queued_ = false;
};

}  // namespace soak
