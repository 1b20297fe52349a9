// Queues whose remote printer went while CUPS did not answer. Their
// description files stay behind as the note (macprint::LeftQueues); the
// service removes those queues at its start and then every
// kLeftQueuesInterval, as soon as CUPS answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace daemon_ {

inline constexpr std::chrono::seconds kLeftQueuesInterval{10};

class leftQueues {
 public:
  explicit leftQueues(std::string cfgPath) : cfgPath(std::move(cfgPath)) {}

  // One pass, under the lock of the configuration's changes (an add writes
  // its queue's file before it saves the record). Without a configuration
  // file, or with one that can't be read, nothing is removed. Logs each
  // removal, and each failure once until it changes.
  void Once();
  // Runs Once every `interval` until Stop.
  void Run(std::chrono::milliseconds interval = kLeftQueuesInterval);
  void Stop();

 private:
  std::string cfgPath;
  std::map<std::string, std::string> reported;  // queue: the failure last logged
  std::mutex mu;                                // guards stopped
  std::condition_variable wake;
  bool stopped = false;
};

}  // namespace daemon_
