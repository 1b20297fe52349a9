// A scan of two /24 networks where nothing answers, inside a network
// namespace made for the run (root needed). Prints the wall time against the
// bound that the probe window and the connect limit set (ceil(targets / 128)
// waves of 800 ms: 4 waves, 3.2 s), with the process's thread count and
// memory. Then the same scan with one device among the hosts that answers
// the information request with a 4 MiB object of some 200 000 keys: the
// scan must stay within the same bound.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "internal/base/task.h"
#include "internal/rprint/config.h"
#include "internal/remote/discover.h"
#include "internal/remote/discover_steps.h"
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
  auto targets = remote::scanTargets();
  size_t waves = (targets.size() + remote::kScanWindow - 1) / remote::kScanWindow;
  double bound = static_cast<double>(waves) * std::chrono::duration<double>(remote::kProbeConnectLimit).count();
  out += fmt::format("targets: {} ({} … {}), {} waves of {} probes at {} ms: bound {:.2f} s\n", targets.size(),
                     targets.empty() ? "" : targets.front(), targets.empty() ? "" : targets.back(), waves,
                     remote::kScanWindow, remote::kProbeConnectLimit.count(), bound);
  long rssBefore = procStatus("VmRSS");
  for (int run = 1; run <= 3; ++run) {
    asio::io_context ioc;  // one thread runs the whole scan
    long maxThreads = procStatus("Threads");
    bool done = false;
    auto start = std::chrono::steady_clock::now();
    std::vector<remote::FoundHost> found;
    auto scan = [&]() -> asio::awaitable<void> {
      found = co_await remote::Scan(rprint::kDefaultSharePort, "", {});
      done = true;
    };
    base::Spawn(ioc.get_executor(), scan(), base::TaskEnd("扫描出错"));
    base::Spawn(ioc.get_executor(), sampleThreads(&maxThreads, &done), base::TaskEnd("线程计数出错"));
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

// A device on the share port of 127.0.0.1 that answers every request with
// `reply`; it runs until the process ends.
void serveBigReply(const std::string& reply) {
  auto ioc = std::make_shared<asio::io_context>();
  auto acc = std::make_shared<asio::ip::tcp::acceptor>(
      *ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), rprint::kDefaultSharePort));
  std::thread([ioc, acc, reply] {
    for (;;) {
      asio::ip::tcp::socket s(*ioc);
      boost::system::error_code ec;
      acc->accept(s, ec);
      if (ec) return;
      std::string req;
      asio::read_until(s, asio::dynamic_buffer(req), "\r\n\r\n", ec);
      if (ec) continue;  // the scan's connect probe closes at once
      asio::write(s, asio::buffer(reply), ec);
    }
  }).detach();
}

std::string runScanWithBigReply() {
  std::string body = R"({"name":"BIG","version":"1.0.0")";
  for (int i = 0; body.size() + 20 < (4u << 20); ++i) body += fmt::format(",\"k{:07}\":{}", i, i % 10);
  body += "}\n";
  serveBigReply(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                            "Connection: close\r\n\r\n{}",
                            body.size(), body));
  auto targets = remote::scanTargets();
  size_t waves = (targets.size() + 1 + remote::kScanWindow - 1) / remote::kScanWindow;
  double bound = static_cast<double>(waves) * std::chrono::duration<double>(remote::kProbeConnectLimit).count();
  std::string out;
  for (int run = 1; run <= 3; ++run) {
    asio::io_context ioc;
    auto start = std::chrono::steady_clock::now();
    std::vector<remote::FoundHost> found;
    auto scan = [&]() -> asio::awaitable<void> {
      std::string key;
      std::vector<std::string> extra{"127.0.0.1"};
      found = co_await remote::Scan(rprint::kDefaultSharePort, key, extra);
    };
    base::Spawn(ioc.get_executor(), scan(), base::TaskEnd("扫描出错"));
    ioc.run();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out += fmt::format("with a {} kB reply: run {}: {:.3f} s wall against the {:.2f} s bound ({}), hosts found {}\n",
                       body.size() / 1024, run, took, bound, took <= bound * 1.1 ? "within 10%" : "NOT within 10%",
                       found.size());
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
      {"link", "set", "lo", "up"},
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
  auto big = nstest::InNetns(ns->name(), runScanWithBigReply, std::chrono::seconds(120));
  std::printf("discover_bench: the same scan with a device that sends a 4 MiB object\n%s", big.out.c_str());
  if (!big.ok) {
    std::printf("discover_bench: failed: %s\n", big.error.c_str());
    return 1;
  }
  return 0;
}
