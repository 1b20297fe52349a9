// Network namespaces for tests and benchmarks (Linux, root): a namespace of
// the test's own, deleted when the test ends however it ends, and a way to
// run code inside it. Code under test runs in a forked child that enters the
// namespace before it starts any thread, so every socket it opens, and every
// interface listing it makes, belongs to that namespace and never reaches the
// machine's own networks.
//
// Header only, so that the tests of other modules can use it too.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nstest {

struct Output {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string text;  // standard output and error together
};

// Runs argv[0] (a full path) with its arguments, no shell in between.
inline Output Run(const std::vector<std::string>& argv) {
  Output out;
  int fds[2];
  if (::pipe(fds) != 0) return out;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline const char* IpTool() { return ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"; }

// Enters the named namespace on the calling thread. Only for a child process
// that has no other thread yet (or for a thread whose sockets are meant to
// live there).
inline bool EnterNetns(const std::string& name, std::string* why = nullptr) {
  std::string path = "/run/netns/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  int rc = ::setns(fd, CLONE_NEWNET);
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    if (why) *why = std::string("setns: ") + std::strerror(err);
    return false;
  }
  return true;
}

// A network namespace made for one test; deleted by the destructor.
class Netns {
 public:
  // Makes "rvz-<tag>-<pid>-<n>" with its loopback up. Gives null and the
  // reason when this machine can't make one (not root, no support).
  static std::unique_ptr<Netns> Make(const std::string& tag, std::string* why) {
    if (::geteuid() != 0) {
      *why = "network namespaces need root";
      return nullptr;
    }
    static std::atomic<int> counter{0};
    std::string name = "rvz-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    Output o = Run({IpTool(), "netns", "add", name});
    if (o.status != 0) {
      *why = "ip netns add " + name + ": " + o.text;
      return nullptr;
    }
    std::unique_ptr<Netns> ns(new Netns(name));
    if (std::string err = ns->Ip({"link", "set", "lo", "up"}); !err.empty()) {
      *why = err;
      return nullptr;
    }
    return ns;
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  ~Netns() { Run({IpTool(), "netns", "del", name_}); }

  const std::string& name() const { return name_; }

  // Runs "ip -n <name> args..."; "" on success, else the command and its output.
  std::string Ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {IpTool(), "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    Output o = Run(argv);
    if (o.status == 0) return "";
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    return cmd + "failed: " + o.text;
  }
  // Runs several "ip" commands; stops at the first failure and gives its text.
  std::string IpAll(const std::vector<std::vector<std::string>>& cmds) const {
    for (const auto& c : cmds) {
      if (std::string err = Ip(c); !err.empty()) return err;
    }
    return "";
  }

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

struct ChildResult {
  bool ok = false;
  std::string out;    // what the function returned
  std::string error;  // why it failed
};

// Runs fn in a forked child after `enter` (which joins the namespaces the
// code must run in, or says why it cannot), and gives back the text fn
// returned. The child is killed when it takes longer than `limit`. Whatever
// happens in the child, it ends through _exit: an exception never leaves
// it, since it would unwind the copy of the caller's stack there and run
// the destructors of the caller's objects (a test's processes, folders and
// links) a second time.
inline ChildResult InChild(const std::function<bool(std::string* why)>& enter, const std::function<std::string()>& fn,
                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  ChildResult r;
  int fds[2];
  if (::pipe(fds) != 0) {
    r.error = "pipe failed";
    return r;
  }
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    r.error = "fork failed";
    ::close(fds[0]);
    ::close(fds[1]);
    return r;
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    int code = 0;
    try {
      std::string why;
      if (!enter(&why)) {
        text = why;
        code = 2;
      } else {
        text = fn();
      }
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
      code = 3;
    } catch (...) {
      text = "exception";
      code = 3;
    }
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    r.error = "the child took longer than " + std::to_string(limit.count()) + " ms";
  } else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    r.error = "the child failed (status " + std::to_string(st) + "): " + r.out;
  } else {
    r.ok = true;
  }
  return r;
}

// Runs fn in a forked child that has entered `ns` first (InChild).
inline ChildResult InNetns(const std::string& ns, const std::function<std::string()>& fn,
                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return InChild([&ns](std::string* why) { return EnterNetns(ns, why); }, fn, limit);
}

}  // namespace nstest
