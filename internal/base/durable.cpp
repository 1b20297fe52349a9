#include "internal/base/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"

namespace base {

namespace {

// fsync, again when a signal cut it short. The error number, or 0.
int plainSync(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// The error number of the strongest sync the file system takes, or 0.
int syncFd(int fd) {
#ifdef __APPLE__
  // The drive writes its cache out before this returns. A file system
  // that does not take it gets the plain sync, which then gives the
  // answer (an I/O error shows there again).
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return plainSync(fd);
}

}  // namespace

Result<void> SyncFile(int fd, const std::string& path) {
  if (int e = syncFd(fd); e != 0) return Fail(Error::Sys("fsync", path, e));
  return Ok();
}

Result<void> SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(Error::Sys("open", dir, errno));
  int e = syncFd(fd.get());
  if (e != 0 && e != EINVAL) return Fail(Error::Sys("fsync", dir, e));
  return Ok();
}

}  // namespace base
