/*
 * Gives callers one set of functions whose bodies the preprocessor picks for macOS or for other
 * systems. Some answer questions about paths, limits, free space and names, some make or use
 * sockets, and some only build an argument list that the caller has to run. Missing answers come
 * back as an empty string or list, nullopt or -1. Dialog text is quoted into a script on macOS,
 * while elsewhere the tool is first looked up in PATH. No state is kept between calls.
 */
#include "internal/base/platform.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/sysctl.h>
#include <sys/syslimits.h>
#else
#include <sys/statvfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace base::platform {

#if defined(__APPLE__)
const char* const kDefaultDataDir = "/Library/Application Support/RovoVoriroZivar";
const char* const kCupsSocket = "/private/var/run/cupsd";
#else
const char* const kDefaultDataDir = "/var/lib/rovovorirozivar";
const char* const kCupsSocket = "/run/cups/cups.sock";
#endif

std::string DataDir() {
  const char* env = std::getenv("RVZ_DATA_DIR");
  if (env != nullptr && *env != '\0') return env;
  return kDefaultDataDir;
}

std::string DataPath(const std::string& name) {
  std::string dir = DataDir();
  // The slash is added only when missing: "/srv/x" and "/srv/x/" both give "/srv/x/name".
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + name;
}

std::vector<std::string> ComputerNameCommand() {
#if defined(__APPLE__)
  return {"/usr/sbin/scutil", "--get", "ComputerName"};
#else
  // Linux has no single tool for the "pretty" name; the host name serves.
  return {};
#endif
}

std::uint64_t OpenFilesCeiling(std::uint64_t hard) {
#if defined(__APPLE__)
  // OPEN_MAX stays the bound when the sysctl fails or gives nothing positive, so an unlimited
  // `hard` still comes out finite.
  std::uint64_t most = OPEN_MAX;
  int perProc = 0;
  size_t size = sizeof perProc;
  if (::sysctlbyname("kern.maxfilesperproc", &perProc, &size, nullptr, 0) == 0 && perProc > 0) {
    most = std::min<std::uint64_t>(most, static_cast<std::uint64_t>(perProc));
  }
  return std::min<std::uint64_t>(hard, most);
#else
  if (hard != static_cast<std::uint64_t>(RLIM_INFINITY)) return hard;
  // Stays 0 when the file can't be opened or read, which selects the fallback of 1,048,576.
  std::uint64_t nrOpen = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> nrOpen;
  return nrOpen > 0 ? nrOpen : 1024 * 1024;
#endif
}

void CloseFrom(int lowest) {
#if defined(__linux__)
  ::closefrom(lowest);
#else
  // The bound follows the current soft limit. Numbers in the range that aren't open just make
  // close fail, which is ignored.
  int max = static_cast<int>(::getdtablesize());
  for (int fd = lowest; fd < max; ++fd) ::close(fd);
#endif
}

