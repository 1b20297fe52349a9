#include "internal/base/timefmt.h"

#include <ctime>

namespace base {

std::string FormatLocal(std::chrono::system_clock::time_point t, const char* f) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, f, &tm);
  return std::string(buf, n);
}

}  // namespace base
