// The test share host's fault relay: what the words of the fault file mean,
// and what a sender sees through the relay while each is in force (a plain
// TCP server stands in for the share-host server behind it).
#include "fault.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/testing/scratch.h"

namespace testhost {
namespace {

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Words are divided by spaces or line ends and each is taken by itself: in "late soon 502" the
// delay is dropped because "soon" is no number, while 502 still refuses. A negative delay or an
// unknown word standing alone leaves the faults at their defaults.
TEST(FaultFile, WordsNameTheFaults) {
  static const struct {
    const char* text;
    Faults want;
  } cases[] = {
      {"", {}},
      {"\n", {}},
      {"reset\n", {.reset = true}},
      {"502", {.refuse = true}},
      {"busy\n", {.busy = true}},
      {"late 90\n", {.lateSeconds = 90}},
      {"late 0.5", {.lateSeconds = 0.5}},
      {"late 90 502\n", {.refuse = true, .lateSeconds = 90}},
      {"502\nlate 61", {.refuse = true, .lateSeconds = 61}},
      {"late", {}},           // no delay given
      {"late soon 502", {.refuse = true}},  // not a number: no delay
      {"late -3", {}},
      {"sleepy", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFaults(c.text), c.want) << "\"" << c.text << "\"";
}

TEST(FaultFile, MissingFileIsNoFault) {
  EXPECT_EQ(CurrentFaults(""), Faults{});
  EXPECT_EQ(CurrentFaults("/nonexistent/host-fault"), Faults{});
}

TEST(FaultFile, BusyReplyIsTheShareHostsOwn) {
  // The length 65 counts bytes, not characters: the eleven Chinese characters of the error text,
  // its comma among them, take three bytes each in UTF-8, which makes 33, and the ASCII rest with
  // the final line end makes 32.
  EXPECT_EQ(BusyReply(),
            "HTTP/1.1 503 Service Unavailable\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Connection: close\r\n"
            "Content-Length: 65\r\n\r\n"
            "{\"ok\":false,\"job\":0,\"error\":\"共享端正忙，请稍后再试\"}\n");
}

// Content-Length 20 covers the JSON and its line end, so a change to the body needs a new number
// here.
constexpr const char* kBackReply = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nConnection: close\r\n\r\n{\"ok\":true,\"job\":0}\n";

// The server behind the relay: reads a request head and a body of its
// Content-Length, answers kBackReply and closes.
class Back {
 public:
  Back() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The zeroed address asked for port 0, so the kernel picked a free port; getsockname tells
    // which one.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and port_ is set. thread_ is also the last member, so
    // everything loop() uses is built before it runs.
    thread_ = std::thread([this] { loop(); });
  }
  // Shutting down the listening socket makes the blocked accept fail, which ends loop(). The
  // descriptor is closed only after the join, so the thread cannot call accept on a closed number.
  ~Back() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }
  std::optional<clk::time_point> answeredAt() {
    std::lock_guard lock(mu_);
    return answeredAt_;
  }

 private:
  // Serves one connection at a time. A connection that ends before its request is complete is
  // still counted and answered, so requests() also shows a relay that connected and then gave up.
  void loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      size_t want = std::string::npos;
      while (want == std::string::npos || in.size() < want) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        auto end = in.find("\r\n\r\n");
        auto cl = in.find("Content-Length: ");
        if (end != std::string::npos && want == std::string::npos) {
          // The total to wait for: for kUpload the head, its blank line and 9 body bytes; for
          // kInfo, which has no Content-Length, just the head. A match after the head's end is
          // body text and does not count.
          want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(in.substr(cl + 16)) : 0);
        }
      }
      // The count and the time are set before the reply goes out, so a client that has the reply
      // finds both in place.
      ++requests_;
      {
        std::lock_guard lock(mu_);
        answeredAt_ = clk::now();
      }
      ::send(c, kBackReply, std::char_traits<char>::length(kBackReply), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1, port_ = 0;
  std::atomic<int> requests_{0};
  // Guards answeredAt_, which a test thread reads while loop() may be writing it.
  std::mutex mu_;
  std::optional<clk::time_point> answeredAt_;
  std::thread thread_;
};

struct Exchange {
  std::string got;          // everything the relay sent back
  bool reset = false;       // the connection ended with a reset
  // Stays at the clock's epoch when nothing came, so use it only when got is not empty.
  clk::time_point firstAt;  // when the first byte came
};

// Sends `request` to the relay and reads until its end (at most 20 s).
Exchange send(int port, const std::string& request) {
  Exchange x;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // A failed connect is reported as a reset too; the reset case therefore also checks Resets(),
    // which shows that the relay did the cutting.
    x.reset = true;
    return x;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[4096];
  auto until = clk::now() + 20s;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 20 s are for the whole exchange, so each poll gets only what is left of them. Running
    // out leaves reset false and got as far as it came.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clk::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      x.reset = errno == ECONNRESET;
      break;
    }
    if (n == 0) break;
    if (x.got.empty()) x.firstAt = clk::now();
    x.got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return x;
}

