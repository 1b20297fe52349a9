/*
 * Runs a program with its three standard streams on pipes, while two threads append its output to
 * strings under one mutex. Stdout and Stderr return copies, so a test can look while the program
 * still runs. Wait collects the exit status and then joins the readers, which makes the text
 * complete by the time a status is stored. WaitReady relies on that to poll a condition and stop
 * early once the program has ended.
 */
#include "child.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace testing_support {

std::string ServiceBinary() { return std::string(RVZ_BINARY_DIR) + "/print-service"; }

Child::Child(const std::vector<std::string>& argv, ChildOptions opts) {
  int outP[2], errP[2], inP[2];
  if (::pipe(outP) != 0 || ::pipe(errP) != 0 || ::pipe(inP) != 0) return;
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (const auto& add : opts.env) {
      if (kv.substr(0, kv.find('=')) == add.substr(0, add.find('='))) replaced = true;
    }
    if (!replaced) envStore.push_back(kv);
  }
  for (const auto& add : opts.env) envStore.push_back(add);
  // These pointers lead into the strings of envStore and argStore, so neither vector may change
  // once its pointers are taken.
  std::vector<char*> envp, args;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = argv;
  for (auto& s : argStore) args.push_back(s.data());
  args.push_back(nullptr);

  pid_ = ::fork();
  // The child leads a process group of its own, which lets the destructor's kill(-pid_) reach
  // programs it started in turn.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(inP[0], 0);
    ::dup2(outP[1], 1);
    ::dup2(errP[1], 2);
    // This also closes the child's copy of the stdin pipe's write end; with it open, the child
    // would never see end of input.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    // A blocked signal stays blocked across execve, so an inherited mask could keep SIGTERM from
    // arriving.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (opts.uid) {
      ::setgroups(0, nullptr);
      // The groups go first, because after setuid to an ordinary user the process may no longer
      // change them.
      if (::setgid(*opts.uid) != 0 || ::setuid(*opts.uid) != 0) ::_exit(126);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(outP[1]);
  ::close(errP[1]);
  ::close(inP[0]);
  if (!opts.stdinText.empty()) (void)!::write(inP[1], opts.stdinText.data(), opts.stdinText.size());
  ::close(inP[1]);
  outReader_ = std::thread([this, fd = outP[0]] { readLoop(fd, &out_); });
  errReader_ = std::thread([this, fd = errP[0]] { readLoop(fd, &err_); });
}

Child::~Child() {
  // A stored status means the process has been reaped and its number may belong to another, so no
  // signal is sent then.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void Child::readLoop(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The lock is taken after the read, so a silent program never blocks Stdout or Stderr.
    std::lock_guard lock(mu_);
    into->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t w = ::waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
      // An exit keeps its own status; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The readers end when the pipes close.
      if (outReader_.joinable()) outReader_.join();
      if (errReader_.joinable()) errReader_.join();
      return status_;
    }
    if (w < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(10000);
  }
}

std::string Child::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Child::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

bool Child::WaitReady(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    // Once it has ended, its output is complete: one last look decides.
    if (Wait(std::chrono::milliseconds(0))) return ready();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(50000);
  }
}

bool Child::WaitForStderr(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit) {
  return WaitReady([&] { return pred(Stderr()); }, limit);
}

}  // namespace testing_support
