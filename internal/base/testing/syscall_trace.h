// Tests that check the order of a program's system calls: a test runs a
// scenario of its own test executable under strace and reads back what the
// scenario did, one call after the other, across all its threads.
//
//   if (RunningTraced()) { ...the scenario...; return; }
//   auto t = TraceSelf("Suite.Test", dir);   // runs this very test again, traced
//   auto& calls = t.calls;
//
// The traced run sees the variable kTracedVar set to `dir`, where it may
// leave notes (a port, a folder) for the tracing run. Header only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/file.h"

extern char** environ;

namespace base::testing {

inline constexpr const char* kTracedVar = "RVZ_TRACED_DIR";

// The folder the tracing run gave, when this run is the traced one.
inline const char* TracedDir() {
  const char* d = std::getenv(kTracedVar);
  return d != nullptr && *d != '\0' ? d : nullptr;
}
inline bool RunningTraced() { return TracedDir() != nullptr; }

// One system call as `strace -f -yy` wrote it. `start` and `end` are the
// positions of the lines where it began and where it returned: a call that
// another thread's call interrupted in the log ("<unfinished ...>") has
// them apart. A call that ended before another began has end < start of
// the other.
struct Syscall {
  int tid = 0;
  std::string name;
  std::string args;  // as written, without the parentheses
  std::string ret;   // what follows " = ", e.g. "0" or "-1 ENOENT (...)"
  size_t start = 0, end = 0;

  bool ok() const { return !ret.empty() && ret[0] != '-' && ret[0] != '?'; }
  // The file or socket of the first argument, as -yy shows it: the text in
  // <> after the descriptor ("/tmp/x/file", "TCP:[127.0.0.1:1->127.0.0.1:2]").
  std::string fdPath() const {
    auto open = args.find('<');
    if (open == std::string::npos || open > 12) return {};
    // Paths may hold '>' only escaped; sockets hold "->".
    size_t depth = 0;
    for (size_t i = open; i < args.size(); i++) {
      if (args[i] == '<') depth++;
      if (args[i] == '>' && i > 0 && args[i - 1] == '-') continue;
      if (args[i] == '>' && --depth == 0) return args.substr(open + 1, i - open - 1);
    }
    return {};
  }
  // The n-th string argument in double quotes (paths of rename, open).
  std::string str(size_t n) const {
    size_t at = 0;
    for (size_t k = 0;; k++) {
      auto q = args.find('"', at);
      if (q == std::string::npos) return {};
      auto e = args.find('"', q + 1);
      if (e == std::string::npos) return {};
      if (k == n) return args.substr(q + 1, e - q - 1);
      at = e + 1;
    }
  }
};

// The calls of a `strace -f -yy -o` log, in the order they began.
inline std::vector<Syscall> ParseTrace(const std::string& text) {
  std::vector<Syscall> out;
  std::map<int, size_t> pending;  // tid -> index of its unfinished call
  static const std::regex whole(R"(^(\d+) +([a-z0-9_]+)\((.*)\) += (.*)$)");
  static const std::regex begun(R"(^(\d+) +([a-z0-9_]+)\((.*) <unfinished \.\.\.>$)");
  static const std::regex resumed(R"(^(\d+) +<\.\.\. ([a-z0-9_]+) resumed>(.*)\) += (.*)$)");
  std::istringstream in(text);
  std::string line;
  for (size_t n = 0; std::getline(in, line); n++) {
    std::smatch m;
    if (std::regex_match(line, m, whole)) {
      out.push_back(Syscall{std::stoi(m[1]), m[2], m[3], m[4], n, n});
    } else if (std::regex_match(line, m, begun)) {
      int tid = std::stoi(m[1]);
      pending[tid] = out.size();
      out.push_back(Syscall{tid, m[2], m[3], "", n, SIZE_MAX});
    } else if (std::regex_match(line, m, resumed)) {
      int tid = std::stoi(m[1]);
      auto it = pending.find(tid);
      if (it == pending.end()) continue;
      Syscall& c = out[it->second];
      c.args += m[3];
      c.ret = m[4];
      c.end = n;
      pending.erase(it);
    }
  }
  return out;
}

struct Trace {
  std::string skipped;  // why nothing could be traced (no strace, no ptrace)
  int status = -1;      // the traced run's exit status
  std::string log;      // strace's log
  std::string output;   // the traced run's standard output and error
  std::vector<Syscall> calls;
};

// Runs the test `filter` of this executable again under strace, with
// kTracedVar set to `dir`, and waits for it (at most `limit`).
inline Trace TraceSelf(const std::string& filter, const std::string& dir,
                       std::chrono::seconds limit = std::chrono::seconds(120)) {
  Trace t;
  if (::access("/usr/bin/strace", X_OK) != 0) {
    t.skipped = "strace is not installed (scripts/setup.sh installs it)";
    return t;
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    t.skipped = "cannot find the test executable";
    return t;
  }
  self[n] = '\0';
  const std::string logPath = dir + "/strace.log", outPath = dir + "/output.txt";
  std::vector<std::string> args{"/usr/bin/strace", "-f", "-qq", "-yy", "-s", "512", "-o", logPath,
                                "-e",
                                "trace=openat,write,writev,pwrite64,sendmsg,sendto,fsync,fdatasync,rename,"
                                "renameat,renameat2,shutdown,close",
                                self, "--gtest_filter=" + filter, "--gtest_color=no"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment as it is, and the traced run's folder.
  std::vector<std::string> envStore{std::string(kTracedVar) + "=" + dir};
  for (char** e = environ; *e != nullptr; e++) {
    if (!std::string_view(*e).starts_with(std::string(kTracedVar) + "=")) envStore.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  t.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  t.output = ReadFile(outPath).value_or("");
  t.log = ReadFile(logPath).value_or("");
  if (t.status != 0 && t.output.find("ptrace") != std::string::npos && t.log.empty()) {
    t.skipped = "strace cannot trace here: " + t.output;
  }
  t.calls = ParseTrace(t.log);
  return t;
}

}  // namespace base::testing
