// Faults of the test share host, switched at run time through a small file
// whose content names the ones in force, as words separated by blanks or
// line breaks:
//   ""        (or no file)  the host behaves normally;
//   "reset"   every upload ("/v1/print...") is cut with a TCP reset as soon
//             as its request head has arrived; other requests go through;
//   "502"     every print request is refused by the print system, as on a
//             computer whose print system restarts: 502 "交给打印机失败: …";
//   "busy"    every upload is answered 503 "共享端正忙，请稍后再试" as soon
//             as its request head has arrived, as by a share host at its
//             limits (jobs at once, spool full); other requests go through;
//   "late N"  every upload is taken whole and printed (or refused) at once,
//             but its answer reaches the sender only N seconds (a decimal
//             number) after the server gave it.
// Words combine: "late 90 502" refuses every job and says so 90 s late.
// Unknown words are ignored. The file is read afresh for every connection
// and every job.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace testhost {

struct Faults {
  bool reset = false;
  bool refuse = false;
  bool busy = false;
  double lateSeconds = 0;  // 0: answers go out at once
  bool operator==(const Faults&) const = default;
};

// The faults that `text` names.
Faults ParseFaults(const std::string& text);
// The faults that `path` names now; none when `path` is empty or unreadable.
Faults CurrentFaults(const std::string& path);

// The text of the print system's refusal in the "502" fault.
inline constexpr const char* kRestartingText = "打印服务正在重启";
// The share host's text of a passing refusal at its limits ("busy").
inline constexpr const char* kBusyText = "共享端正忙，请稍后再试";

// The whole HTTP reply the relay gives an upload while "busy" is on: what
// the share host itself answers at its limits.
std::string BusyReply();

// A TCP relay on the host's public port, in front of the share-host server
// (which listens on a private port): it passes every connection through,
// byte for byte, except for the uploads that the faults in force reset,
// answer as busy or answer late.
class FaultFront {
 public:
  FaultFront(std::string faultFile, int backPort) : faultFile_(std::move(faultFile)), backPort_(backPort) {}
  ~FaultFront() { Stop(); }
  FaultFront(const FaultFront&) = delete;
  FaultFront& operator=(const FaultFront&) = delete;

  // Listens on `port` on all addresses (0 picks a free one); the port.
  base::Result<int> Listen(int port);
  // Stops accepting, cuts the connections in progress (held answers too)
  // and joins their threads. Safe to call more than once.
  void Stop();
  // Uploads reset, answered busy and answered late so far.
  int Resets() const { return resets_.load(); }
  int Busy() const { return busy_.load(); }
  int Late() const { return late_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);
  void forget(int fd);

  std::string faultFile_;
  int backPort_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> resets_{0}, busy_{0}, late_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_ and open_
  std::vector<std::thread> conns_;
  std::vector<int> open_;
};

}  // namespace testhost