const std::string kUpload =
    "POST /v1/print-pdf?printer=P HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n%PDF-data";
const std::string kInfo = "GET /v1/info HTTP/1.1\r\nHost: h\r\n\r\n";

TEST(FaultRelay, EachFaultActsOnUploadsOnly) {
  static const struct {
    const char* fault;
    bool upload;
    const char* want;  // "back": the server's answer; "busy": BusyReply(); "reset"
    double lateAtLeast;
  } cases[] = {
      {"", true, "back", 0},
      {"reset", true, "reset", 0},
      {"reset", false, "back", 0},
      {"busy", true, "busy", 0},
      {"busy", false, "back", 0},
      {"late 0.8", true, "back", 0.8},
      {"late 30", false, "back", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + (c.upload ? " upload" : " info"));
    base::testing::TempDir dir;
    std::string file = dir.path() + "/fault";
    ASSERT_TRUE(base::WriteFileAtomic(file, std::string(c.fault) + "\n", 0644));
    Back back;
    // Declared after back and so destroyed before it: the server is still there while the relay
    // goes away.
    FaultFront front(file, back.port());
    auto port = front.Listen(0);
    ASSERT_TRUE(port);
    auto x = send(*port, c.upload ? kUpload : kInfo);
    std::string want = c.want;
    if (want == "reset") {
      EXPECT_TRUE(x.reset);
      EXPECT_EQ(x.got, "");
      EXPECT_EQ(back.requests(), 0);
      EXPECT_EQ(front.Resets(), 1);
      continue;
    }
    EXPECT_FALSE(x.reset);
    if (want == "busy") {
      EXPECT_EQ(x.got, BusyReply());
      EXPECT_EQ(back.requests(), 0);
      EXPECT_EQ(front.Busy(), 1);
      continue;
    }
    EXPECT_EQ(x.got, kBackReply);
    EXPECT_EQ(back.requests(), 1);
    auto answered = back.answeredAt();
    ASSERT_TRUE(answered);
    // Both times come from the same steady clock. Counting from the server's answer shows that the
    // answer was held, not the request.
    double waited = std::chrono::duration<double>(x.firstAt - *answered).count();
    if (c.lateAtLeast > 0) {
      // For "late 0.8" the wait must be at least 0.8 s and under 10.8 s, which leaves room for a
      // slow machine and still fits in the 20 s that send() reads.
      EXPECT_GE(waited, c.lateAtLeast);
      EXPECT_LT(waited, c.lateAtLeast + 10);
      EXPECT_EQ(front.Late(), 1);
    } else {
      EXPECT_LT(waited, 10);  // the 30 s of "late" were not applied
      EXPECT_EQ(front.Late(), 0);
    }
  }
}

TEST(FaultRelay, StopCutsAHeldAnswer) {
  base::testing::TempDir dir;
  std::string file = dir.path() + "/fault";
  ASSERT_TRUE(base::WriteFileAtomic(file, "late 300\n", 0644));
  Back back;
  FaultFront front(file, back.port());
  auto port = front.Listen(0);
  ASSERT_TRUE(port);
  auto t0 = clk::now();
  std::thread stopper([&] {
    // Once the server has answered, the answer is being held.
    while (!back.answeredAt()) std::this_thread::sleep_for(10ms);
    front.Stop();
  });
  auto x = send(*port, kUpload);
  stopper.join();
  // The connection ended without the answer, long before the hold passed.
  EXPECT_EQ(x.got, "");
  // send() also returns an empty got when its 20 s run out, so the elapsed time is what tells a
  // cut by Stop() from a timeout.
  EXPECT_LT(clk::now() - t0, 20s);
}

}  // namespace
}  // namespace testhost
