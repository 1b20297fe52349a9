#include "fault.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/platform.h"

namespace testhost {

namespace {

// The most a request head may take before the relay stops looking for its
// end and passes the connection on as it is.
constexpr size_t kHeadLimit = 64 * 1024;
// How long the relay waits for a request head.
constexpr int kHeadWaitMillis = 30000;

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

}  // namespace

Fault CurrentFault(const std::string& path) {
  if (path.empty()) return Fault::None;
  auto text = base::ReadFile(path);
  if (!text) return Fault::None;
  std::string t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  if (t == "reset") return Fault::Reset;
  if (t == "502") return Fault::Refuse;
  return Fault::None;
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
  if (head.empty() || stopping_ || (upload && CurrentFault(faultFile_) == Fault::Reset)) {
    if (upload) ++resets_;
    forget(client);
    resetAndClose(client);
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

  // Both ways until both ends have finished; a failure on one side is
  // passed on to the other as a reset.
  bool clientOpen = true, backOpen = true, broken = false;
  while ((clientOpen || backOpen) && !broken) {
    // A side that has finished is left out (a negative descriptor), so that
    // its hang-up does not wake the loop again and again.
    pollfd p[2] = {{clientOpen ? client : -1, POLLIN, 0}, {backOpen ? back : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      broken = true;
      break;
    }
    for (int i = 0; i < 2 && !broken; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? client : back, to = i == 0 ? back : client;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        broken = true;
      } else if (n == 0) {
        ::shutdown(to, SHUT_WR);
        (i == 0 ? clientOpen : backOpen) = false;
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
