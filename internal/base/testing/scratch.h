// Test helpers every module uses: a directory of the test's own, and the
// log lines written while a test runs.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"

namespace base::testing {

// Waits until pred() holds, checking every few milliseconds.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A temporary directory, removed with its content at destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rvz-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSink([this](const std::string& l) {
      std::lock_guard lk(mu_);
      lines_.push_back(l);
    });
  }
  ~LogCapture() { base::SetLogSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines that contain `part`.
  std::vector<std::string> With(const std::string& part) {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  int Count(const std::string& part) { return static_cast<int>(With(part).size()); }
  // Everything, for failure messages.
  std::string All() {
    std::string out;
    for (auto& l : Lines()) out += l;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace base::testing
