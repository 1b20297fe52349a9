/*
 * Runs the service as a share host of its own, in a separate network namespace that a sleeping
 * process holds open. Start builds from the outside in: namespace, links, queue, configuration,
 * then the service. After that, Kill and StartService can alternate, because the namespace, the
 * links and the data directory don't depend on the service's process. The destructor undoes what
 * Start got done, even when Start threw halfway.
 */
#include "bench/soak_own_host.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "bench/soak_cups.h"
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

// The two ends of the link pair share one subnet, so they reach each other without a route being
// added. The host's end must carry the same address as OwnHost::kAddr.
constexpr const char* kSoakLink = "rvzown0";
constexpr const char* kHostLink = "rvzown1";
constexpr const char* kSoakAddr = "10.78.0.1/24";
constexpr const char* kHostAddrPrefix = "10.78.0.2/24";
constexpr const char* kIP = "/usr/sbin/ip";
constexpr const char* kNsenter = "/usr/bin/nsenter";

// The link's target identifies the namespace, so two processes share one when these texts are
// equal. Empty when the link can't be read, for instance because the process has ended.
std::string nsOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
}

void must(const macprint::RunResult& r, const std::string& what) {
  if (!r.ok()) throw std::runtime_error(what + ": " + r.output);
}

}  // namespace

// `data_` and `paper_` are built from the member `root_`, as the parameter has been moved from by
// then; this relies on `root_` being declared first.
OwnHost::OwnHost(std::string root)
    : root_(std::move(root)), data_(root_ + "/own-data"), paper_(root_ + "/own-paper") {}

// The service goes before the holder of its namespace, and the queue's jobs are cancelled before
// the queue is deleted. Deleting one end of a veth pair removes the other too. The results aren't
// checked, so it doesn't matter if the links already went with the namespace.
OwnHost::~OwnHost() {
  if (service_) Kill();
  holder_.reset();
  if (linked_) macprint::run(10s, kIP, {"link", "del", kSoakLink});
  if (queued_) {
    Tool("/usr/bin/cancel", {"-a", kPrinter});
    Tool(macprint::kLpadmin, {"-x", kPrinter});
  }
}

void OwnHost::Start() {
  fs::create_directories(paper_ + "/torn");
  // A process that only keeps the namespace: the service comes and goes in it.
  std::string mine = nsOf(::getpid());
  holder_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/unshare", "--net", "/bin/sleep", "infinity"});
  // Until unshare has done its work the new process is still in the soak's namespace, and the
  // link's far end would be put there. An unreadable link also differs from `mine`, hence the test
  // for empty.
  if (!Eventually([&] { return nsOf(holder_->pid()) != mine && !nsOf(holder_->pid()).empty(); }, 10s, 20ms)) {
    throw std::runtime_error("the own share host's namespace was not made: " + holder_->Stderr());
  }
  std::string pid = std::to_string(holder_->pid());
  std::string ns = "--net=/proc/" + pid + "/ns/net";
  must(macprint::run(10s, kIP, {"link", "add", kSoakLink, "type", "veth", "peer", "name", kHostLink, "netns", pid}),
       "ip link add");
  // Set just after the link exists, as `queued_` is for the queue, so that the destructor removes
  // what this object made.
  linked_ = true;
  must(macprint::run(10s, kIP, {"addr", "add", kSoakAddr, "dev", kSoakLink}), "ip addr add");
  must(macprint::run(10s, kIP, {"link", "set", kSoakLink, "up"}), "ip link set up");
  must(macprint::run(10s, kNsenter, {ns, kIP, "addr", "add", kHostAddrPrefix, "dev", kHostLink}), "ip addr add (host)");
  must(macprint::run(10s, kNsenter, {ns, kIP, "link", "set", kHostLink, "up"}), "ip link set up (host)");
  // A new namespace starts with its loopback down.
  must(macprint::run(10s, kNsenter, {ns, kIP, "link", "set", "lo", "up"}), "ip link set lo up (host)");

  must(Tool(macprint::kLpadmin, {"-p", kPrinter, "-E", "-v", std::string(kPaperScheme) + ":" + paper_, "-P",
                                 std::string(RVZ_SOURCE_DIR) + "/internal/macprint/testdata/office_duplex_color.ppd"}),
       "lpadmin " + std::string(kPrinter));
  queued_ = true;

  fs::create_directories(data_);
  // The port must agree with the log line that StartService waits for.
  std::string cfg = std::string("{\"share\":{\"enabled\":true,\"port\":9640,\"key\":\"\",\"printers\":[\"") + kPrinter +
                    "\"]},\"remotes\":[],\"ztNetwork\":\"\"}\n";
  if (!base::WriteFileAtomic(data_ + "/config.json", cfg, 0600)) {
    throw std::runtime_error("the own share host's configuration can't be written");
  }
  StartService();
}

// Needs the holder's process and the configuration from Start. With --net alone nsenter doesn't
// fork but becomes the service, so the signal in Kill reaches the service itself.
void OwnHost::StartService() {
  std::string ns = "--net=/proc/" + std::to_string(holder_->pid()) + "/ns/net";
  service_ = std::make_unique<Child>(std::vector<std::string>{kNsenter, ns, testing_support::ServiceBinary(), "-daemon"},
                                     ChildOptions{.env = {"RVZ_DATA_DIR=" + data_}});
  bool sharing = service_->WaitForStderr(
      [](const std::string& s) { return s.find("共享端已在端口 9640 监听") != std::string::npos; }, 60s);
  if (!sharing) throw std::runtime_error("the own share host does not share; it logged:\n" + service_->Stderr());
}

// Does nothing when no service runs. The log is moved to `oldLogs_` before the child is dropped,
// and Log() then reads it from there.
void OwnHost::Kill() {
  if (!service_) return;
  service_->Signal(SIGKILL);
  service_->Wait(10s);
  oldLogs_ += service_->Stderr() + "----- (killed)\n";
  service_.reset();
}

// A spool folder that doesn't exist counts as empty; the queue is then asked.
bool OwnHost::Printing() const {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_ + "/spool", ec)) {
    if (e.path().filename().string().rfind("job-", 0) == 0) return true;
  }
  return !Tool(macprint::kLpstat, {"-o", kPrinter}).output.empty();
}

std::string OwnHost::Log() { return oldLogs_ + (service_ ? service_->Stderr() : ""); }

}  // namespace soak
