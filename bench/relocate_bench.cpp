// A share host that changes its address, inside two network namespaces
// made for the run (root needed): this computer sits on one /24 with 254
// host addresses, of which only the share host answers (at its new address,
// .200); the rest are silent. The supervisor runs as in the service, with a
// print system stand-in that holds and releases jobs.
//
// Right after the move a job is printed. Prints the time from the move to
// the job printed at the new address and its parts:
//   detection  the move until the job is held (the dial of the old address),
//   scan       the search's start until the new address is stored,
//   release    the new address stored until the job printed there,
// against the goal: under 15 s from the job held to the job printed.
//   relocate_bench [RUNS]
#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/rprint/config.h"
#include "internal/delivery/forward.h"
#include "internal/remote/relocate.h"
#include "internal/runtime/runtime.h"
#include "internal/remote/testing/print_client.h"
#include "internal/remote/testing/share_standin.h"
#include "internal/winsys/testing/netns.h"

namespace {

using namespace rprint;
using clk = std::chrono::steady_clock;

constexpr int kSharePort = 9640;
constexpr int kLocalPort = 19640;

struct NoPrinters : Spooler {
  Result<std::vector<PrinterInfo>> Printers() override { return std::vector<PrinterInfo>{}; }
  Result<int64_t> PrintRaw(const std::string&, const std::string&, base::Reader&, const std::string&) override {
    return base::Fail("no");
  }
  Result<DriverPkg> DriverPackage(const std::string&) override { return base::Fail("no"); }
};

// The print system's side of held jobs: keeps each job's data and sends it
// to the forwarder again when released.
struct Holder : JobHolder {
  std::mutex mu;
  std::vector<std::string> data;
  std::vector<std::thread> replays;
  clk::time_point heldAt{};

  Result<int> Hold(const HeldJobSpec& job) override {
    std::lock_guard lk(mu);
    if (data.empty()) heldAt = clk::now();
    data.push_back(base::ReadFile(job.Path).value_or(""));
    return static_cast<int>(99 + data.size());
  }
  Result<ReleaseOutcome> Release(const std::string&, int id) override {
    std::lock_guard lk(mu);
    replays.emplace_back([job = data.at(id - 100)] { remote::testing::SendJob(kLocalPort, job); });
    return ReleaseOutcome::Released;
  }
  Result<void> Cancel(const std::string&, int) override { return base::Ok(); }
  ~Holder() override {
    for (auto& t : replays) t.join();
  }
};

std::string hostInfo(const std::string& addr) {
  HostInfo h;
  h.Name = "办公室";
  h.Version = "1.0.0";
  h.Authorized = true;
  h.Addrs = std::vector<std::string>{addr};
  h.Printers = std::vector<PrinterInfo>{PrinterInfo{"HP LaserJet", "HP Universal", "USB001", "就绪", true, 0, true}};
  h.PDF = true;
  return base::json::Dump(ToJSON(h)) + "\n";
}

double secs(clk::duration d) { return std::chrono::duration<double>(d).count(); }

// One move, in the client namespace; "detection scan release total" in
// seconds, or "error ...".
std::string oneMove(const std::string& hostsNs, const std::string& clientNs) {
  auto ip = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {nstest::IpTool(), "-n", hostsNs};
    argv.insert(argv.end(), args.begin(), args.end());
    return nstest::Run(argv).status == 0;
  };
  if (!ip({"addr", "add", "10.78.0.100/24", "dev", "hl"})) return "error ip";
  std::string why;
  if (!nstest::EnterNetns(hostsNs, &why)) return "error " + why;
  remote::testing::ShareStandin host(kSharePort, "0.0.0.0");
  if (!nstest::EnterNetns(clientNs, &why)) return "error " + why;
  host.SetGet("/v1/info", 200, hostInfo("10.78.0.100"));

  std::mutex mu;
  clk::time_point searchAt{}, storedAt{};
  base::SetLogSink([&](const std::string& line) {
    std::lock_guard lk(mu);
    if (line.find("在本机的网络里重新寻找") != std::string::npos) searchAt = clk::now();
    if (line.find("换了地址") != std::string::npos) storedAt = clk::now();
  });

