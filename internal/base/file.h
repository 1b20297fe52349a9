// Small file helpers with error values.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

// A file descriptor that is closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Creates `dir` and its missing parents with `mode`; each directory it
// creates is on the disk when it returns (its parent synced, durable.h).
Result<void> MkdirAll(const std::string& dir, mode_t mode = 0755);
// The directory part of a path ("." when there is none).
std::string DirName(const std::string& path);
// The last element of a path.
std::string BaseName(const std::string& path);
// Reads a whole file. A missing file gives an error whose code is ENOENT.
Result<std::string> ReadFile(const std::string& path);
// Writes all of `data` to fd.
Result<void> WriteAll(int fd, std::string_view data, const std::string& pathForErrors);
// Writes `data` to path + ".tmp" (created with `mode`, or truncated), puts
// it on disk (SyncFile), then renames it over `path` and syncs the
// directory (SyncDir): when it returns, a crash or a power cut leaves the
// new file. The rename happens only once every write, the sync and the
// close succeeded: on an error before it the old file stays as it was and
// the temporary file is removed. An error of the directory's sync comes
// after the rename: `path` has the new data, which may not yet be on the
// disk.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Modification time with full precision; an error when the file can't be examined.
Result<std::chrono::system_clock::time_point> ModTime(const std::string& path);

}  // namespace base
