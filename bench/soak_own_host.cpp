#include "bench/soak_own_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "cmd/print-service/testing/e2e.h"
#include "internal/base/file.h"
#include "internal/macprint/run.h"

namespace soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::Eventually;
using testing_support::Tool;

namespace {

constexpr int kPaperPort = 9650;
constexpr const char* kSoakLink = "rvzown0";
constexpr const char* kHostLink = "rvzown1";
constexpr const char* kSoakAddr = "10.78.0.1/24";
constexpr const char* kHostAddrPrefix = "10.78.0.2/24";
constexpr const char* kIP = "/usr/sbin/ip";
constexpr const char* kNsenter = "/usr/bin/nsenter";
// How long the paper waits for the next bytes of a job before it gives up.
constexpr int kPaperIdleMillis = 300000;

std::string nsOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
}

void must(const macprint::RunResult& r, const std::string& what) {
  if (!r.ok()) throw std::runtime_error(what + ": " + r.output);
}

// Whether a stored job ends as a PDF does (a job CUPS cut off when it
// stopped does not).
bool endsAsPDF(const std::string& data) {
  auto end = data.rfind("%%EOF");
  if (end == std::string::npos) return false;
  for (size_t i = end + 5; i < data.size(); ++i) {
    if (data[i] != '\n' && data[i] != '\r' && data[i] != ' ') return false;
  }
  return true;
}

}  // namespace

void Paper::Start() {
  fs::create_directories(dir_ + "/torn");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("the paper can't listen on 127.0.0.1:" + std::to_string(port_));
  }
  listenFd_ = fd;
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        ::usleep(50000);
        continue;
      }
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  });
}

void Paper::Stop() {
  if (stopping_.exchange(true) || listenFd_ < 0) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

void Paper::serve(int fd) {
  std::string data;
  char buf[65536];
  bool cut = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kPaperIdleMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1 || stopping_) {
      cut = true;
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) cut = true;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (!data.empty()) {
    int n = ++count_;
    char name[32];
    std::snprintf(name, sizeof name, "job-%04d", n);
    // A job CUPS cut off (it stopped, or cancelled it while sending) is no
    // print of the share host: it is kept aside, and CUPS sends it again.
    if (cut || !endsAsPDF(data)) {
      base::WriteFileAtomic(dir_ + "/torn/" + name + ".pdf", data, 0644);
    } else {
      base::WriteFileAtomic(dir_ + "/" + name + ".pdf", data, 0644);
      base::WriteFileAtomic(dir_ + "/" + name + ".json", "{\"doc\":\"\"}\n", 0644);
    }
  }
  ::close(fd);
}

OwnHost::OwnHost(std::string root)
    : root_(std::move(root)), data_(root_ + "/own-data"), paper_(root_ + "/own-paper", kPaperPort) {}

OwnHost::~OwnHost() {
  if (service_) Kill();
  holder_.reset();
  if (linked_) macprint::run(10s, kIP, {"link", "del", kSoakLink});
  if (queued_) {
    Tool("/usr/bin/cancel", {"-a", kPrinter});
    Tool(macprint::kLpadmin, {"-x", kPrinter});
  }
  paper_.Stop();
}

void OwnHost::Start() {
  paper_.Start();
  // A process that only keeps the namespace: the service comes and goes in it.
  std::string mine = nsOf(::getpid());
  holder_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/unshare", "--net", "/bin/sleep", "infinity"});
  if (!Eventually([&] { return nsOf(holder_->pid()) != mine && !nsOf(holder_->pid()).empty(); }, 10s, 20ms)) {
    throw std::runtime_error("the own share host's namespace was not made: " + holder_->Stderr());
  }
  std::string pid = std::to_string(holder_->pid());
  std::string ns = "--net=/proc/" + pid + "/ns/net";
  must(macprint::run(10s, kIP, {"link", "add", kSoakLink, "type", "veth", "peer", "name", kHostLink, "netns", pid}),
       "ip link add");
  linked_ = true;
  must(macprint::run(10s, kIP, {"addr", "add", kSoakAddr, "dev", kSoakLink}), "ip addr add");
  must(macprint::run(10s, kIP, {"link", "set", kSoakLink, "up"}), "ip link set up");
  must(macprint::run(10s, kNsenter, {ns, kIP, "addr", "add", kHostAddrPrefix, "dev", kHostLink}), "ip addr add (host)");
  must(macprint::run(10s, kNsenter, {ns, kIP, "link", "set", kHostLink, "up"}), "ip link set up (host)");
  must(macprint::run(10s, kNsenter, {ns, kIP, "link", "set", "lo", "up"}), "ip link set lo up (host)");

  must(Tool(macprint::kLpadmin, {"-p", kPrinter, "-E", "-v", "socket://127.0.0.1:" + std::to_string(kPaperPort), "-P",
                                 std::string(RVZ_SOURCE_DIR) + "/internal/macprint/testdata/office_duplex_color.ppd"}),
       "lpadmin " + std::string(kPrinter));
  queued_ = true;

  fs::create_directories(data_);
  std::string cfg = std::string("{\"share\":{\"enabled\":true,\"port\":9640,\"key\":\"\",\"printers\":[\"") + kPrinter +
                    "\"]},\"remotes\":[],\"ztNetwork\":\"\"}\n";
  if (!base::WriteFileAtomic(data_ + "/config.json", cfg, 0600)) {
    throw std::runtime_error("the own share host's configuration can't be written");
  }
  StartService();
}

void OwnHost::StartService() {
  std::string ns = "--net=/proc/" + std::to_string(holder_->pid()) + "/ns/net";
  service_ = std::make_unique<Child>(std::vector<std::string>{kNsenter, ns, testing_support::ServiceBinary(), "-daemon"},
                                     ChildOptions{.env = {"RVZ_DATA_DIR=" + data_}});
  bool sharing = service_->WaitForStderr(
      [](const std::string& s) { return s.find("共享端已在端口 9640 监听") != std::string::npos; }, 60s);
  if (!sharing) throw std::runtime_error("the own share host does not share; it logged:\n" + service_->Stderr());
}

void OwnHost::Kill() {
  if (!service_) return;
  service_->Signal(SIGKILL);
  service_->Wait(10s);
  oldLogs_ += service_->Stderr() + "----- (killed)\n";
  service_.reset();
}

bool OwnHost::Printing() const {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_ + "/spool", ec)) {
    if (e.path().filename().string().rfind("job-", 0) == 0) return true;
  }
  return !Tool(macprint::kLpstat, {"-o", kPrinter}).output.empty();
}

std::string OwnHost::Log() { return oldLogs_ + (service_ ? service_->Stderr() : ""); }

}  // namespace soak
