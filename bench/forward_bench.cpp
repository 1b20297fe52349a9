// Streams a PDF-like file (text streams mixed with incompressible image
// data) from a local client through a Forwarder to a share host stand-in
// that decompresses it to a file, on loopback. Prints the throughput, its
// ratio to "gzip -6 -c FILE | gzip -dc > /dev/null" on the same file (goal:
// at least 0.9), and the forwarder process's peak memory for a 16 MiB and a
// 256 MiB file (goal: the same for both, under 64 MiB).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "internal/macprint/hold.h"
#include "internal/delivery/forward.h"
#include "internal/delivery/testing/forward_env.h"
#include "internal/remote/testing/share_standin.h"

using namespace delivery::testing;
using namespace remote::testing;
using namespace remote::testing;
using Clock = std::chrono::steady_clock;

namespace {

void makePDFLike(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(42);
  out << "%PDF-1.7\n";
  size_t written = 9;
  int obj = 1;
  std::string chunk;
  while (written < size) {
    chunk.clear();
    if (obj % 3 == 0) {  // an image: random bytes
      chunk = fmt::format("{} 0 obj\n<< /Type /XObject /Subtype /Image /Length 131072 >>\nstream\n", obj);
      std::string img(131072, '\0');
      for (size_t i = 0; i + 8 <= img.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(&img[i], &v, 8);
      }
      chunk += img;
    } else {  // a page of text operators
      chunk = fmt::format("{} 0 obj\n<< /Length 65536 >>\nstream\nBT\n", obj);
      while (chunk.size() < 65536) {
        chunk += fmt::format("/F1 11 Tf 72 {} Td (Line {} of the quarterly report, page {}) Tj\n",
                             700 - (chunk.size() / 60) % 600, rng() % 1000, obj);
      }
    }
    chunk += "\nendstream\nendobj\n";
    obj++;
    if (written + chunk.size() > size) chunk.resize(size - written);
    out << chunk;
    written += chunk.size();
  }
}

// Sends a file in 1 MiB pieces, ends the sending side, waits for the close.
Ending sendFile(int port, const std::string& path) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return Ending::ConnectFailed;
  std::ifstream in(path, std::ios::binary);
  std::string buf(1 << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    size_t n = static_cast<size_t>(in.gcount()), off = 0;
    while (off < n) {
      ssize_t w = ::send(fd, buf.data() + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) {
        ::close(fd);
        return Ending::Reset;
      }
      off += static_cast<size_t>(w);
    }
  }
  ::shutdown(fd, SHUT_WR);
  Ending e = AwaitEnd(fd, std::chrono::minutes(10));
  ::close(fd);
  return e;
}

struct Run {
  double seconds = 0;
  long peakKiB = 0;
  bool ok = false;
};

// The forwarder runs in a child process of its own, so that its peak
// memory is its own.
Run forwardOnce(const std::string& dir, const std::string& file, size_t size) {
  ShareStandin host;
  Behaviour b;
  b.keepData = false;
  b.sinkPath = dir + "/received";
  host.Set(b);
  int port = DeadPort();
  int ready[2], done[2], result[2];
  if (::pipe(ready) || ::pipe(done) || ::pipe(result)) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    {
      IoRunner io(2);
      auto f = std::make_shared<delivery::Forwarder>();
      f->R = ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port());
      f->R.LocalPort = port;
      f->From = "bench";
      f->Executor = io.executor();
      f->Holder = std::make_shared<macprint::Holder>();
      f->HeldDir = dir + "/held";
      if (!f->Start()) _exit(2);
      char c = 1;
      (void)!::write(ready[1], &c, 1);
      (void)!::read(done[0], &c, 1);
      f->Stop();
      WaitUntil([&] { return f->Busy() == 0; });
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    long kib = ru.ru_maxrss;
    (void)!::write(result[1], &kib, sizeof kib);
    _exit(0);
  }
  char c;
  (void)!::read(ready[0], &c, 1);
  auto start = Clock::now();
  Ending e = sendFile(port, file);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  host.WaitRequests(1);
  (void)!::write(done[1], &c, 1);
  Run r;
  (void)!::read(result[0], &r.peakKiB, sizeof r.peakKiB);
  ::waitpid(pid, nullptr, 0);
  auto reqs = host.Requests();
  r.ok = e == Ending::Close && reqs.size() == 1 && reqs[0].complete && reqs[0].bytes == static_cast<int64_t>(size);
  r.seconds = secs;
  for (int fd : {ready[0], ready[1], done[0], done[1], result[0], result[1]}) ::close(fd);
  return r;
}

}  // namespace

int main() {
  TempDir dir;
  const size_t small = 16u << 20, big = 256u << 20;
  std::string fSmall = dir.path() + "/small.pdf", fBig = dir.path() + "/big.pdf";
  makePDFLike(fSmall, small);
  makePDFLike(fBig, big);

  Run rs = forwardOnce(dir.path(), fSmall, small);
  Run rb = forwardOnce(dir.path(), fBig, big);

  auto start = Clock::now();
  std::string cmd = "gzip -6 -c '" + fBig + "' | gzip -dc > /dev/null";
  int st = std::system(cmd.c_str());
  double gz = std::chrono::duration<double>(Clock::now() - start).count();

  double mib = static_cast<double>(big) / (1 << 20);
  std::printf("forwarder, 256 MiB PDF-like file: %.1f MiB/s (%.2f s)%s\n", mib / rb.seconds, rb.seconds,
              rb.ok ? "" : "  [TRANSFER FAILED]");
  std::printf("gzip -6 | gzip -dc, same file:   %.1f MiB/s (%.2f s)%s\n", mib / gz, gz, st == 0 ? "" : "  [gzip failed]");
  std::printf("ratio forwarder / gzip: %.2f (goal: at least 0.90)\n", gz / rb.seconds);
  std::printf("forwarder peak memory: %.1f MiB for 16 MiB%s, %.1f MiB for 256 MiB (goal: the same, under 64 MiB)\n",
              rs.peakKiB / 1024.0, rs.ok ? "" : " [TRANSFER FAILED]", rb.peakKiB / 1024.0);
  return rb.ok && rs.ok ? 0 : 1;
}
