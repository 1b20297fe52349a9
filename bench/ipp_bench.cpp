// The IPP client's limits: how fast a large Get-Jobs answer decodes, how
// long activeJob takes when the CUPS daemon accepts but never answers (three
// attempts of 5 seconds, about 15 seconds in all), and that a huge answer is
// held only up to 4 MiB.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "internal/base/file.h"
#include "internal/macprint/ipp.h"
#include "internal/macprint/testing/ipp_bytes.h"

namespace {

using Clock = std::chrono::steady_clock;
using macprint::testing::IppAttr;
using macprint::testing::IppInt32;

// A Get-Jobs answer of about `size` bytes, full of job groups.
std::string bigAnswer(size_t size) {
  std::string s("\x02\x00\x00\x00\x00\x00\x00\x01", 8);
  for (int id = 1; s.size() < size; ++id) {
    s += '\x02';
    s += IppAttr(0x21, "job-id", IppInt32(id)) + IppAttr(0x23, "job-state", IppInt32(id % 7 == 0 ? 5 : 3)) +
         IppAttr(0x42, "job-name", "Quarterly report " + std::to_string(id) + ".pdf") +
         IppAttr(0x42, "job-originating-user-name", "alice") + IppAttr(0x21, "copies", IppInt32(1)) +
         IppAttr(0x44, "sides", "two-sided-long-edge") + IppAttr(0x44, "media", "iso_a4_210x297mm") +
         IppAttr(0x44, "print-color-mode", "monochrome") + IppAttr(0x34, "media-col", "") +
         IppAttr(0x4A, "", "media-size") + IppAttr(0x34, "", "") + IppAttr(0x4A, "", "x-dimension") +
         IppAttr(0x21, "", IppInt32(21000)) + IppAttr(0x37, "", "") + IppAttr(0x37, "", "");
  }
  s += '\x03';
  return s;
}

// Listeners that take connections into their backlog and never read or answer.
struct Silent {
  base::Fd unixFd, tcpFd;
  std::string path;
  int port = 0;
};

Silent silentDaemon(const std::string& dir) {
  Silent s;
  s.path = dir + "/silent.sock";
  s.unixFd.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  snprintf(u.sun_path, sizeof u.sun_path, "%s", s.path.c_str());
  ::unlink(s.path.c_str());
  (void)!::bind(s.unixFd.get(), reinterpret_cast<sockaddr*>(&u), sizeof u);
  (void)!::listen(s.unixFd.get(), 8);
  s.tcpFd.reset(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)!::bind(s.tcpFd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)!::listen(s.tcpFd.get(), 8);
  ::getsockname(s.tcpFd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  s.port = ntohs(a.sin_port);
  return s;
}

// Answers one request with `body` (HTTP 200, a length), then closes.
std::thread answerOnce(int listenFd, std::string body) {
  return std::thread([listenFd, body = std::move(body)] {
    base::Fd c(::accept(listenFd, nullptr, nullptr));
    char buf[4096];
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c.get(), buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    (void)base::WriteAll(c.get(), head, "reply");
    (void)base::WriteAll(c.get(), body, "reply");  // fails once the client has what it keeps
  });
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);  // the 16 MiB writer meets a closed connection
  // 1. Decoding speed.
  std::string answer = bigAnswer(macprint::kIppMaxBody);
  const int rounds = 20;
  auto t0 = Clock::now();
  size_t jobs = 0;
  for (int i = 0; i < rounds; ++i) jobs = macprint::decodeJobs(answer).groups.size();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count() / rounds;
  std::printf("decodeJobs: %.1f MiB answer, %zu jobs in %.1f ms (%.0f MiB/s); limit of one attempt 5000 ms\n",
              answer.size() / 1048576.0, jobs, secs * 1000, answer.size() / 1048576.0 / secs);

  char dirTmpl[] = "/tmp/ipp-bench-XXXXXX";
  std::string dir = ::mkdtemp(dirTmpl);

  // 2. A body far over the cap is held only up to 4 MiB.
  {
    Silent s = silentDaemon(dir);
    std::thread t = answerOnce(s.tcpFd.get(), std::string(16u << 20, 'x'));
    macprint::ippClient c;
    c.tcp = "127.0.0.1:" + std::to_string(s.port);
    c.user = "root";
    auto r = c.Do("/printers/q", macprint::getJobsRequest("q", "root"));
    t.join();
    std::printf("answer of 16 MiB: %zu bytes kept (cap %zu bytes)\n", r ? r->size() : 0, macprint::kIppMaxBody);
  }

  // 3. The worst case: the daemon takes the connection and never answers.
  {
    Silent s = silentDaemon(dir);
    macprint::ippClient c;
    c.socket = s.path;
    c.tcp = "127.0.0.1:" + std::to_string(s.port);
    c.user = "root";
    auto t1 = Clock::now();
    auto r = c.activeJob("q");
    double took = std::chrono::duration<double>(Clock::now() - t1).count();
    std::printf("activeJob against a silent daemon: %.2f s (bound: 3 attempts x 5 s = 15 s), error: %s\n", took,
                r ? "none" : r.error().message().c_str());
    ::unlink(s.path.c_str());
  }
  ::rmdir(dir.c_str());
  return 0;
}
