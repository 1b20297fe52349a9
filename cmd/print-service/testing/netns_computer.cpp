/*
 * Runs a simulated computer as a child process in its own namespaces and lets a test act inside
 * it. The Computer constructor makes a veth pair, starts the sandbox script and moves one end of
 * the pair into the sandbox's network namespace once that exists. Requests and programs then go
 * through inComputer, which enters the namespaces from a forked child, so the test process itself
 * stays where it is. The wait methods poll, and watch for the computer's end where their condition
 * needs it.
 */
#include "cmd/print-service/testing/netns_computer.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/print-service/testing/webui_harness.h"
#include "internal/base/file.h"
#include "internal/macprint/run.h"
#include "internal/winsys/testing/netns.h"

namespace testing_support {

using namespace std::chrono_literals;

namespace {
constexpr const char* kIP = "/usr/sbin/ip";
}  // namespace

std::string source(const std::string& rel) { return std::string(RVZ_SOURCE_DIR) + "/" + rel; }

bool ip(const std::vector<std::string>& args) { return macprint::run(10s, kIP, args).ok(); }

namespace {

// The link's text names the namespace, as in "net:[4026531840]", so equal texts mean the same
// namespace. It is empty when the process is gone.
std::string nsLink(pid_t pid, const char* ns) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + ns, ec).string();
}

}  // namespace

// Runs fn in a forked child inside the network and mount namespaces of
// `pid`, and gives back the text it returned ("" when it failed).
std::string inComputer(pid_t pid, const std::function<std::string()>& fn, std::chrono::seconds limit,
                       std::string* why) {
  auto enter = [pid](std::string* err) {
    // The order matters: both paths are looked up in the current mounts, and after "mnt" a /proc
    // path would be resolved in the target's.
    for (const char* ns : {"net", "mnt"}) {
      std::string path = "/proc/" + std::to_string(pid) + "/ns/" + ns;
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, 0) != 0) {
        *err = "entering " + path + ": " + std::strerror(errno);
        return false;
      }
      ::close(fd);
    }
    return true;
  };
  auto r = nstest::InChild(enter, fn, limit);
  if (why) *why = r.error;
  return r.ok ? r.out : "";
}

namespace {

// The children of a process.
std::vector<pid_t> childrenOf(pid_t pid) {
  // A process that has ended gives no file to read and so an empty list.
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

}  // namespace

Computer::Computer(const std::string& name, const std::string& addr, const std::string& data,
                   std::vector<std::string> queue)
    : link_("rvz" + name + "0"), peer_("rvz" + name + "1") {
  std::vector<std::string> argv = {"/bin/bash", source("scripts/sandbox.sh"), "/bin/bash",
                                   source("cmd/print-service/testing/computer.sh"), peer_, addr, data,
                                   ServiceBinary()};
  argv.insert(argv.end(), queue.begin(), queue.end());
  ok_ = ip({"link", "add", link_, "type", "veth", "peer", "name", peer_});
  child_ = std::make_unique<Child>(argv, ChildOptions{{"RVZ_IN_SANDBOX=", "RVZ_SANDBOX_FILE_DEVICE=1"}});
  // The namespace exists once the sandbox has unshared; then the link moves in.
  std::string mine = nsLink(::getpid(), "net");
  auto until = std::chrono::steady_clock::now() + kStartLimit;
  // Also ends when the child dies, since its link then reads as empty or alive() is false; moving
  // the peer fails after that and ok_ becomes false.
  while (nsLink(child_->pid(), "net") == mine && std::chrono::steady_clock::now() < until && alive()) {
    std::this_thread::sleep_for(20ms);
  }
  ok_ = ok_ && ip({"link", "set", peer_, "netns", std::to_string(child_->pid())});
}

Computer::~Computer() {
  // The service is the sandbox's grandchild; stopping it ends the sandbox.
  for (pid_t sandbox : childrenOf(child_->pid())) {
    for (pid_t script : childrenOf(sandbox)) ::kill(script, SIGTERM);
  }
  if (!child_->Wait(40s)) child_->Signal(SIGKILL);
  // Deleting one end of a veth pair removes the other as well, whichever namespace it is in.
  ip({"link", "del", link_});
}

// A zero wait only polls; no exit status yet means that the child still runs.
bool Computer::alive() { return !child_->Wait(0ms).has_value(); }

bool Computer::waitLog(const std::string& text, std::chrono::seconds limit) {
  return child_->WaitForStderr([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
}

bool Computer::waitPage(const std::string& path, const std::function<bool(const std::string&)>& done,
                        std::string* last, std::chrono::seconds limit) {
  bool ok = false;
  // The condition also turns true when the computer has ended, to stop waiting early, so the
  // result comes from ok and not from waitFor.
  waitFor(
      [&] {
        std::string why;
        std::string body = get(path, &why);
        ok = !body.empty() && done(body);
        if (last) *last = body.empty() ? "no answer: " + why : body;
        return ok || !alive();
      },
      limit);
  return ok;
}

std::string Computer::action(const std::string& path, const std::string& body) {
  // Only the returned string crosses back from the forked child, so the HTTP status is lost here.
  return inComputer(pid(), [&] { return webui_test::Action(9641, path, body).body; });
}

std::string Computer::get(const std::string& path, std::string* why) {
  return inComputer(
      pid(), [&] { return webui_test::Send(9641, "GET", path).body; }, std::chrono::seconds(60), why);
}

std::string Computer::run(const std::string& program, const std::vector<std::string>& args) {
  return inComputer(pid(), [&] {
    auto r = macprint::run(60s, program, args);
    // A program that ran puts a word first either way, so an empty result means that the child
    // process itself failed.
    return (r.ok() ? "ok\n" : "failed\n") + r.output;
  });
}

std::string readFile(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? *t : "";
}

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  // One last check counts a condition that came true during the final sleep, and gives a zero
  // limit one try.
  return cond();
}
}  // namespace testing_support
