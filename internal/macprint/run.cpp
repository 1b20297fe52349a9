#include "internal/macprint/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string_view>

#include "internal/base/file.h"
#include "internal/base/fold.h"
#include "internal/base/openfiles.h"
#include "internal/base/platform.h"

extern char** environ;

namespace macprint {

namespace {

using Clock = std::chrono::steady_clock;

bool setCloexec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

// Makes a pipe whose ends are closed on exec.
bool makePipe(base::Fd& r, base::Fd& w) {
  int p[2];
  if (::pipe(p) != 0) return false;
  r.reset(p[0]);
  w.reset(p[1]);
  return setCloexec(p[0]) && setCloexec(p[1]);
}

std::string describeStatus(int status, bool killed) {
  if (killed) return "signal: killed";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    return std::string("signal: ") + (name ? name : std::to_string(sig));
  }
  return "exit status " + std::to_string(status);
}

RunResult failed(const std::string& program, std::string output, const std::string& description) {
  RunResult r;
  r.output = std::string(base::TrimSpace(output));
  std::string text = r.output.empty() ? description : r.output;
  r.error = base::Error(base::BaseName(program) + ": " + text);
  return r;
}

// This process's environment, with LC_ALL=C in place of any LC_ALL when
// `locale` asks for it: CUPS's tools answer in the user's language
// otherwise, and their answers are read here.
std::vector<std::string> toolEnvironment(Locale locale) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (locale == Locale::C && kv.starts_with("LC_ALL=")) continue;
    env.emplace_back(kv);
  }
  if (locale == Locale::C) env.emplace_back("LC_ALL=C");
  return env;
}

// The C strings of `store` for exec, ending in a null pointer. They point
// into `store`, which must outlive them.
std::vector<char*> execList(std::vector<std::string>& store) {
  std::vector<char*> out;
  for (auto& s : store) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A started tool: its process (the leader of a process group of its own)
// and the read end of its output.
struct child {
  pid_t pid = -1;
  base::Fd out;
};

// In the child, before exec: the default disposition for every signal and
// an empty mask. The daemon blocks SIGTERM and SIGINT for its own sigwait
// and may ignore others; a tool must start without them, or it would not
// stop when asked. Async-signal-safe.
void resetSignals() {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and the like
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In the child, before exec: standard input from /dev/null, standard output
// (and standard error, unless dropped) into the output pipe, the exec status
// pipe on descriptor 3, and nothing else open. Async-signal-safe.
void wireDescriptors(int outFd, int statusFd, Streams streams) {
  int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) ::dup2(devnull, 0);
  ::dup2(outFd, 1);
  if (streams == Streams::OutputOnly && devnull >= 0) {
    ::dup2(devnull, 2);
  } else {
    ::dup2(outFd, 2);
  }
  if (statusFd != 3) {
    ::dup2(statusFd, 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
  }
  base::platform::CloseFrom(4);
}

// The child's side of the start, from fork to exec: only async-signal-safe
// calls. When exec fails, its errno goes into the status pipe (descriptor
// 3), which a successful exec closes.
[[noreturn]] void execTool(const std::string& program, char* const* argv, char* const* envp, int outFd,
                           int statusFd, Streams streams) {
  resetSignals();
  ::setpgid(0, 0);
  wireDescriptors(outFd, statusFd, streams);
  // After the close: under the limit it had at start the child would not
  // reach the descriptors above it.
  base::RestoreOpenFileLimit();
  ::execve(program.c_str(), argv, envp);
  int e = errno;
  (void)!::write(3, &e, sizeof e);
  ::_exit(127);
}

// The errno of an exec that failed, read from the status pipe; 0 when the
// exec succeeded (the pipe closed without a word).
int execError(const base::Fd& status) {
  int err = 0;
  for (;;) {
    ssize_t n = ::read(status.get(), &err, sizeof err);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof err)) err = 0;
    return err;
  }
}

// Waits for a child that is surely ending.
void reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// Kills the tool and every process it started.
void killTool(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Forks and execs `program`; the child or the reason it could not start.
std::expected<child, std::string> startTool(const std::string& program, const std::vector<std::string>& args,
                                            Streams streams, Locale locale) {
  base::Fd outR, outW, statusR, statusW;
  if (!makePipe(outR, outW) || !makePipe(statusR, statusW)) {
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  // Everything exec needs is made before the fork: the child allocates nothing.
  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv = execList(argvStore);
  std::vector<std::string> envStore = toolEnvironment(locale);
  std::vector<char*> envp = execList(envStore);

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) execTool(program, argv.data(), envp.data(), outW.get(), statusW.get(), streams);
  ::setpgid(pid, pid);
  outW.reset();
  statusW.reset();

  if (int err = execError(statusR); err != 0) {
    reap(pid);
    return std::unexpected("fork/exec " + program + ": " + std::strerror(err));
  }
  return child{pid, std::move(outR)};
}

// Reads the tool's output until it closes. At the deadline the tool and its
// processes are killed (`killed`), and what is still in the pipe is read
// for at most another second: a stray process holding the pipe can't keep
// the caller waiting.
std::string readOutput(child& c, Clock::time_point deadline, bool& killed) {
  std::string output;
  char buf[8192];
  for (;;) {
    auto now = Clock::now();
    int waitMs = -1;
    if (!killed) {
      if (now >= deadline) {
        killTool(c.pid);
        killed = true;
        waitMs = 1000;  // what is still in the pipe; a stray holder can't keep us
      } else {
        waitMs = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
      }
    } else {
      waitMs = 1000;
    }
    pollfd pfd{c.out.get(), POLLIN, 0};
    int pr = ::poll(&pfd, 1, waitMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) {
      if (killed) break;
      continue;
    }
    ssize_t n = ::read(c.out.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  c.out.reset();
  return output;
}

// The tool's exit status once it ended. A tool whose output closed but
// that runs on is waited for within the deadline, then killed (`killed`).
int waitExit(const child& c, Clock::time_point deadline, bool& killed) {
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(c.pid, &status, killed ? 0 : WNOHANG);
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) {
      // The output closed but the program has not ended: wait, within the deadline.
      if (Clock::now() >= deadline) {
        killTool(c.pid);
        killed = true;
        continue;
      }
      ::usleep(5000);
      continue;
    }
    return status;
  }
}

}  // namespace

RunResult run(std::chrono::milliseconds timeout, const std::string& program,
              const std::vector<std::string>& args) {
  return run(timeout, program, args, Streams::Both);
}

RunResult run(std::chrono::milliseconds timeout, const std::string& program,
              const std::vector<std::string>& args, Streams streams) {
  return run(timeout, program, args, streams, Locale::C);
}

RunResult run(std::chrono::milliseconds timeout, const std::string& program,
              const std::vector<std::string>& args, Streams streams, Locale locale) {
  auto deadline = Clock::now() + timeout;
  auto started = startTool(program, args, streams, locale);
  if (!started) return failed(program, "", started.error());
  bool killed = false;
  std::string output = readOutput(*started, deadline, killed);
  int status = waitExit(*started, deadline, killed);
  if (!killed && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    RunResult r;
    r.output = std::string(base::TrimSpace(output));
    return r;
  }
  return failed(program, std::move(output), describeStatus(status, killed));
}

}  // namespace macprint
