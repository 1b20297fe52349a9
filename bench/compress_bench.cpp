// Compression alone, on the same file in one run: the forwarder's parallel
// compressor against one zlib stream at level 6 (GzipEncoder) and against
// "pigz -6 -p N" with the same number of threads; the compressed size
// against "gzip -6". Then the share host's decoder (one streaming
// GzipDecoder) on the parallel output, to show whether decompression can
// hold up a transfer.
// Goals: parallel at least 1.8x one stream on 2 cores, within 10 % of pigz
// with the same threads, size within 1 % of gzip -6.
// Each figure is the best of several runs, with the range beside it.
//   build/bench/compress_bench [MiB]
#include <sys/resource.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/base/task.h"
#include "internal/base/testing/scratch.h"
#include "internal/codec/gzip.h"
#include "internal/codec/pgzip.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using codec::GzipDecoder;
using codec::GzipEncoder;
using codec::GzipPool;
using codec::ParallelGzipEncoder;

namespace {

constexpr int kRuns = 3;
constexpr size_t kPiece = 64 * 1024;  // what the forwarder hands over at a time

// Text operators with images of random bytes, about a third of each.
std::string pdfLike(size_t size) {
  std::mt19937_64 rng(42);
  std::string s = "%PDF-1.7\n";
  int obj = 1;
  while (s.size() < size) {
    if (obj % 3 == 0) {
      s += "<< /Type /XObject /Subtype /Image /Length 131072 >>\nstream\n";
      for (int i = 0; i < 131072; i += 8) {
        uint64_t v = rng();
        s.append(reinterpret_cast<const char*>(&v), 8);
      }
    } else {
      s += "<< /Length 65536 >>\nstream\nBT\n";
      for (int i = 0; i < 1000; i++) {
        char line[128];
        std::snprintf(line, sizeof line, "/F1 11 Tf 72 %d Td (Line %d of the quarterly report, page %d) Tj\n",
                      700 - i % 600, static_cast<int>(rng() % 1000), obj);
        s += line;
      }
    }
    s += "\nendstream\nendobj\n";
    obj++;
  }
  s.resize(size);
  return s;
}

std::string random(size_t size) {
  std::mt19937_64 rng(7);
  std::string s(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// CPU seconds (user and system) of this process's threads, or of its
// waited-for children.
double cpuSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

struct range {
  double best = 0, worst = 1e300;
  void add(double mbs) {
    best = std::max(best, mbs);
    worst = std::min(worst, mbs);
  }
};

double mb(size_t n) { return static_cast<double>(n) / 1e6; }

asio::awaitable<void> compressAll(ParallelGzipEncoder* enc, const std::string* data, size_t* outBytes) {
  std::string out;
  for (size_t i = 0; i < data->size(); i += kPiece) {
    std::string_view p = std::string_view(*data).substr(i, kPiece);
    out.clear();
    auto op = enc->Write(p, out);
    if (!co_await std::move(op)) co_return;
    *outBytes += out.size();
  }
  out.clear();
  auto fin = enc->Finish(out);
  if (!co_await std::move(fin)) co_return;
  *outBytes += out.size();
}

size_t parallelOnce(const std::string& data, double& secs) {
  size_t outBytes = 0;
  asio::io_context ioc;
  ParallelGzipEncoder enc;
  auto t0 = Clock::now();
  auto task = compressAll(&enc, &data, &outBytes);
  base::Spawn(ioc.get_executor(), std::move(task), base::TaskEnd("压缩任务出错"));
  ioc.run();
  secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return outBytes;
}

std::string parallelBytes(const std::string& data) {
  // Collects the whole stream once, outside the timed runs.
  struct run {
    static asio::awaitable<void> go(const std::string* data, std::string* out) {
      ParallelGzipEncoder enc;
      for (size_t i = 0; i < data->size(); i += kPiece) {
        std::string_view p = std::string_view(*data).substr(i, kPiece);
        auto op = enc.Write(p, *out);
        if (!co_await std::move(op)) co_return;
      }
      auto fin = enc.Finish(*out);
      co_await std::move(fin);
    }
  };
  std::string out;
  asio::io_context ioc;
  auto task = run::go(&data, &out);
  base::Spawn(ioc.get_executor(), std::move(task), base::TaskEnd("压缩任务出错"));
  ioc.run();
  return out;
}

size_t singleOnce(const std::string& data, double& secs) {
  auto t0 = Clock::now();
  GzipEncoder enc;
  std::string out;
  size_t total = 0;
  for (size_t i = 0; i < data.size(); i += kPiece) {
    out.clear();
    (void)enc.Write(std::string_view(data).substr(i, kPiece), out);
    total += out.size();
  }
  out.clear();
  (void)enc.Finish(out);
  total += out.size();
  secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return total;
}

// Runs a shell command and returns the byte count of its output.
long commandBytes(const std::string& cmd, double& secs) {
  auto t0 = Clock::now();
  FILE* p = ::popen((cmd + " | wc -c").c_str(), "r");
  long n = -1;
  if (p != nullptr) {
    if (std::fscanf(p, "%ld", &n) != 1) n = -1;
    if (::pclose(p) != 0) n = -1;
  }
  secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return n;
}

double decodeOnce(const std::string& gz, size_t want) {
  auto t0 = Clock::now();
  GzipDecoder dec;
  std::string buf(64 * 1024, '\0');
  size_t pos = 0, got = 0;
  for (;;) {
    auto n = dec.Read(buf.data(), buf.size());
    if (!n) return 0;
    got += *n;
    if (*n > 0 || !dec.NeedInput()) continue;
    if (pos >= gz.size()) break;
    dec.Feed(std::string_view(gz).substr(pos, 64 * 1024));
    pos += 64 * 1024;
  }
  if (!dec.Finish() || got != want) return 0;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void benchFile(const char* name, const std::string& data, const std::string& path) {
  const int threads = GzipPool::Shared().Threads();
  range par, one, pigz;
  double parCpu = 1e300, oneCpu = 1e300, pigzCpu = 1e300;
  size_t parBytes = 0, oneBytes = 0;
  long pigzBytes = 0, gzipBytes = 0;
  for (int r = 0; r < kRuns; r++) {
    double s = 0;
    double c0 = cpuSeconds(RUSAGE_SELF);
    parBytes = parallelOnce(data, s);
    par.add(mb(data.size()) / s);
    double c1 = cpuSeconds(RUSAGE_SELF);
    oneBytes = singleOnce(data, s);
    one.add(mb(data.size()) / s);
    double c2 = cpuSeconds(RUSAGE_SELF), k0 = cpuSeconds(RUSAGE_CHILDREN);
    pigzBytes = commandBytes("pigz -6 -p " + std::to_string(threads) + " -c '" + path + "'", s);
    pigz.add(mb(data.size()) / s);
    parCpu = std::min(parCpu, c1 - c0);
    oneCpu = std::min(oneCpu, c2 - c1);
    pigzCpu = std::min(pigzCpu, cpuSeconds(RUSAGE_CHILDREN) - k0);
  }
  double s = 0;
  gzipBytes = commandBytes("gzip -6 -c '" + path + "'", s);
  std::string gz = parallelBytes(data);
  range dec;
  for (int r = 0; r < kRuns; r++) {
    double d = decodeOnce(gz, data.size());
    dec.add(d > 0 ? mb(data.size()) / d : 0);
  }

  std::printf("%s, %.0f MiB, %d threads (best of %d, range in brackets), MB/s of input:\n", name,
              static_cast<double>(data.size()) / (1 << 20), threads, kRuns);
  std::printf("  parallel compressor  %7.1f  [%.1f-%.1f]  %zu bytes%s\n", par.best, par.worst, par.best, parBytes,
              gz.size() == parBytes ? "" : "  [OUTPUT DIFFERS BETWEEN RUNS]");
  std::printf("  one zlib stream, -6  %7.1f  [%.1f-%.1f]  %zu bytes\n", one.best, one.worst, one.best, oneBytes);
  std::printf("  pigz -6 -p %d         %7.1f  [%.1f-%.1f]  %ld bytes\n", threads, pigz.best, pigz.worst, pigz.best,
              pigzBytes);
  std::printf("  gzip -6                         %ld bytes\n", gzipBytes);
  // On a busy machine the wall clock mostly measures the others; the CPU
  // time a compressor needs is its own.
  std::printf("  CPU seconds (least of the runs): parallel %.2f, one stream %.2f, pigz %.2f (with sh and wc)\n", parCpu,
              oneCpu, pigzCpu);
  std::printf("  speed-up over one stream: %.2fx (goal: at least 1.8x on 2 cores)\n", par.best / one.best);
  std::printf("  against pigz: %.2f (goal: at least 0.90)\n", par.best / pigz.best);
  std::printf("  size against gzip -6: %.4f (goal: within 1 %%)\n",
              static_cast<double>(parBytes) / static_cast<double>(gzipBytes));
  std::printf("  share host decoder (one stream): %.1f MB/s of output [%.1f-%.1f]\n\n", dec.best, dec.worst,
              dec.best);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 64;
  base::testing::TempDir dir;
  std::printf("compress_bench: %zu MiB per file\n\n", mib);
  for (auto [name, data] : {std::pair<const char*, std::string>{"PDF-like (text and images)", pdfLike(mib << 20)},
                            {"incompressible", random(mib << 20)}}) {
    std::string path = dir.path() + "/in";
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    benchFile(name, data, path);
  }
  return 0;
}
