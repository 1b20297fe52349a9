// Share host under load, in a process of its own started with a limit of
// 1,024 open files (the service unit's default), TLS and plain on its port:
//   1. a job from one peer while another holds 1,500 idle connections,
//      against the same job with no idle connection;
//   2. the host's memory with 500 idle connections (plain, and TLS after
//      the handshake), against the host with none (a limit of 4,096 files
//      here: under 1,024 the host holds fewer than 500 at once);
//   3. uploads a second from 50 peers at once (127.0.0.x), plain and TLS;
//      a job refused as busy (503) is sent again after a short pause, as
//      a sender holds it and tries again.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/codec/gzip.h"
#include "internal/rprint/joblog.h"
#include "internal/sharehost/host.h"
#include "internal/tlsid/identity.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using clk = std::chrono::steady_clock;

constexpr int kHostThreads = 2;
constexpr int kIdleConns = 1500;
constexpr int kMemConns = 500;
constexpr int kPeers = 50;
constexpr int kUploadsEach = 10;
constexpr size_t kDocBytes = 256 * 1024;
constexpr auto kBusyPause = std::chrono::milliseconds(50);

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
  rprint::Result<rprint::DriverPkg> DriverPackage(const std::string&) override { return base::Fail("not used"); }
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

// The host in a child process with `files` as its limit of open files.
struct hostProcess {
  pid_t pid = -1;
  int port = 0;
  int ctl = -1;
  int maxConns = 0;