std::string HostName() {
#if defined(__APPLE__)
  char host[MAXHOSTNAMELEN + 1] = {};
#else
  char host[HOST_NAME_MAX + 1] = {};
#endif
  // One byte less than the array is offered, so the last zero stays and even a cut-off name is
  // terminated.
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
#if defined(__APPLE__)
  const auto& ts = st.st_mtimespec;
#else
  const auto& ts = st.st_mtim;
#endif
  // The cast is needed because system_clock may tick more coarsely than nanoseconds (microseconds
  // in libc++); the finer digits are then dropped.
  auto d = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

#if defined(__APPLE__)
namespace {
// Widened to 64 bits before multiplying, so the product can't overflow a narrower type. f_bavail
// leaves out the blocks reserved for root.
std::uint64_t freeOf(const struct statfs& fs) { return std::uint64_t{fs.f_bavail} * fs.f_bsize; }
}  // namespace

std::optional<std::uint64_t> FreeBytes(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return std::nullopt;
  return freeOf(fs);
}

std::optional<std::uint64_t> FreeBytes(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return std::nullopt;
  return freeOf(fs);
}
#else
namespace {
// statvfs counts blocks in units of f_frsize; f_bsize is the preferred transfer size and may
// differ.
std::uint64_t freeOf(const struct statvfs& fs) { return std::uint64_t{fs.f_bavail} * fs.f_frsize; }
}  // namespace

std::optional<std::uint64_t> FreeBytes(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  return freeOf(fs);
}

std::optional<std::uint64_t> FreeBytes(int fd) {
  struct statvfs fs {};
  if (::fstatvfs(fd, &fs) != 0) return std::nullopt;
  return freeOf(fs);
}
#endif

#if defined(__APPLE__)
namespace {
// Close-on-exec and SO_NOSIGPIPE on a new descriptor; closes it and gives
// -1 (errno kept) when either fails.
int prepared(int fd) {
  if (fd < 0) return -1;
  int one = 1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    // close may overwrite errno, and the caller needs the reason of the first failure.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}
}  // namespace

int OpenSocket(int domain, int type) { return prepared(::socket(domain, type, 0)); }

int AcceptSocket(int listener) { return prepared(::accept(listener, nullptr, nullptr)); }

ssize_t SendSome(int fd, const void* data, std::size_t size) { return ::send(fd, data, size, 0); }
#else
int OpenSocket(int domain, int type) { return ::socket(domain, type | SOCK_CLOEXEC, 0); }

int AcceptSocket(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

ssize_t SendSome(int fd, const void* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }
#endif

std::vector<std::uint8_t> SockaddrIP(const struct sockaddr* sa, int family) {
  if (sa == nullptr) return {};
  std::size_t offset = 0, size = 0;
  if (family == AF_INET) {
    offset = offsetof(sockaddr_in, sin_addr);
    size = 4;
  } else if (family == AF_INET6) {
    offset = offsetof(sockaddr_in6, sin6_addr);
    size = 16;
  } else {
    return {};
  }
  std::vector<std::uint8_t> out(size, 0);
  const auto* raw = reinterpret_cast<const std::uint8_t*>(sa);
#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
  // The kernel trims trailing zero bytes of a mask: copy what sa_len holds.
  std::size_t have = sa->sa_len > offset ? std::min<std::size_t>(sa->sa_len - offset, size) : 0;
  std::copy(raw + offset, raw + offset + have, out.begin());
#else
  // The offset fits only the family it was chosen for, so another one gives an empty result here.
  if (sa->sa_family != family) return {};
  std::copy(raw + offset, raw + offset + size, out.begin());
#endif
  return out;
}


// Escapes in a single pass, so a backslash added for a quote isn't itself doubled. Bytes of UTF-8
// sequences match no case and pass unchanged.
std::string AppleScriptString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string AppleScriptDialog(const std::string& title, const std::string& message, const std::string& button) {
  // All three texts are quoted, so a double quote in a message can't end its literal and turn the
  // rest into script.
  return "display dialog " + AppleScriptString(message) + " with title " + AppleScriptString(title) +
         " buttons {" + AppleScriptString(button) + "} default button 1 with icon caution";
}

std::string LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.empty() || name.find('/') != std::string::npos) return {};
  std::string_view all = path;
  size_t start = 0;
  // `<=` lets a trailing colon count as one more, empty entry: with "/bin:" the second round
  // starts at 5, the size, and looks in ".". An empty PATH likewise gives one round.
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view dir = all.substr(start, end - start);
    std::string full(dir.empty() ? std::string_view(".") : dir);
    full.append("/").append(name);
    struct stat st;
    // Directories usually have execute permission too, hence the test for a regular file. stat
    // follows symbolic links, so a link to a program counts.
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return {};
}

std::vector<std::string> OpenURLCommand(const std::string& url) {
#if defined(__APPLE__)
  return {"/usr/bin/open", url};
#else
  std::string tool = LookPath("xdg-open");
  if (tool.empty()) return {};
  return {tool, url};
#endif
}

std::vector<std::string> DialogCommand(const std::string& title, const std::string& message,
                                       const std::string& button) {
#if defined(__APPLE__)
  return {"/usr/bin/osascript", "-e", AppleScriptDialog(title, message, button)};
#else
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  // zenity needs a display, so without an X11 or Wayland session the tool isn't even looked up; a
  // variable set to nothing counts as unset.
  bool desktop = (x != nullptr && *x != '\0') || (wl != nullptr && *wl != '\0');
  std::string tool = desktop ? LookPath("zenity") : std::string();
  if (tool.empty()) return {};
  // Joined to its option with "=", a text that begins with a dash isn't taken for an option.
  return {tool, "--warning", "--title=" + title, "--text=" + message, "--ok-label=" + button};
#endif
}

}  // namespace base::platform
