#include "internal/base/platform.h"

#include <unistd.h>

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

}  // namespace base::platform
