// Decoding what a peer sends: a share host's information reply of 4 MiB
// whose object holds about 200 000 keys (unknown ones, which a reader
// skips). Prints the time of the system's decoder against the goal of
// 0.5 s, and for comparison the library's own ordered parse of the same
// text at a quarter and at full size.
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

template <class F>
double seconds(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
    double t = seconds([&] {
      auto info = rprint::Decode<rprint::HostInfo>(full);
      decoded = info && info->Name == "BIG";
    });
    best = std::min(best, t);
    ok = ok && decoded;
    std::printf("json_bench: run %d: %zu bytes decoded as a host's information in %.3f s%s\n", run,
                full.size(), t, decoded ? "" : " (DECODE FAILED)");
  }
  std::printf("json_bench: best %.3f s against the goal of %.1f s: %s\n", best, kGoal,
              best < kGoal ? "met" : "NOT met");
  // The library's ordered parse searches the keys of an object for each
  // insertion: time grows with the square of the keys.
  double orderedQuarter = seconds([&] { (void)nlohmann::ordered_json::parse(quarter); });
  std::printf("json_bench: comparison: the library's ordered parse of %zu bytes: %.3f s", quarter.size(),
              orderedQuarter);
  double systemQuarter = seconds([&] { (void)base::json::Parse(quarter); });
  std::printf(" (this decoder: %.3f s)\n", systemQuarter);
  return ok && best < kGoal ? 0 : 1;
}
