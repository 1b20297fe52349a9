// ctest: linux
#include "cmd/print-service/testing/sandbox_cupsd.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "cmd/print-service/testing/e2e.h"
#include "internal/base/file.h"
#include "internal/macprint/run.h"

namespace testing_support {

using namespace std::chrono_literals;

namespace {

// The daemon that scripts/sandbox.sh runs beside this program.
pid_t sandboxDaemon() {
  // The daemon and this program are children of the same sandbox process, so it is looked for
  // among the parent's children.
  pid_t parent = ::getppid();
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  for (pid_t c; in >> c;) {
    // The kernel ends comm with a newline, so the comparison includes it.
    if (base::ReadFile("/proc/" + std::to_string(c) + "/comm").value_or("") == "cupsd\n") return c;
  }
  return -1;
}

bool gone(pid_t pid) {
  std::string stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto close = stat.rfind(')');
  // The name in parentheses may itself hold a parenthesis, hence the search for the last one. In
  // "12 (cupsd) Z" it is at 9 and the state at 11. A zombie counts as gone, because only its
  // parent can reap it.
  return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

}  // namespace

SandboxCupsd::~SandboxCupsd() {
  if (own_) {
    own_->Signal(SIGTERM);
    own_->Wait(30s);
  }
}

bool SandboxCupsd::Running() {
  return macprint::run(10s, macprint::kLpstat, {"-r"}).output.find("scheduler is running") != std::string::npos;
}

pid_t SandboxCupsd::Pid() const { return own_ ? own_->pid() : sandboxDaemon(); }

std::string SandboxCupsd::Stop() {
  if (own_) {
    own_->Signal(SIGTERM);
    if (!own_->Wait(30s)) {
      own_->Signal(SIGKILL);
      own_->Wait(10s);
    }
    own_.reset();
  } else {
    pid_t pid = sandboxDaemon();
    if (pid <= 0) return "the sandbox's cupsd was not found";
    ::kill(pid, SIGTERM);
    // This daemon is not our child, so its end is polled through /proc instead of waited for.
    if (!Eventually([&] { return gone(pid); }, 30s, 50ms)) {
      ::kill(pid, SIGKILL);
      if (!Eventually([&] { return gone(pid); }, 10s, 50ms)) return "cupsd did not stop";
    }
  }
  return Running() ? "cupsd still answers" : "";
}

std::string SandboxCupsd::Start() {
  if (Running()) return "";
  // With -f cupsd stays in the foreground, so own_ keeps the daemon's real process number.
  own_ = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/cupsd", "-f"});
  if (!Eventually(Running, 30s, 100ms)) return "cupsd did not come back: " + own_->Stderr();
  return "";
}

}  // namespace testing_support
