// Test helpers on the print system's side of a forwarder: an executor with
// its threads, and a client that sends a job to a local port the way the
// print system's socket device does (write everything, end the sending
// side, wait for the forwarder to close) and tells how the connection ended.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace remote::testing {

// An io_context run by `threads` threads until destruction.
class IoRunner {
 public:
  explicit IoRunner(int threads = 2) : work(boost::asio::make_work_guard(ioc)) {
    for (int i = 0; i < threads; i++) workers.emplace_back([this] { ioc.run(); });
  }
  ~IoRunner() {
    work.reset();
    ioc.stop();
    for (auto& t : workers) t.join();
  }
  boost::asio::any_io_executor executor() { return ioc.get_executor(); }
  boost::asio::io_context& context() { return ioc; }

 private:
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::vector<std::thread> workers;
};

enum class Ending { Close, Reset, Timeout, ConnectFailed };

inline const char* EndingName(Ending e) {
  switch (e) {
    case Ending::Close: return "close";
    case Ending::Reset: return "reset";
    case Ending::Timeout: return "timeout";
    case Ending::ConnectFailed: return "connect failed";
  }
  return "?";
}

inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until the peer closes: Close for an orderly end, Reset for a reset.
inline Ending AwaitEnd(int fd, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Ending::Timeout;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r == 0) return Ending::Timeout;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return Ending::Close;
    if (n < 0) return errno == ECONNRESET ? Ending::Reset : Ending::Close;
  }
}

// Sends `data` on `fd`, at most `piece` bytes per call, until all went or
// a send failed (errno tells why); how many bytes went.
inline size_t SendAll(int fd, std::string_view data, size_t piece = SIZE_MAX) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, std::min(piece, data.size() - off), MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  return off;
}

// Sends `data` to 127.0.0.1:port in pieces, ends the sending side and
// waits for the forwarder to close. A reset while sending counts as Reset.
inline Ending SendJob(int port, std::string_view data, size_t piece = 64 * 1024,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return Ending::ConnectFailed;
  if (SendAll(fd, data, piece) < data.size()) {
    Ending e = errno == ECONNRESET ? Ending::Reset : Ending::Close;
    ::close(fd);
    return e;
  }
  ::shutdown(fd, SHUT_WR);
  Ending e = AwaitEnd(fd, limit);
  ::close(fd);
  return e;
}

// Bytes that do not compress.
inline std::string RandomBytes(size_t n, unsigned seed = 1) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// A loopback port where nothing listens (connections are refused).
inline int DeadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace remote::testing