  void start(const std::string& dir, rlim_t files) {
    int portPipe[2], ctlPipe[2];
    if (::pipe(portPipe) != 0 || ::pipe(ctlPipe) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::close(portPipe[0]);
      ::close(ctlPipe[1]);
      rlimit rl{files, files};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(3);
      asio::io_context ioc;
      auto work = asio::make_work_guard(ioc);
      std::vector<std::thread> threads;
      for (int i = 0; i < kHostThreads; ++i) threads.emplace_back([&] { ioc.run(); });
      auto host = std::make_shared<sharehost::Host>();
      host->Spool = std::make_shared<benchSpooler>();
      host->PDF = std::make_shared<nullPrinter>();
      host->Log = std::make_shared<rprint::JobLog>(dir + "/jobs.log", rprint::kJobLogMax);
      host->Name = "bench";
      host->Version = "1.0.0";
      host->TempDir = dir + "/spool";
      host->StateDir = dir;
      if (auto id = tlsid::LoadOrCreateHostIdentity(dir)) {
        host->Identity = std::make_shared<const tlsid::HostIdentity>(*id);
      }
      host->Executor = ioc.get_executor();
      rprint::ShareConfig cfg;
      cfg.Enabled = true;
      cfg.Printers = std::vector<std::string>{"Bench"};
      host->SetConfig(cfg);
      auto st = host->Start(0);
      int out[2] = {st ? host->Port() : 0, host->MaxConns()};
      if (::write(portPipe[1], out, sizeof out) != sizeof out) ::_exit(2);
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
    int in[2];
    if (::read(portPipe[0], in, sizeof in) != sizeof in || in[0] == 0) {
      std::fprintf(stderr, "host did not start\n");
      std::exit(1);
    }
    port = in[0];
    maxConns = in[1];
    ::close(portPipe[0]);
  }
  // Resident memory now, in KiB.
  long rssKiB() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
  }
  void finish() {
    ::close(ctl);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

std::string makeBody() {
  std::string doc = "%PDF-1.7\n";
  std::mt19937 rng(1);
  const std::string text = "BT /F1 12 Tf 72 712 Td (Quarterly report, page) Tj ET\n";
  while (doc.size() < kDocBytes) {
    for (int i = 0; i < 20; ++i) doc += text;
    for (int i = 0; i < 2048; ++i) doc.push_back(static_cast<char>(rng()));
  }
  doc.resize(kDocBytes);
  codec::GzipEncoder enc;
  std::string body;
  if (!enc.Write(doc, body) || !enc.Finish(body)) std::abort();
  return body;
}

std::string request(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return "POST /v1/print-pdf?doc=bench&printer=Bench HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
         std::string(size) + body + "\r\n0\r\n\r\n";
}

tcp::socket connectFrom(asio::io_context& io, const std::string& from, int port) {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

// One job from `from`; the reply's status (0: no reply).
int sendJob(const std::string& from, int port, const std::string& req, bool tls) {
  try {
    asio::io_context io;
    boost::system::error_code ec;
    std::string reply;
    if (tls) {
      auto ctx = tlsid::ClientContext();
      asio::ssl::stream<tcp::socket> s(connectFrom(io, from, port), *ctx);
      s.handshake(asio::ssl::stream_base::client);
      asio::write(s, asio::buffer(req));
      asio::read(s, asio::dynamic_buffer(reply), ec);
    } else {
      tcp::socket s = connectFrom(io, from, port);
      asio::write(s, asio::buffer(req));
      asio::read(s, asio::dynamic_buffer(reply), ec);
    }
    if (reply.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::atoi(reply.c_str() + 9);
  } catch (const std::exception&) {
    return 0;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Job latency (ms): the median and the worst of `n` jobs from 127.0.0.3.
std::pair<double, double> latency(int port, const std::string& req, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; i++) {
    auto t0 = clk::now();
    int st = sendJob("127.0.0.3", port, req, true);
    double took = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
    if (st != 200) took = 1e9;
    ms.push_back(took);
  }
  return {median(ms), *std::max_element(ms.begin(), ms.end())};
}

// Idle connections from the given peers, opened one after the other; the
// host closes those over its caps.
struct idleSet {
  asio::io_context io;
  std::vector<tcp::socket> plain;
  std::vector<std::unique_ptr<asio::ssl::stream<tcp::socket>>> tls;
  std::shared_ptr<asio::ssl::context> ctx = tlsid::ClientContext();

  void open(int port, int n, int perPeer, bool withTLS) {
    for (int i = 0; i < n; i++) {
      std::string from = "127.0.1." + std::to_string(2 + i / perPeer);
      try {
        if (withTLS) {
          auto s = std::make_unique<asio::ssl::stream<tcp::socket>>(connectFrom(io, from, port), *ctx);
          boost::system::error_code ec;
          s->handshake(asio::ssl::stream_base::client, ec);
          if (!ec) tls.push_back(std::move(s));
        } else {
          plain.push_back(connectFrom(io, from, port));
        }
      } catch (const std::exception&) {
      }
    }
  }
  // How many the host still holds: those it closed read as ended.
  int held() {
    int n = 0;
    auto alive = [](int fd) {
      char b;
      // Nothing to read, or data (TLS sends its session tickets after the
      // handshake); a closed one reads its end or an error.
      ssize_t r = ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
      return r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    };
    for (auto& s : plain) n += alive(s.native_handle());
    for (auto& s : tls) n += alive(s->next_layer().native_handle());
    return n;
  }
};

// Uploads from kPeers peers at once, kUploadsEach each: uploads a second
// and how many times a peer was told to come back.
std::pair<double, int> throughput(int port, const std::string& req, bool tls) {
  std::atomic<int> busy{0}, failed{0};
  auto t0 = clk::now();
  std::vector<std::thread> peers;
  for (int p = 0; p < kPeers; p++) {
    peers.emplace_back([&, p] {
      const std::string from = "127.0.2." + std::to_string(2 + p);
      for (int i = 0; i < kUploadsEach;) {
        int st = sendJob(from, port, req, tls);
        if (st == 200) {
          i++;
        } else if (st == 503) {
          busy++;
          std::this_thread::sleep_for(kBusyPause);
        } else {
          failed++;
          i++;
        }
      }
    });
  }
  for (auto& t : peers) t.join();
  double secs = std::chrono::duration<double>(clk::now() - t0).count();
  if (failed) std::printf("  (%d uploads failed)\n", failed.load());
  return {(kPeers * kUploadsEach - failed) / secs, busy.load()};
}

}  // namespace

int main() {
  // The bench itself holds thousands of sockets.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, 8192);
  rl.rlim_max = std::max(rl.rlim_max, rl.rlim_cur);
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    std::fprintf(stderr, "cannot raise the bench's own limit of open files (needs root)\n");
    return 1;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "host-load-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  const std::string req = request(makeBody());
  std::printf("job: %zu KiB PDF, %zu KiB gzip; host with %d threads on loopback\n", kDocBytes / 1024,
              (req.size() - 200) / 1024, kHostThreads);

  // 1. A job beside 1,500 idle connections, host limited to 1,024 files.
  {
    hostProcess h;
    h.start(dir, 1024);
    auto quiet = latency(h.port, req, 10);
    idleSet idle;
    auto t0 = clk::now();
    idle.open(h.port, kIdleConns, kIdleConns, false);
    double openSecs = std::chrono::duration<double>(clk::now() - t0).count();
    auto loaded = latency(h.port, req, 10);
    std::printf("1. host limited to 1024 open files (connections capped at %d in all)\n", h.maxConns);
    std::printf("   job over TLS, no idle connection:          median %7.1f ms, worst %7.1f ms\n", quiet.first,
                quiet.second);
    std::printf("   job over TLS, 1500 idle from one peer:     median %7.1f ms, worst %7.1f ms"
                " (%zu opened in %.1f s, %d held by the host)\n",
                loaded.first, loaded.second, idle.plain.size(), openSecs, idle.held());
    std::printf("   goal: the job prints within a second: %s\n", loaded.second < 1000 ? "met" : "NOT met");
    h.finish();
  }

  // 2. Memory with 500 idle connections (25 peers, 20 each).
  {
    hostProcess h;
    h.start(dir, 4096);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long base = h.rssKiB();
    long plainKiB = 0, tlsKiB = 0;
    int plainHeld = 0, tlsHeld = 0;
    {
      idleSet idle;
      idle.open(h.port, kMemConns, 20, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      plainKiB = h.rssKiB();
      plainHeld = idle.held();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
      idleSet idle;
      idle.open(h.port, kMemConns, 20, true);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      tlsKiB = h.rssKiB();
      tlsHeld = idle.held();
    }
    std::printf("2. memory (resident), host limited to 4096 open files (cap %d)\n", h.maxConns);
    std::printf("   no connection:                  %7.1f MiB\n", base / 1024.0);
    std::printf("   %d idle plain connections:     %7.1f MiB (%+.1f MiB, %.1f KiB each)\n", plainHeld,
                plainKiB / 1024.0, (plainKiB - base) / 1024.0, plainHeld ? double(plainKiB - base) / plainHeld : 0);
    std::printf("   %d idle TLS connections:       %7.1f MiB (%+.1f MiB, %.1f KiB each)\n", tlsHeld,
                tlsKiB / 1024.0, (tlsKiB - base) / 1024.0, tlsHeld ? double(tlsKiB - base) / tlsHeld : 0);
    h.finish();
  }

  // 3. Uploads a second from 50 peers at once.
  {
    hostProcess h;
    h.start(dir, 1024);
    auto one = throughput(h.port, req, false);
    auto sec = throughput(h.port, req, true);
    std::printf("3. %d peers at once, %d uploads each, host limited to 1024 open files\n", kPeers,
                kUploadsEach);
    std::printf("   plain: %7.1f uploads/s (%d times told busy, sent again after %lld ms)\n", one.first,
                one.second, static_cast<long long>(kBusyPause.count()));
    std::printf("   TLS:   %7.1f uploads/s (%d times told busy)\n", sec.first, sec.second);
    h.finish();
  }

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
