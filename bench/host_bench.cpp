// Share host under load: fifty concurrent uploads of a 20 MiB PDF on
// loopback, against one upload alone.
//
// Prints the total throughput of each run and the host's peak memory
// (resident set high-water mark of a process that runs only the host),
// next to the same host's memory when it has served nothing. The goal: the
// memory a job costs does not grow with the job's size, and fifty jobs at
// once cost no more than a fixed buffer per connection each.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/codec/gzip.h"
#include "internal/sharehost/host.h"
#include "internal/rprint/joblog.h"
#include "internal/remote/testing/print_client.h"

namespace {

constexpr size_t kDocBytes = 20u << 20;
constexpr int kConcurrent = 50;
constexpr size_t kSendChunk = 64 * 1024;
constexpr int kHostThreads = 2;

class benchSpooler : public rprint::Spooler {
 public:
  rprint::Result<std::vector<rprint::PrinterInfo>> Printers() override {
    rprint::PrinterInfo p;
    p.Name = "Bench";
    return std::vector<rprint::PrinterInfo>{p};
  }
  rprint::Result<int64_t> PrintRaw(const std::string&, const std::string&, base::Reader&, const std::string&) override {
    return base::Fail("not used");
  }
  rprint::Result<rprint::DriverPkg> DriverPackage(const std::string&) override {
    return base::Fail("not used");
  }
};

// Takes every job and prints nothing.
class nullPrinter : public rprint::PDFPrinter {
 public:
  std::optional<rprint::PrinterCaps> Caps(const std::string&) override { return std::nullopt; }
  rprint::Result<int64_t> PrintPDF(const std::string&, const std::string&, const std::string&,
                                   const rprint::PDFOptions&, const std::string&) override {
    return 0;
  }
  rprint::Result<std::optional<int64_t>> FindMarked(const std::string&, const std::string&) override {
    return std::optional<int64_t>{};
  }
  rprint::Result<std::vector<std::optional<rprint::JobStatus>>> JobStates(
      const std::vector<rprint::HandedJob>& jobs) override {
    return std::vector<std::optional<rprint::JobStatus>>(jobs.size());
  }
};

// A document that compresses about as well as a PDF with pictures: runs
// of text between stretches of noise.
std::string makeDoc() {
  std::string doc = "%PDF-1.7\n";
  std::mt19937 rng(1);
  const std::string text = "BT /F1 12 Tf 72 712 Td (Quarterly report, page) Tj ET\n";
  while (doc.size() < kDocBytes) {
    for (int i = 0; i < 20; ++i) doc += text;
    for (int i = 0; i < 2048; ++i) doc.push_back(static_cast<char>(rng()));
  }
  doc.resize(kDocBytes);
  return doc;
}

// The host in a process of its own, so that its peak memory is its own.
struct hostProcess {
  pid_t pid = -1;
  int port = 0;
  int ctl = -1;  // closing it tells the host to stop

  void start(const std::string& dir) {
    int portPipe[2], ctlPipe[2];
    if (::pipe(portPipe) != 0 || ::pipe(ctlPipe) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::close(portPipe[0]);
      ::close(ctlPipe[1]);
      boost::asio::io_context ioc;
      auto work = boost::asio::make_work_guard(ioc);
      std::vector<std::thread> threads;
      for (int i = 0; i < kHostThreads; ++i) threads.emplace_back([&] { ioc.run(); });
      auto host = std::make_shared<sharehost::Host>();
      host->Spool = std::make_shared<benchSpooler>();
      host->PDF = std::make_shared<nullPrinter>();
      host->Log = std::make_shared<rprint::JobLog>(dir + "/jobs.log", rprint::kJobLogMax);
      host->Name = "bench";
      host->Version = "1.0.0";
      host->TempDir = dir + "/spool";
      host->Executor = ioc.get_executor();
      rprint::ShareConfig cfg;
      cfg.Enabled = true;
      cfg.Printers = std::vector<std::string>{"Bench"};
      host->SetConfig(cfg);
      auto st = host->Start(0);
      int p = st ? host->Port() : 0;
      if (::write(portPipe[1], &p, sizeof p) != sizeof p) ::_exit(2);
      char c;
      while (::read(ctlPipe[0], &c, 1) > 0) {
      }
      host->Stop();
      work.reset();
      ioc.stop();
      for (auto& t : threads) t.join();
      ::_exit(st ? 0 : 1);
    }
    ::close(portPipe[1]);
    ::close(ctlPipe[0]);
    ctl = ctlPipe[1];
    if (::read(portPipe[0], &port, sizeof port) != sizeof port || port == 0) {
      std::fprintf(stderr, "host did not start\n");
      std::exit(1);
    }
    ::close(portPipe[0]);
  }