  char tmpl[] = "/tmp/rvz-relocate-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  Remote r;
  r.ID = "a1b2c3d4e5f6";
  r.HostName = "办公室";
  r.Addrs = std::vector<std::string>{"10.78.0.100"};
  r.Port = kSharePort;
  r.Printer = "HP LaserJet";
  r.LocalName = "Office HP";
  r.LocalPort = kLocalPort;
  Config cfg;
  cfg.Remotes = std::vector<Remote>{r};
  if (!SaveConfig(dir + "/config.json", cfg)) return "error save";

  auto holder = std::make_shared<Holder>();
  std::string out;
  {
    remote::testing::IoRunner io(2);
    runtime::Runtime rt;
    rt.CfgPath = dir + "/config.json";
    rt.Spool = std::make_shared<NoPrinters>();
    rt.Log = std::make_shared<JobLog>(dir + "/jobs.log", 300);
    rt.Name = "Mac";
    rt.Version = "1.0.0";
    rt.Executor = io.executor();
    rt.HeldDir = dir + "/held";
    rt.Holder = holder;
    rt.Start();

    ip({"addr", "del", "10.78.0.100/24", "dev", "hl"});
    ip({"addr", "add", "10.78.0.200/24", "dev", "hl"});
    host.SetGet("/v1/info", 200, hostInfo("10.78.0.200"));
    auto moved = clk::now();
    remote::testing::SendJob(kLocalPort, "%PDF-1.4 the first job after the move\n");
    bool printed = false;
    while (clk::now() - moved < std::chrono::seconds(60)) {
      for (const auto& q : host.Requests()) printed = printed || (q.method == "POST" && q.complete);
      if (printed) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto printedAt = clk::now();
    rt.Stop();
    std::lock_guard lk(mu);
    if (!printed) {
      out = "error the job did not print within 60 s";
    } else {
      clk::time_point held;
      {
        std::lock_guard hl(holder->mu);
        held = holder->heldAt;
      }
      out = fmt::format("{:.3f} {:.3f} {:.3f} {:.3f} {:.3f}", secs(held - moved), secs(storedAt - searchAt),
                        secs(printedAt - storedAt), secs(printedAt - held), secs(printedAt - moved));
    }
  }
  base::SetLogSink({});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < runs; ++i) {
    std::string why;
    auto client = nstest::Netns::Make("relbc", &why);
    auto hosts = client ? nstest::Netns::Make("relbh", &why) : nullptr;
    if (!client || !hosts) {
      std::fprintf(stderr, "relocate_bench: %s\n", why.c_str());
      return 2;
    }
    why = client->IpAll({
        {"link", "add", "eth0", "type", "veth", "peer", "name", "hl", "netns", hosts->name()},
        {"addr", "add", "10.78.0.1/24", "dev", "eth0"},
        {"link", "set", "eth0", "up"},
    });
    if (why.empty()) why = hosts->IpAll({{"link", "set", "hl", "up"}});
    if (!why.empty()) {
      std::fprintf(stderr, "relocate_bench: %s\n", why.c_str());
      return 2;
    }
    std::string h = hosts->name(), c = client->name();
    auto r = nstest::InNetns(c, [&] { return oneMove(h, c); }, std::chrono::seconds(120));
    if (!r.ok || r.out.starts_with("error")) {
      std::fprintf(stderr, "relocate_bench: %s%s\n", r.error.c_str(), r.out.c_str());
      return 1;
    }
    std::istringstream in(r.out);
    std::vector<double> row(5);
    for (auto& v : row) in >> v;
    rows.push_back(row);
  }
  std::printf("share host moved on a /24 of 254 addresses (253 probed, 252 silent), %d run(s)\n", runs);
  std::printf("%-4s %10s %8s %8s %14s %14s\n", "run", "detection", "scan", "release", "held->printed",
              "move->printed");
  bool ok = true;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& v = rows[i];
    std::printf("%-4zu %9.2fs %7.2fs %7.2fs %13.2fs %13.2fs\n", i + 1, v[0], v[1], v[2], v[3], v[4]);
    ok = ok && v[3] < 15.0;
  }
  std::printf("goal: under 15 s from the job held to the job printed at the new address: %s\n",
              ok ? "met" : "NOT met");
  return ok ? 0 : 1;
}
