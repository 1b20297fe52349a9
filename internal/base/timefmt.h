// Local-time formats used across the system.
#pragma once

#include <chrono>
#include <string>

namespace base {

inline constexpr const char* kLogTimeFormat = "%Y/%m/%d %H:%M:%S";  // log line prefix
inline constexpr const char* kJobTimeFormat = "%Y-%m-%d %H:%M:%S";  // job history "time"
inline constexpr const char* kAddedAtFormat = "%Y-%m-%d %H:%M";     // remote "addedAt"

// strftime of the local time of `t`.
std::string FormatLocal(std::chrono::system_clock::time_point t, const char* strftimeFormat);
inline std::string NowLocal(const char* strftimeFormat) {
  return FormatLocal(std::chrono::system_clock::now(), strftimeFormat);
}

}  // namespace base
