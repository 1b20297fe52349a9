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
  // Waits until `pred` holds for the standard error text, or the limit passes.
  bool WaitForStderr(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit);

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
