/*
 * Wraps POSIX file calls so that failures come back as Error values naming the call and the path.
 * Descriptors opened here sit in an Fd, which closes them on early returns. MkdirAll and
 * WriteFileAtomic end by syncing the parent directory through SyncDir, so their success also
 * covers the new directory entry.
 */
#include "internal/base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/durable.h"
#include "internal/base/platform.h"

namespace base {

void Fd::reset(int fd) {
  // The result of close is dropped here, which is why WriteFileAtomic closes its file itself.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string DirName(const std::string& path) {
  auto p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

std::string BaseName(const std::string& path) {
  // "a/b/" gives "b"; "/" alone keeps its slash in the loop and gives an empty string.
  std::string s = path;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto p = s.find_last_of('/');
  return p == std::string::npos ? s : s.substr(p + 1);
}

Result<void> MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::Sys("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirName(dir);
  // Parents come first; the recursion ends at an existing directory, "." or "/".
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made the directory since the stat. A trailing slash also leads
    // here: for "a/b/" the parent is "a/b", so the recursion has already created it.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::Sys("mkdir", dir, e));
  }
  // The new directory is found after a crash once its parent is synced.
  return SyncDir(parent);
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::Sys("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("write", path, errno));
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Fail(Error::Sys("open", tmp, errno));
  // Any failure before the rename leaves the old file as it was.
  auto fail = [&tmp](Error e) {
    ::unlink(tmp.c_str());
    // The caller built `e` before unlink ran, so unlink can't change the errno it reports.
    return Fail(std::move(e));
  };
  if (auto r = WriteAll(fd.get(), data, tmp); !r) return fail(r.error());
  if (auto r = SyncFile(fd.get(), tmp); !r) return fail(r.error());
  // release() comes first so that the destructor doesn't close the same number again, by then
  // perhaps another file's.
  if (::close(fd.release()) != 0) return fail(Error::Sys("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Error::Sys("rename", tmp + " " + path, errno));
  // The new name is on the disk once the directory is.
  return SyncDir(DirName(path));
}

Result<std::chrono::system_clock::time_point> ModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::Sys("stat", path, errno));
  return platform::ModTime(st);
}

}  // namespace base
