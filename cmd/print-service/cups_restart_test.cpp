// A job CUPS was sending when it restarted, against a real CUPS daemon (the
// sandbox's own, which the test stops and starts): CUPS 2.4 brings such a
// job back as waiting, yet leaves it out of its unfinished jobs and never
// starts it. The holder's follow-up of a job whose connection it lost
// starts it again, and it reaches the device once more.
// ctest: labels=cups,daemon timeout=600 wrap=scripts/sandbox.sh
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/print-service/testing/e2e.h"
#include "cmd/print-service/testing/sandbox_cupsd.h"
#include "internal/base/file.h"
#include "internal/base/testing/scratch.h"
#include "internal/macprint/hold.h"
#include "internal/macprint/run.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;
using testing_support::SandboxCupsd;

constexpr const char* kQueue = "Restarted_Office";

// A device on loopback: it reads each connection to its end; the first it
// then keeps open without a word (a printer still at work), the others it
// closes.
class SilentDevice {
 public:
  SilentDevice() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentDevice() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::lock_guard lk(mu_);
    for (int c : open_) ::close(c);
  }
  int port() const { return port_; }
  // The connections that brought their data to the end.
  int whole() const { return whole_.load(); }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      while (::read(c, buf, sizeof buf) > 0) {
      }
      const bool first = whole_.fetch_add(1) == 0;
      std::lock_guard lk(mu_);
      if (first) {
        open_.push_back(c);
      } else {
        ::close(c);
      }
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> whole_{0};
  std::mutex mu_;
  std::vector<int> open_;
};

int jobNumber(const std::string& lpOutput) {
  auto dash = lpOutput.find(std::string(kQueue) + "-");
  if (dash == std::string::npos) return 0;
  return std::atoi(lpOutput.c_str() + dash + std::string(kQueue).size() + 1);
}

TEST(CupsRestart, AJobCupsLeftWaitingInARestartIsStartedAgain) {
  ASSERT_EQ(std::getenv("RVZ_IN_SANDBOX"), std::string("1")) << "run through scripts/sandbox.sh";
  SandboxCupsd cupsd;
  SilentDevice device;
  auto admin = macprint::run(60s, macprint::kLpadmin,
                             {"-p", kQueue, "-E", "-v", "socket://127.0.0.1:" + std::to_string(device.port()), "-m",
                              "raw", "-o", "printer-error-policy=retry-job"});
  ASSERT_TRUE(admin.ok()) << admin.output;
  base::testing::TempDir dir;
  const std::string file = dir.path() + "/job.prn";
  ASSERT_TRUE(base::WriteFileAtomic(file, std::string(2000, 'x'), 0644).has_value());

  auto lp = macprint::run(60s, macprint::kLp, {"-d", kQueue, "-o", "raw", file});
  ASSERT_TRUE(lp.ok()) << lp.output;
  const int id = jobNumber(lp.output);
  ASSERT_GT(id, 0) << lp.output;
  // CUPS has written the job to the device, which keeps silent; CUPS stops
  // right away.
  ASSERT_TRUE(Eventually([&] { return device.whole() == 1; }, 60s, 20ms));
  ASSERT_EQ(cupsd.Stop(), "");
  ASSERT_EQ(cupsd.Start(), "");

  macprint::Holder holder;
  auto cut = holder.RestartCut(kQueue, id);
  ASSERT_TRUE(cut) << cut.error().message();
  // A CUPS that starts the job again by itself has it queued or running
  // already: then nothing is done here, and it reaches the device anyway.
  EXPECT_TRUE(*cut == rprint::CutJob::Restarted || *cut == rprint::CutJob::Queued ||
              *cut == rprint::CutJob::Running)
      << static_cast<int>(*cut);
  EXPECT_TRUE(Eventually([&] { return device.whole() == 2; }, 60s, 50ms))
      << "the job never reached the device again";
  // Asked again once it ran: nothing more to do.
  auto again = holder.RestartCut(kQueue, id);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, rprint::CutJob::Restarted);
  EXPECT_EQ(device.whole(), 2);

  macprint::run(30s, "/usr/bin/cancel", {"-a", "-x", kQueue});
  macprint::run(30s, macprint::kLpadmin, {"-x", kQueue});
}

}  // namespace
