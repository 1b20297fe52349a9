// The share host's time limits and sizes.
#pragma once

#include <chrono>
#include <cstdint>

namespace sharehost {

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
// A TLS connection's handshake (its first byte arrived: the header
// deadline covers the wait for it).
inline constexpr std::chrono::seconds kHostHandshakeTimeout{10};
// A request body must arrive at this many bytes a second on average, counted
// over the time spent waiting for it, once the grace below has passed: a
// sender that trickles can't hold a connection and a spool file for ever.
// Even a poor link across the internet carries a hundred times that.
inline constexpr uint32_t kHostMinBodyRate = 1024;
inline constexpr std::chrono::seconds kHostBodyGrace{20};
// Connections held at once from one peer, and in all. One more is closed
// as soon as it is accepted. The total is lowered at start to what the
// process's limit of open files allows (see hostConnectionBudget), and one
// peer's cap with it: a peer never holds more than a quarter of the total
// (hostPeerCap), so that one peer can't shut the others out. A peer is an
// IPv4 address, or an IPv6 address's /64 (one network's hosts, and one
// host's many temporary addresses, are one peer).
inline constexpr int kHostMaxConnsPerPeer = 32;
inline constexpr int kHostMaxConns = 512;
inline constexpr int kHostPeerShare = 4;
// Connections of peers the guard refuses, at once, beside the total: each
// gets its 403 (after its request's header, or the header's deadline) and
// ends; one more is closed at once. They take no place of the peers that
// may connect.
inline constexpr int kHostMaxRefusedConns = 16;
// Open files kept out of the connections' budget: this computer's
// forwarders and page, the print system's sockets and tools, the spool and
// state files, the log.
inline constexpr int kHostFileReserve = 256;
// Jobs received or printed at once; one more is refused with 503 (the
// sender holds it and tries again).
inline constexpr int kHostMaxJobs = 16;
// The bytes of all jobs in the spool at once, and the free space the spool's
// file system keeps beyond them; a job that would go past either is refused
// with 503.
inline constexpr uint64_t kHostMaxSpoolBytes = uint64_t{8} << 30;
inline constexpr uint64_t kHostSpoolReserve = uint64_t{512} << 20;
// Threads of the share host's own pool for blocking work: one per job that
// may print at once, and a few for the information requests beside them.
inline constexpr int kHostPoolThreads = kHostMaxJobs + 4;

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
  std::chrono::milliseconds HandshakeTimeout = kHostHandshakeTimeout;
  uint32_t MinBodyRate = kHostMinBodyRate;  // bytes a second; 0: no minimum
  std::chrono::milliseconds BodyGrace = kHostBodyGrace;
  int MaxConnsPerPeer = kHostMaxConnsPerPeer;  // 0: no cap of its own (a relay in front: one address)
  int MaxConns = kHostMaxConns;
  int MaxRefusedConns = kHostMaxRefusedConns;
  int MaxJobs = kHostMaxJobs;
  uint64_t MaxSpoolBytes = kHostMaxSpoolBytes;
  uint64_t SpoolReserve = kHostSpoolReserve;
};

// The most connections a process allowed `openFiles` open files may hold
// for peers: half of what is left after kHostFileReserve (a connection may
// hold a spool file and the print system's pipes beside its socket), at
// least 16, and never more than `cap`.
int hostConnectionBudget(uint64_t openFiles, int cap);

// The most connections one peer may hold when `total` are allowed in all:
// `cap`, and never more than total / kHostPeerShare (at least 1); a cap of
// 0 or less is none (the total).
int hostPeerCap(int total, int cap);

}  // namespace sharehost
