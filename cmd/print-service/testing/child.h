// A program started by a test: its output collected, its end awaited with a
// bound, and killed when the test ends early.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// How long a test waits for a program it started to come up, or to act on
// what the test did (a setting applied, a port opened, a line logged). Each
// such wait ends as soon as what it waits for is there, and at once when
// the program has ended; the bound only stops a program that hangs before
// the test's own timeout does. A machine that compiles beside the suite
// stretches a start that takes a second on a quiet one to tens of seconds
// (the service's first list of printers alone may wait 25 s for CUPS).
inline constexpr std::chrono::seconds kStartLimit{240};

struct ChildOptions {
  // Each member has an initializer, so that a designated initializer may
  // name only some of them.
  std::vector<std::string> env{};  // "NAME=value" added to (or replacing in) the environment
  std::optional<uid_t> uid{};      // run as this user (and its group) when set
  std::string stdinText{};         // written to standard input, then closed
};

class Child {
 public:
  Child(const std::vector<std::string>& argv, ChildOptions opts = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the end; nullopt when it did not end in time. The value is the
  // exit status, or 128 + the signal number.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  std::string Stdout();
  std::string Stderr();
  // Waits until `ready` holds; false when the limit passes, and at once when
  // the child has ended without it (after one last look).
  bool WaitReady(const std::function<bool()>& ready, std::chrono::milliseconds limit = kStartLimit);
  // WaitReady for the standard error text.
  bool WaitForStderr(const std::function<bool(const std::string&)>& pred,
                     std::chrono::milliseconds limit = kStartLimit);

 private:
  void readLoop(int fd, std::string* into);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

// The path of the built program.
std::string ServiceBinary();

}  // namespace testing_support
