#include "internal/base/platform.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include <cstdlib>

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

void CloseFrom(int lowest) {
#if defined(__linux__)
  ::closefrom(lowest);
#else
  int max = static_cast<int>(::getdtablesize());
  for (int fd = lowest; fd < max; ++fd) ::close(fd);
#endif
}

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
  if (sa->sa_family != family) return {};
  std::copy(raw + offset, raw + offset + size, out.begin());
#endif
  return out;
}

}  // namespace base::platform
