#include "internal/macprint/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

  base::Fd outR, outW, errR, errW;
  if (!makePipe(outR, outW) || !makePipe(errR, errW)) {
    return failed(program, "", std::string("pipe: ") + std::strerror(errno));
  }

  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = toolEnvironment(locale);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return failed(program, "", std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    // The daemon blocks SIGTERM and SIGINT for its own sigwait and may ignore
    // others; a tool must start with the default mask and dispositions, or
    // it would not stop when asked.
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigemptyset(&dfl.sa_mask);
      ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and the like
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(outW.get(), 1);
    if (streams == Streams::OutputOnly && devnull >= 0) {
      ::dup2(devnull, 2);
    } else {
      ::dup2(outW.get(), 2);
    }
    int errFd = errW.get();
    if (errFd != 3) {
      ::dup2(errFd, 3);
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
    }
    base::platform::CloseFrom(4);
    // After the close: under the limit it had at start the child would not
    // reach the descriptors above it.
    base::RestoreOpenFileLimit();
    ::execve(program.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(3, &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  outW.reset();
  errW.reset();

  // Did exec fail? The status pipe closes on a successful exec.
  int execErr = 0;
  for (;;) {
    ssize_t n = ::read(errR.get(), &execErr, sizeof execErr);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof execErr)) execErr = 0;
    break;
  }
  if (execErr != 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return failed(program, "", "fork/exec " + program + ": " + std::strerror(execErr));
  }

  std::string output;
  bool killed = false;
  char buf[8192];
  for (;;) {
    auto now = Clock::now();
    int waitMs = -1;
    if (!killed) {
      if (now >= deadline) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        killed = true;
        waitMs = 1000;  // what is still in the pipe; a stray holder can't keep us
      } else {
        waitMs = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
      }
    } else {
      waitMs = 1000;
    }
    pollfd pfd{outR.get(), POLLIN, 0};
    int pr = ::poll(&pfd, 1, waitMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) {
      if (killed) break;
      continue;
    }
    ssize_t n = ::read(outR.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  outR.reset();

  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) {
      // The output closed but the program has not ended: wait, within the deadline.
      auto now = Clock::now();
      if (now >= deadline) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        killed = true;
        continue;
      }
      ::usleep(5000);
      continue;
    }
    break;
  }

  if (!killed && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    RunResult r;
    r.output = std::string(base::TrimSpace(output));
    return r;
  }
  return failed(program, std::move(output), describeStatus(status, killed));
}

}  // namespace macprint
