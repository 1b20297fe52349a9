/*
 * Converts system clock times to local text and to or from epoch milliseconds, dropping any finer
 * fraction.
 */
#include "internal/base/timefmt.h"

#include <ctime>

namespace base {

std::string FormatLocal(std::chrono::system_clock::time_point t, const char* f) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  // strftime returns 0 when the text and its terminator don't fit in 64 bytes; the result is then
  // empty.
  size_t n = std::strftime(buf, sizeof buf, f, &tm);
  return std::string(buf, n);
}

std::int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point FromUnixMillis(std::int64_t ms) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace base
