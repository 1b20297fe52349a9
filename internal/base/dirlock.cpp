#include "internal/base/dirlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace base {

Result<Fd> LockDir(const std::string& dir) {
  const std::string path = dir + "/" + kDirLockName;
  // Close-on-exec: the tools the service starts must not carry the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Sys("open", path, errno));
  Fd f(fd);
  while (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Fail("数据目录 " + dir + " 已被另一个服务使用");
    return Fail(Error::Sys("flock", path, errno));
  }
  return f;
}

}  // namespace base
