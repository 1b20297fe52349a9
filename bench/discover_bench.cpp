// A scan of two /24 networks where nothing answers, inside a network
// namespace made for the run (root needed). Prints the wall time against the
// bound that the probe window and the connect limit set (ceil(targets / 128)
// waves of 800 ms: 4 waves, 3.2 s), with the process's thread count and
// memory.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "internal/rprint/config.h"
#include "internal/rprint/discover.h"
#include "internal/winsys/testing/netns.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A field of /proc/self/status ("Threads", "VmRSS", "VmHWM") as a number.
long procStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Samples the thread count while the scan runs.
asio::awaitable<void> sampleThreads(long* maxThreads, const bool* done) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!*done) {
    *maxThreads = std::max(*maxThreads, procStatus("Threads"));
    t.expires_after(50ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

std::string runScans() {
  std::string out;
  auto targets = rprint::scanTargets();
  size_t waves = (targets.size() + rprint::kScanWindow - 1) / rprint::kScanWindow;
  double bound = static_cast<double>(waves) * std::chrono::duration<double>(rprint::kProbeConnectLimit).count();
  out += fmt::format("targets: {} ({} … {}), {} waves of {} probes at {} ms: bound {:.2f} s\n", targets.size(),
                     targets.empty() ? "" : targets.front(), targets.empty() ? "" : targets.back(), waves,
                     rprint::kScanWindow, rprint::kProbeConnectLimit.count(), bound);
  long rssBefore = procStatus("VmRSS");
  for (int run = 1; run <= 3; ++run) {
    asio::io_context ioc;  // one thread runs the whole scan
    long maxThreads = procStatus("Threads");
    bool done = false;
    auto start = std::chrono::steady_clock::now();
    std::vector<rprint::FoundHost> found;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          found = co_await rprint::Scan(rprint::kDefaultSharePort, "", {});
          done = true;
        },
        asio::detached);
    asio::co_spawn(ioc, sampleThreads(&maxThreads, &done), asio::detached);
    ioc.run();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out += fmt::format(
        "run {}: {:.3f} s wall, {:+.1f}% against the {:.2f} s bound ({}), hosts found {}, threads {}, "
        "RSS {} kB (peak {} kB, {} kB before the scans)\n",
        run, took, (took / bound - 1) * 100, bound, took <= bound * 1.1 ? "within 10%" : "NOT within 10%", found.size(),
        maxThreads, procStatus("VmRSS"), procStatus("VmHWM"), rssBefore);
  }
  return out;
}

}  // namespace

int main() {
  std::string why;
  auto ns = nstest::Netns::Make("bench", &why);
  if (!ns) {
    std::printf("discover_bench: skipped: %s\n", why.c_str());
    return 1;
  }
  // Two /24 networks (a ZeroTier one and a LAN one) whose other ends are up
  // but hold no address, so no probe gets an answer, not even a refusal.
  std::string err = ns->IpAll({
      {"link", "add", "zt0", "type", "veth", "peer", "name", "ztpeer"},
      {"link", "add", "eth0", "type", "veth", "peer", "name", "ethpeer"},
      {"addr", "add", "10.147.17.5/24", "dev", "zt0"},
      {"addr", "add", "192.168.77.5/24", "dev", "eth0"},
      {"link", "set", "ztpeer", "up"},
      {"link", "set", "ethpeer", "up"},
      {"link", "set", "zt0", "up"},
      {"link", "set", "eth0", "up"},
  });
  if (!err.empty()) {
    std::printf("discover_bench: skipped: %s\n", err.c_str());
    return 1;
  }
  auto r = nstest::InNetns(ns->name(), runScans, std::chrono::seconds(120));
  std::printf("discover_bench: scan of two /24 networks where nothing answers\n%s", r.out.c_str());
  if (!r.ok) {
    std::printf("discover_bench: failed: %s\n", r.error.c_str());
    return 1;
  }
  return 0;
}
