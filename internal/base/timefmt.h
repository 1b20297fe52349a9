// Time formats used across the system: local time as text, and times in
// the service's own files as milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>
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

// `t` as whole milliseconds since the Unix epoch (a held job's "since", a
// delivery token's "at").
std::int64_t UnixMillis(std::chrono::system_clock::time_point t);
// The time that UnixMillis gave `ms` for.
std::chrono::system_clock::time_point FromUnixMillis(std::int64_t ms);

}  // namespace base
