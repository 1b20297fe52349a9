#include "fault.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/platform.h"
#include "internal/rprint/proto.h"

namespace testhost {

namespace {

using clk = std::chrono::steady_clock;

// The most a request head may take before the relay stops looking for its
// end and passes the connection on as it is.
constexpr size_t kHeadLimit = 64 * 1024;
// How long the relay waits for a request head.
constexpr int kHeadWaitMillis = 30000;
// After a busy answer, how long the rest of the upload is read and dropped
// (the share host's own linger), so that the sender reads the answer
// instead of a reset.
constexpr int kLingerMillis = 1000;
// While an answer is held, how often the relay looks whether it stops.
constexpr int kHoldStepMillis = 200;

void resetAndClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = base::platform::SendSome(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Sends the busy answer, then reads and drops what the sender still sends
// for a moment before closing.
void answerBusy(int fd) {
  std::string reply = BusyReply();
  if (writeAll(fd, reply.data(), reply.size())) {
    ::shutdown(fd, SHUT_WR);
    char buf[65536];
    auto until = clk::now() + std::chrono::milliseconds(kLingerMillis);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clk::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  }
  ::close(fd);
}

}  // namespace

Faults ParseFaults(const std::string& text) {
  Faults f;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    if (w == "reset") {
      f.reset = true;
    } else if (w == "502") {
      f.refuse = true;
    } else if (w == "busy") {
      f.busy = true;
    } else if (w == "late") {
      std::string n;
      if (!(in >> n)) break;
      char* end = nullptr;
      double v = std::strtod(n.c_str(), &end);
      if (end != nullptr && *end == '\0' && v > 0 && v < 24 * 3600) f.lateSeconds = v;
    }
  }
  return f;
}

Faults CurrentFaults(const std::string& path) {
  if (path.empty()) return {};
  auto text = base::ReadFile(path);
  if (!text) return {};
  return ParseFaults(*text);
}

std::string BusyReply() {
  rprint::PrintResult res;
  res.Error = kBusyText;
  std::string body = base::json::Dump(rprint::ToJSON(res)) + "\n";
  return "HTTP/1.1 503 Service Unavailable\r\n"
         "Content-Type: application/json; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

base::Result<int> FaultFront::Listen(int port) {
  int fd = base::platform::OpenSocket(AF_INET, SOCK_STREAM);
  if (fd < 0) return base::Fail(base::Error::Sys("socket", "", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::Error::Sys("listen", std::to_string(port), err));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  listenFd_ = fd;
  acceptor_ = std::thread([this] { acceptLoop(); });
  return static_cast<int>(ntohs(a.sin_port));
}

void FaultFront::Stop() {
  if (stopping_.exchange(true)) return;
  // Wakes the accept below on Linux; a Mac's accept does not wake this way
  // (the relay serves the Linux-only fault tests).
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

void FaultFront::acceptLoop() {
  while (!stopping_) {
    int fd = base::platform::AcceptSocket(listenFd_);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      ::usleep(50000);
      continue;
    }
    std::lock_guard lock(mu_);
    open_.push_back(fd);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

void FaultFront::forget(int fd) {
  std::lock_guard lock(mu_);
  std::erase(open_, fd);
}

void FaultFront::serve(int client) {
  // The request head, to see what the connection is for.
  std::string head;
  char buf[65536];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kHeadLimit) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, kHeadWaitMillis) != 1) break;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  bool upload = head.rfind("POST /v1/print", 0) == 0;
  Faults faults = upload ? CurrentFaults(faultFile_) : Faults{};
  if (head.empty() || stopping_ || faults.reset) {
    if (upload) ++resets_;
    forget(client);
    resetAndClose(client);
    return;
  }
  if (faults.busy) {
    ++busy_;
    forget(client);
    answerBusy(client);
    return;
  }

  int back = base::platform::OpenSocket(AF_INET, SOCK_STREAM);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(backPort_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (back < 0 || ::connect(back, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      !writeAll(back, head.data(), head.size())) {
    if (back >= 0) ::close(back);
    forget(client);
    resetAndClose(client);
    return;
  }
  {
    std::lock_guard lock(mu_);
    open_.push_back(back);
  }

  // With "late", what the server answers waits in `held` until `releaseAt`
  // (set when its first byte came); its end is passed on after it.
  const auto hold = std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(faults.lateSeconds));
  std::string held;
  std::optional<clk::time_point> releaseAt;
  bool holding = hold.count() > 0, backEnded = false;
  if (holding) ++late_;

  // Both ways until both ends have finished; a failure on one side is
  // passed on to the other as a reset.
  bool clientOpen = true, backOpen = true, broken = false;
  while ((clientOpen || backOpen || holding) && !broken) {
    if (stopping_) {
      broken = true;
      break;
    }
    int wait = -1;
    if (holding) {
      wait = kHoldStepMillis;
      if (releaseAt) {
        // Rounded up, so that the answer never goes out before its time.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*releaseAt - clk::now()).count();
        if (clk::now() >= *releaseAt) {
          holding = false;
          if (!writeAll(client, held.data(), held.size())) broken = true;
          held.clear();
          if (backEnded) ::shutdown(client, SHUT_WR);
          continue;
        }
        wait = static_cast<int>(std::min<long long>(left, kHoldStepMillis));
      } else if (!clientOpen && !backOpen) {
        holding = false;  // nothing came to hold
        continue;
      }
    }
    // A side that has finished is left out (a negative descriptor), so that
    // its hang-up does not wake the loop again and again.
    pollfd p[2] = {{clientOpen ? client : -1, POLLIN, 0}, {backOpen ? back : -1, POLLIN, 0}};
    int ready = ::poll(p, 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      broken = true;
      break;
    }
    for (int i = 0; i < 2 && !broken; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? client : back, to = i == 0 ? back : client;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      bool toHeld = i == 1 && holding;
      if (n < 0) {
        broken = true;
      } else if (n == 0) {
        if (toHeld && releaseAt) {
          backEnded = true;
        } else {
          holding = holding && i == 0;  // an end without an answer is passed on at once
          ::shutdown(to, SHUT_WR);
        }
        (i == 0 ? clientOpen : backOpen) = false;
      } else if (toHeld) {
        if (!releaseAt) releaseAt = clk::now() + hold;
        held.append(buf, static_cast<size_t>(n));
      } else if (!writeAll(to, buf, static_cast<size_t>(n))) {
        broken = true;
      }
    }
  }
  forget(client);
  forget(back);
  if (broken) {
    resetAndClose(client);
    resetAndClose(back);
  } else {
    ::close(client);
    ::close(back);
  }
}

}  // namespace testhost
