// The share host's time limits and sizes.
#pragma once

#include <chrono>
#include <cstdint>

namespace rprint {

// Time limits and sizes of the share host.
// Reading a request's headers.
inline constexpr std::chrono::seconds kHostHeaderTimeout{15};
// An idle connection between two requests.
inline constexpr std::chrono::seconds kHostIdleTimeout{60};
// The longest pause between two reads of a request body, or two writes of a
// reply. A job crawling over a slow link keeps going as long as some bytes
// arrive within this time; a sender that has gone silent is given up, so a
// stalled upload can't hold its spool file and connection forever.
inline constexpr std::chrono::seconds kHostStallTimeout{120};
// Requests that take longer are logged (print and driver requests excepted).
inline constexpr std::chrono::seconds kHostSlowRequest{3};
// How long Stop waits for cancelled connections to end before it closes
// their sockets by force.
inline constexpr std::chrono::seconds kHostStopWait{30};
// After a refusal sent before the request body was read, how long the
// connection keeps reading (and dropping) the rest before it closes, so the
// sender can read the reply instead of getting a reset.
inline constexpr std::chrono::seconds kHostLinger{1};
// The most decompressed data accepted for one job: 4 GiB.
inline constexpr uint64_t kMaxJobBytes = uint64_t{4} << 30;
// The largest request header block.
inline constexpr uint32_t kHostMaxHeaderBytes = 64 * 1024;

// The limits above as values; the program always uses the defaults, tests
// pass smaller ones.
struct HostLimits {
  std::chrono::milliseconds HeaderTimeout = kHostHeaderTimeout;
  std::chrono::milliseconds IdleTimeout = kHostIdleTimeout;
  std::chrono::milliseconds StallTimeout = kHostStallTimeout;
  std::chrono::milliseconds SlowRequest = kHostSlowRequest;
  std::chrono::milliseconds StopWait = kHostStopWait;
  std::chrono::milliseconds Linger = kHostLinger;
  uint64_t MaxJobBytes = kMaxJobBytes;
};

}  // namespace rprint