  // Stops the host; its peak resident memory in KiB.
  long finish() {
    ::close(ctl);
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    return ru.ru_maxrss;  // KiB on Linux
  }
};

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One upload as the forwarders send it: chunked, gzip body.
bool upload(int port, const std::string& body) {
  int fd = remote::testing::ConnectLoopback(port);
  if (fd < 0) return false;
  std::string head =
      "POST /v1/print-pdf?doc=bench&from=bench&printer=Bench HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/pdf\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  bool ok = sendAll(fd, head.data(), head.size());
  for (size_t off = 0; ok && off < body.size(); off += kSendChunk) {
    size_t n = std::min(kSendChunk, body.size() - off);
    char size[32];
    int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
    ok = sendAll(fd, size, static_cast<size_t>(len)) && sendAll(fd, body.data() + off, n) &&
         sendAll(fd, "\r\n", 2);
  }
  ok = ok && sendAll(fd, "0\r\n\r\n", 5);
  std::string reply;
  char buf[4096];
  ssize_t r;
  while ((r = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(r));
  ::close(fd);
  return ok && reply.starts_with("HTTP/1.1 200") && reply.find("\"ok\":true") != std::string::npos;
}

struct runResult {
  double seconds = 0;
  long peakKiB = 0;
  int failed = 0;
};

runResult run(int uploads, const std::string& body, const std::string& dir) {
  hostProcess h;
  h.start(dir);
  std::atomic<int> failed{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < uploads; ++i) {
    clients.emplace_back([&] {
      if (!upload(h.port, body)) failed++;
    });
  }
  for (auto& t : clients) t.join();
  runResult r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peakKiB = h.finish();
  r.failed = failed;
  return r;
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "host-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;

  const std::string doc = makeDoc();
  codec::GzipEncoder enc;
  std::string body;
  if (!enc.Write(doc, body) || !enc.Finish(body)) return 1;
  const double docMiB = static_cast<double>(doc.size()) / (1 << 20);
  const double wireMiB = static_cast<double>(body.size()) / (1 << 20);
  std::printf("document %.1f MiB, %.1f MiB compressed; host with %d threads on loopback\n", docMiB,
              wireMiB, kHostThreads);

  runResult idle = run(0, body, dir);
  runResult one = run(1, body, dir);
  runResult many = run(kConcurrent, body, dir);

  auto report = [&](const char* name, int n, const runResult& r) {
    std::printf("%-18s %6.2f s  %7.1f MiB/s of documents (%6.1f MiB/s on the wire)  peak %6.1f MiB  failed %d\n",
                name, r.seconds, n * docMiB / r.seconds, n * wireMiB / r.seconds, r.peakKiB / 1024.0,
                r.failed);
  };
  std::printf("%-18s          peak %6.1f MiB\n", "host, no upload", idle.peakKiB / 1024.0);
  report("1 upload", 1, one);
  report("50 uploads", kConcurrent, many);
  const double oneCost = (one.peakKiB - idle.peakKiB) / 1024.0;
  const double manyCost = (many.peakKiB - idle.peakKiB) / 1024.0;
  std::printf("memory above the idle host: 1 upload %+.1f MiB, %d uploads %+.1f MiB (%.0f KiB per "
              "connection); a job is %.0f MiB\n",
              oneCost, kConcurrent, manyCost, manyCost * 1024 / kConcurrent, docMiB);
  std::printf("goal: per-connection cost a fixed buffer, far below the job size: %s\n",
              manyCost * 1024 / kConcurrent < 1024 && oneCost < docMiB / 4 ? "met" : "NOT met");

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return one.failed + many.failed == 0 ? 0 : 1;
}
