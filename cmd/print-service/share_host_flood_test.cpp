// The share host under a flood of slow connections from one peer, in a
// process of its own whose limit of open files is what a launch daemon
// gets on macOS (256), and what a program started by hand often gets
// (1,024): the flooding peer holds a few connections, never all, and
// another peer's requests are answered within a second all along.
// ctest: labels=daemon timeout=180 needs=rvz-test-share-host
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/print-service/testing/child.h"
#include "internal/base/testing/scratch.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using clk = std::chrono::steady_clock;

// A connection from `from` to 127.0.0.1:port; -1 when it failed.
int connectFrom(const char* from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One peer keeping `n` connections open, each with a request header begun
// and never finished; each one the host closes is opened again at once.
class slowFlood {
 public:
  slowFlood(const char* from, int port, int n) : from_(from), port_(port), fds_(n, -1) {
    thread_ = std::thread([this] { run(); });
  }
  ~slowFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Stops opening again the connections the host closes.
  void Pause() { paused_ = true; }
  // Rounds in which every connection was (re)opened.
  int Rounds() const { return rounds_.load(); }
  // Connections the host closed so far.
  long Closed() const { return closed_.load(); }
  // The connections open after the last round (once paused: those the
  // host holds).
  int Held() const { return held_.load(); }

 private:
  void run() {
    const std::string head = "GET /v1/info HTTP/1.1\r\nHost: h\r\nX-Slow: ";
    std::vector<pollfd> p;
    while (!stop_) {
      for (int& fd : fds_) {
        if (fd >= 0 || paused_) continue;
        fd = connectFrom(from_, port_);
        if (fd >= 0) (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      }
      rounds_++;
      // Wait for the host to close some; note the ones it closed.
      p.clear();
      for (int fd : fds_) p.push_back(pollfd{fd, POLLIN, 0});
      ::poll(p.data(), p.size(), 50);
      int open = 0;
      for (size_t i = 0; i < p.size(); i++) {
        if (fds_[i] < 0) continue;
        if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ::close(fds_[i]);
          fds_[i] = -1;
          closed_++;
        } else {
          open++;
        }
      }
      held_ = open;
    }
  }

  const char* from_;
  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false}, paused_{false};
  std::atomic<int> rounds_{0}, held_{0};
  std::atomic<long> closed_{0};
  std::thread thread_;
};

// The time an information request from `from` takes, on a connection of
// its own; -1 when it got no 200.
double infoMillis(const char* from, int port) {
  const auto t0 = clk::now();
  int fd = connectFrom(from, port);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET /v1/info HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  std::string reply;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (reply.rfind("HTTP/1.1 200 ", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}

TEST(ShareHostFlood, OnePeersSlowConnectionsLeaveTheOthersServed) {
  static const struct {
    int files;
    const char* budget;  // the host's log line
  } cases[] = {
      {256, "共享端最多同时保持 16 个连接，每个对端最多 4 个（进程最多打开 256 个文件）"},
      {1024, "共享端最多同时保持 384 个连接，每个对端最多 32 个（进程最多打开 1024 个文件）"},
  };
  constexpr int kFlood = 300;
  constexpr int kRequests = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    base::testing::TempDir dir;
    // As prlimit --nofile=N would: soft and hard limit alike.
    Child host({"/bin/sh", "-c", "ulimit -n " + std::to_string(c.files) + " && exec \"$0\" \"$@\"",
                std::string(RVZ_BINARY_DIR) + "/rvz-test-share-host", "-dir", dir.path(), "-printer", "P", "-port",
                "0"});
    std::smatch m;
    std::string out;
    ASSERT_TRUE(host.WaitReady([&] {
      out = host.Stdout();
      return std::regex_search(out, m, std::regex("listening on (\\d+)"));
    })) << host.Stderr();
    const int port = std::stoi(m[1]);
    EXPECT_NE(host.Stderr().find(c.budget), std::string::npos) << host.Stderr();

    slowFlood flood("127.0.0.2", port, kFlood);
    // The whole flood is in the air: every connection opened, and the host
    // has closed those over the peer's cap.
    ASSERT_TRUE(base::testing::WaitUntil([&] { return flood.Rounds() >= 3; }, 30s));
    std::vector<double> ms;
    for (int i = 0; i < kRequests; i++) ms.push_back(infoMillis("127.0.0.3", port));
    const long closed = flood.Closed();
    // What the flooding peer holds once it stops trying again.
    const int cap = c.files == 256 ? 4 : 32;
    flood.Pause();
    EXPECT_TRUE(base::testing::WaitUntil([&] { return flood.Held() <= cap; }, 10s)) << flood.Held();
    const int held = flood.Held();
    std::sort(ms.begin(), ms.end());
    std::printf("%d files: another peer's requests took %.1f ms (median), %.1f ms (worst), %.1f ms (best); "
                "the flooding peer held %d of %d, the host closed %ld of its connections\n",
                c.files, ms[ms.size() / 2], ms.back(), ms.front(), held, kFlood, closed);
    EXPECT_GE(ms.front(), 0) << "a request got no answer";
    EXPECT_LT(ms.back(), 1000.0);
    EXPECT_EQ(held, cap);
  }
}

}  // namespace
