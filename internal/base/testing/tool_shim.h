// A script bind-mounted over a system tool for a test's time. Only inside a
// mount namespace of the test's own (scripts/sandbox.sh): the machine's
// tools stay as they are.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "internal/base/file.h"

namespace base::testing {

class ToolShim {
 public:
  // Writes `script` to `dir` and mounts it over `tool`.
  ToolShim(const std::string& tool, const std::string& script, const std::string& dir) : tool_(tool) {
    std::string path = dir + "/" + base::BaseName(tool) + "-shim";
    std::ofstream(path) << script;
    ::chmod(path.c_str(), 0755);
    mounted_ = ::mount(path.c_str(), tool.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~ToolShim() { Remove(); }
  ToolShim(const ToolShim&) = delete;
  ToolShim& operator=(const ToolShim&) = delete;

  // The real tool again.
  void Remove() {
    if (mounted_) ::umount2(tool_.c_str(), MNT_DETACH);
    mounted_ = false;
  }
  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string tool_, error_;
  bool mounted_ = false;
};

}  // namespace base::testing
