// Faults of the test share host, switched at run time through a small file
// whose content names the current one:
//   ""       (or no file)  the host behaves normally;
//   "reset"  every upload ("/v1/print...") is cut with a TCP reset as soon
//            as its request head has arrived; other requests go through;
//   "502"    every print request is refused by the print system, as on a
//            computer whose print system restarts: 502 "交给打印机失败: …".
// The file is read afresh for every connection and every job.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace testhost {

enum class Fault { None, Reset, Refuse };

// The fault that `path` names now; None when `path` is empty or unreadable.
Fault CurrentFault(const std::string& path);

// The text of the print system's refusal in the "502" fault.
inline constexpr const char* kRestartingText = "打印服务正在重启";

// A TCP relay on the host's public port, in front of the share-host server
// (which listens on a private port): it passes every connection through,
// byte for byte, except that it resets uploads while the "reset" fault is on.
class FaultFront {
 public:
  FaultFront(std::string faultFile, int backPort) : faultFile_(std::move(faultFile)), backPort_(backPort) {}
  ~FaultFront() { Stop(); }
  FaultFront(const FaultFront&) = delete;
  FaultFront& operator=(const FaultFront&) = delete;

  // Listens on `port` on all addresses (0 picks a free one); the port.
  base::Result<int> Listen(int port);
  // Stops accepting, cuts the connections in progress and joins their
  // threads. Safe to call more than once.
  void Stop();
  // Uploads reset so far.
  int Resets() const { return resets_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);
  void forget(int fd);

  std::string faultFile_;
  int backPort_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> resets_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_ and open_
  std::vector<std::thread> conns_;
  std::vector<int> open_;
};

}  // namespace testhost
