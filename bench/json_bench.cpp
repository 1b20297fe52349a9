// Decoding what a peer sends: a share host's information reply of 4 MiB
// whose object holds about 200 000 keys (unknown ones, which a reader
// skips). Prints the time of the system's decoder against the goal of
// 0.5 s, and for comparison the library's own ordered parse of the same
// kind of text at a quarter of the size. On a shared machine the wall time
// says more about the other processes than about the decoder: the thread's
// CPU time is printed beside it and is what the goal is judged by.
#include <cstdlib>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/rprint/proto.h"

namespace {

// {"name":"BIG","version":"1.0.0","k0000000":0,...} of about `bytes` bytes.
std::string bigObject(size_t bytes) {
  std::string s = R"({"name":"BIG","version":"1.0.0")";
  for (int i = 0; s.size() + 20 < bytes; ++i) s += fmt::format(",\"k{:07}\":{}", i, i % 10);
  s += "}";
  return s;
}

double threadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct took {
  double wall, cpu;
};

template <class F>
took measure(F f) {
  auto t0 = std::chrono::steady_clock::now();
  double c0 = threadCPU();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), threadCPU() - c0};
}

}  // namespace

int main() {
  constexpr double kGoal = 0.5;
  const std::string full = bigObject(4 << 20);
  const std::string quarter = bigObject(1 << 20);
  bool ok = true;
  double best = 1e9;
  for (int run = 1; run <= 3; ++run) {
    bool decoded = false;
    took t = measure([&] {
      auto info = rprint::Decode<rprint::HostInfo>(full);
      decoded = info && info->Name == "BIG";
    });
    best = std::min(best, t.cpu);
    ok = ok && decoded;
    std::printf("json_bench: run %d: %zu bytes decoded as a host's information in %.3f s CPU (%.3f s wall)%s\n",
                run, full.size(), t.cpu, t.wall, decoded ? "" : " (DECODE FAILED)");
  }
  std::printf("json_bench: best %.3f s CPU against the goal of %.1f s: %s\n", best, kGoal,
              best < kGoal ? "met" : "NOT met");
  // The library's ordered parse searches the keys of an object for each
  // insertion: time grows with the square of the keys.
  took ordered = measure([&] {
    auto parsed = nlohmann::ordered_json::parse(quarter);
    if (!parsed.is_object()) std::abort();
  });
  took system = measure([&] { (void)base::json::Parse(quarter); });
  std::printf("json_bench: comparison at %zu bytes: the library's ordered parse %.3f s CPU, this decoder %.3f s CPU\n",
              quarter.size(), ordered.cpu, system.cpu);
  return ok && best < kGoal ? 0 : 1;
}
