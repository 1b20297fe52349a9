// The fault soak (root): the real service, a private CUPS daemon and the test
// share host inside network and mount namespaces of their own
// (scripts/sandbox.sh); jobs of mixed sizes printed with lp every few
// seconds, and every 10 to 25 seconds a fault from a seeded schedule:
//   kill     SIGKILL of the service, restarted after a moment
//   term     SIGTERM of the service (it may take 30 s to stop), restarted
//   host-off the share host stopped for 15 to 40 s
//   reset    the share host resets every upload for 15 to 40 s
//   502      the share host's print system refuses every job for 15 to 40 s
//   cupsd    CUPS's daemon stopped and started again
//   cancel   the user cancels a job: a waiting one on the page, one that
//            waits in CUPS, or the one CUPS is sending
// At the end the host is healthy, whatever waits is released through the
// page's API until the queue is empty, and every job must have arrived
// exactly once and whole; a cancelled one not at all.
//
//   soak [--seed N] [--minutes M] [--keep]
//
// Prints the jobs, the faults by kind, what was lost, doubled, incomplete
// or printed after its cancel, and the seed that repeats the schedule. The
// run's log (timeline, the service's log, its whole job history) stays in
// /tmp/rvz-soak-SEED-PID when something went wrong or with --keep. Exit
// status: 0 clean, 1 a job lost, doubled, incomplete or printed though
// cancelled, 2 wrong use, 3 the run itself failed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/soak_jobs.h"
#include "cmd/print-service/testing/child.h"
#include "cmd/print-service/testing/e2e.h"
#include "cmd/print-service/testing/http.h"
#include "cmd/print-service/testing/sandbox_cupsd.h"
#include "internal/base/file.h"
#include "internal/macprint/ipp.h"
#include "internal/macprint/run.h"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;
using testing_support::Child;
using testing_support::Eventually;
using testing_support::Json;
using testing_support::Stage;
using testing_support::Tool;
using testing_support::UiPost;
namespace fs = std::filesystem;
using soak::SoakJob;

constexpr int kHostPort = 9640;
// Faults come every 10 to 25 s; those that last, last 15 to 40 s.
constexpr double kFaultGapMin = 10, kFaultGapMax = 25;
constexpr double kFaultLenMin = 15, kFaultLenMax = 40;
// A job every 2 to 6 s.
constexpr double kJobGapMin = 2, kJobGapMax = 6;
// In the drain, a job that still waits this long is released by the "user".
constexpr auto kReleaseAfter = 30s;
// The queue must stay empty this long before the count.
constexpr auto kQuiet = 30s;
constexpr auto kDrainLimit = 20min;

const char* kKinds[] = {"kill", "term", "host-off", "reset", "502", "cupsd", "cancel"};

struct Options {
  uint64_t seed = 0;
  double minutes = 30;
  bool keep = false;
};

void usage() {
  std::cerr << "usage: soak [--seed N] [--minutes M] [--keep]\n"
               "  --seed N     the schedule's seed (default: from the clock); printed at the start and the end\n"
               "  --minutes M  how long faults and jobs go on (default 30; may be fractional)\n"
               "  --keep       keep the run's log folder also when nothing went wrong\n";
}

// Lines of the run's log, each stamped with the seconds since the start,
// to standard output and to the log folder.
class Timeline {
 public:
  Timeline(clk::time_point start, const std::string& path) : start_(start), out_(path) {}
  double Now() const { return std::chrono::duration<double>(clk::now() - start_).count(); }
  void operator()(const std::string& line) {
    std::lock_guard lock(mu_);
    std::string s = fmt::format("[{:7.1f}s] {}\n", Now(), line);
    std::cout << s << std::flush;
    out_ << s << std::flush;
  }

 private:
  clk::time_point start_;
  std::mutex mu_;
  std::ofstream out_;
};

// CUPS's daemon of the sandbox, restarted as a fault.
class Cupsd {
 public:
  // Stops the daemon and starts it again; how long CUPS was away, or the reason it failed.
  std::string Restart(double pauseSeconds) {
    auto t0 = clk::now();
    if (auto why = daemon_.Stop(); !why.empty()) return why;
    std::this_thread::sleep_for(std::chrono::duration<double>(pauseSeconds));
    if (auto why = daemon_.Start(); !why.empty()) return why;
    return fmt::format("CUPS away for {:.1f} s", std::chrono::duration<double>(clk::now() - t0).count());
  }

 private:
  testing_support::SandboxCupsd daemon_;
};

class Soak {
 public:
  Soak(Options o, std::string logDir)
      : opt_(o), logDir_(std::move(logDir)), start_(clk::now()), say_(start_, logDir_ + "/timeline.txt"),
        rng_(o.seed), docRng_(o.seed ^ 0x9e3779b97f4a7c15ULL) {}

  int Run();

 private:
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }
  void submitLoop(double until);
  void submitOne(int n);
  void fault(const std::string& kind);
  void endLasting(bool all);
  void restartService(int sig);
  void cancelOne();
  bool markCancelled(int n, const std::string& how);
  void drain();
  int report();
  void saveServiceLog(const std::string& log);
  void collectHistory();
  std::string historyOf(const std::string& title);

  Options opt_;
  std::string logDir_;
  clk::time_point start_;
  Timeline say_;
  std::mt19937_64 rng_, docRng_;
  Cupsd cupsd_;  // outlives the stage, whose clean-up needs CUPS
  Stage st_;
  std::string faultFile_;

  std::mutex mu_;  // guards jobs_ and lpFailed_
  std::vector<SoakJob> jobs_;
  std::set<int> lpFailed_;
  std::atomic<bool> stopJobs_{false};

  std::map<std::string, int> faults_;
  int cancelNone_ = 0;
  double hostBackAt_ = -1, faultFileOffAt_ = -1;
  std::map<std::string, int> releases_;
  // Every record the service's job history held at some look: the file
  // keeps only the newest 300.
  std::vector<std::string> history_;
  std::set<std::string> historySeen_;
  double historyAt_ = 0;
  double drainSeconds_ = 0;
};

void Soak::saveServiceLog(const std::string& log) {
  std::ofstream(logDir_ + "/service.log", std::ios::app) << log << "----- (service stopped)\n";
}

void Soak::submitOne(int n) {
  SoakJob j;
  j.n = n;
  j.title = fmt::format("soak-{:04d}.pdf", n);
  int size = std::uniform_int_distribution<int>(0, 99)(docRng_);
  size_t padding = 0;
  std::string kind = "small";
  if (size >= 85) {
    padding = std::uniform_int_distribution<size_t>(2 << 20, 6 << 20)(docRng_);
    kind = "large";
  } else if (size >= 50) {
    padding = std::uniform_int_distribution<size_t>(64 << 10, 1 << 20)(docRng_);
    kind = "medium";
  }
  j.pages = std::uniform_int_distribution<int>(1, 4)(docRng_);
  j.raw = std::uniform_int_distribution<int>(0, 9)(docRng_) < 7;
  std::string pdf = soak::SoakPDF(n, opt_.seed, j.pages, padding, docRng_);
  j.path = st_.root() + "/jobs/" + j.title;
  j.bytes = static_cast<int64_t>(pdf.size());
  base::WriteFileAtomic(j.path, pdf, 0644);

  std::vector<std::string> args{"-d", st_.queue(), "-t", j.title};
  if (j.raw) {
    args.push_back("-o");
    args.push_back("raw");
  }
  args.push_back(j.path);
  auto r = Tool(macprint::kLp, args);
  std::smatch m;
  if (!r.ok() || !std::regex_search(r.output, m, std::regex("request id is [^ ]*-([0-9]+)"))) {
    say_(fmt::format("job {} not taken by lp: {}", j.title, r.output));
    std::lock_guard lock(mu_);
    lpFailed_.insert(n);
    return;
  }
  j.cupsJob = std::stoi(m[1]);
  j.at = say_.Now();
  say_(fmt::format("job {} ({}, {}, {} pages, {} bytes) is CUPS job {}", j.title, kind, j.raw ? "raw" : "filtered",
                   j.pages, j.bytes, j.cupsJob));
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(j));
}

void Soak::submitLoop(double until) {
  std::mt19937_64 gaps(opt_.seed + 1);
  int n = 0;
  while (!stopJobs_ && say_.Now() < until) {
    submitOne(++n);
    double next = say_.Now() + std::uniform_real_distribution<double>(kJobGapMin, kJobGapMax)(gaps);
    while (!stopJobs_ && say_.Now() < next) std::this_thread::sleep_for(100ms);
  }
}

void Soak::restartService(int sig) {
  std::string log;
  auto t0 = clk::now();
  auto status = st_.StopService(sig, 40s, &log);
  double took = std::chrono::duration<double>(clk::now() - t0).count();
  saveServiceLog(log);
  double pause = uniform(0.5, 3);
  std::this_thread::sleep_for(std::chrono::duration<double>(pause));
  st_.StartService();
  say_(fmt::format("  the service {} after {:.1f} s (status {}), started again {:.1f} s later",
                   sig == SIGKILL ? "was killed" : "stopped", took, status ? std::to_string(*status) : "none: killed",
                   pause));
}

bool Soak::markCancelled(int n, const std::string& how) {
  std::lock_guard lock(mu_);
  for (auto& j : jobs_) {
    if (j.n == n) {
      j.cancelled = true;
      j.cancelHow = how;
      return true;
    }
  }
  return false;
}

void Soak::cancelOne() {
  // What the user could cancel now: the page's waiting jobs; the jobs that
  // wait in CUPS (pending or held); the job CUPS is sending right now.
  std::vector<std::pair<int, int>> page, cupsWaiting, cupsSending;  // (job number there, soak job)
  Json waiting = st_.Waiting();
  if (waiting.is_array()) {
    for (const auto& w : waiting) {
      int n = soak::JobNumberIn(w.value("doc", ""));
      if (n > 0 && w.value("job", 0) != 0) page.emplace_back(w.value("job", 0), n);
    }
  }
  auto ipp = macprint::DefaultIppClient();
  if (auto states = ipp.jobStates(st_.queue())) {
    for (const auto& s : *states) {
      auto state = s.Int("job-state");
      if (state != 3 && state != 4 && state != 5) continue;
      auto id = static_cast<int>(s.Int("job-id"));
      if (auto attrs = ipp.jobAttributes(id)) {
        if (int n = soak::JobNumberIn(attrs->get("job-name")); n > 0) {
          (state == 5 ? cupsSending : cupsWaiting).emplace_back(id, n);
        }
      }
    }
  }
  std::vector<std::pair<std::string, std::vector<std::pair<int, int>>*>> kinds;
  if (!page.empty()) kinds.emplace_back("page", &page);
  if (!cupsWaiting.empty()) kinds.emplace_back("cups", &cupsWaiting);
  if (!cupsSending.empty()) kinds.emplace_back("cups-sending", &cupsSending);
  if (kinds.empty()) {
    ++cancelNone_;
    say_("  nothing waits that could be cancelled");
    return;
  }
  auto [how, from] = kinds[std::uniform_int_distribution<size_t>(0, kinds.size() - 1)(rng_)];
  auto [id, n] = (*from)[std::uniform_int_distribution<size_t>(0, from->size() - 1)(rng_)];
  if (how == "page") {
    auto reply = UiPost("/api/cancel", {{"job", id}});
    bool ok = reply == Json({{"ok", true}});
    if (ok) markCancelled(n, how);
    say_(fmt::format("  on the page: cancel of waiting job {} (soak-{:04d}): {}", id, n, reply.dump()));
  } else {
    auto r = Tool("/usr/bin/cancel", {st_.queue() + "-" + std::to_string(id)});
    if (r.ok()) markCancelled(n, how);
    say_(fmt::format("  in CUPS: cancel of job {} (soak-{:04d}, {}): {}", id, n,
                     how == "cups" ? "waiting" : "being sent", r.ok() ? "done" : r.output));
  }
}

// Ends the lasting faults whose time has come (or all of them).
void Soak::endLasting(bool all) {
  double now = say_.Now();
  if (hostBackAt_ >= 0 && (all || now >= hostBackAt_)) {
    st_.StartHost(kHostPort, {"-fault-file", faultFile_});
    hostBackAt_ = -1;
    say_("the share host is back");
  }
  if (faultFileOffAt_ >= 0 && (all || now >= faultFileOffAt_)) {
    base::WriteFileAtomic(faultFile_, "", 0644);
    faultFileOffAt_ = -1;
    say_("the share host behaves again");
  }
}

void Soak::fault(const std::string& kind) {
  ++faults_[kind];
  say_("fault " + kind);
  if (kind == "kill") {
    restartService(SIGKILL);
  } else if (kind == "term") {
    restartService(SIGTERM);
  } else if (kind == "host-off") {
    double len = uniform(kFaultLenMin, kFaultLenMax);
    st_.StopHost();
    hostBackAt_ = say_.Now() + len;
    say_(fmt::format("  the share host is off for {:.0f} s", len));
  } else if (kind == "reset" || kind == "502") {
    double len = uniform(kFaultLenMin, kFaultLenMax);
    base::WriteFileAtomic(faultFile_, kind + "\n", 0644);
    faultFileOffAt_ = say_.Now() + len;
    say_(fmt::format("  for {:.0f} s", len));
  } else if (kind == "cupsd") {
    say_("  " + cupsd_.Restart(uniform(0, 3)));
  } else if (kind == "cancel") {
    cancelOne();
  }
}

void Soak::drain() {
  auto t0 = clk::now();
  say_("drain: the host is healthy; whatever still waits after " + std::to_string(kReleaseAfter.count()) +
       " s is released through the page");
  std::map<int, clk::time_point> seen;
  std::set<int> released;
  auto quietSince = clk::now();
  size_t lastArrivals = soak::ReadArrivals(st_.received()).size();
  while (clk::now() - t0 < kDrainLimit) {
    collectHistory();
    Json waiting = st_.Waiting();
    std::string queue = st_.QueueJobs();
    size_t arrivals = soak::ReadArrivals(st_.received()).size();
    bool idle = waiting.is_array() && waiting.empty() && queue.empty() && arrivals == lastArrivals;
    if (!idle) quietSince = clk::now();
    lastArrivals = arrivals;
    if (clk::now() - quietSince >= kQuiet) break;
    if (waiting.is_array()) {
      for (const auto& w : waiting) {
        int job = w.value("job", 0);
        if (job <= 0) continue;  // not handed back to CUPS yet: the service does that itself
        auto [it, fresh] = seen.emplace(job, clk::now());
        if (fresh || clk::now() - it->second < kReleaseAfter || released.count(job)) continue;
        auto reply = UiPost("/api/release", {{"job", job}});
        released.insert(job);
        ++releases_[w.value("state", "")];
        say_(fmt::format("  released waiting job {} ({}, {}, {} attempts, \"{}\"): {}", job, w.value("doc", ""),
                         w.value("state", ""), w.value("attempts", 0), w.value("error", ""), reply.dump()));
      }
    }
    std::this_thread::sleep_for(5s);
  }
  drainSeconds_ = std::chrono::duration<double>(clk::now() - t0).count();
  say_(fmt::format("drain ended after {:.0f} s", drainSeconds_));
}

void Soak::collectHistory() {
  historyAt_ = say_.Now();
  std::istringstream in(base::ReadFile(st_.data() + "/jobs.log").value_or(""));
  std::ofstream all(logDir_ + "/history.log", std::ios::app);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || !historySeen_.insert(line).second) continue;
    history_.push_back(line);
    all << line << "\n";
  }
}

std::string Soak::historyOf(const std::string& title) {
  std::string out;
  for (const auto& line : history_) {
    if (line.find("\"doc\":\"" + title + "\"") != std::string::npos) out += "      history: " + line + "\n";
  }
  return out;
}

int Soak::report() {
  auto arrivals = soak::ReadArrivals(st_.received());
  std::map<int, std::vector<std::string>> got;
  int unknown = 0, afterLpFailure = 0;
  std::lock_guard lock(mu_);
  std::set<int> known;
  for (const auto& j : jobs_) known.insert(j.n);
  for (const auto& a : arrivals) {
    if (known.count(a.job)) {
      got[a.job].push_back(a.file);
    } else if (lpFailed_.count(a.job)) {
      ++afterLpFailure;
    } else {
      ++unknown;
    }
  }

  std::vector<std::string> lost, doubled, incomplete, cancelledPrinted;
  int raw = 0, cancelled = 0;
  std::map<std::string, int> cancelledBy;
  std::map<std::string, int> lostBy;
  int64_t bytes = 0;
  auto describe = [&](const SoakJob& j, const std::string& what) {
    return fmt::format("  {} {} ({}, {} pages, {} bytes, CUPS job {}, printed at {:.1f} s{})\n{}", what, j.title,
                       j.raw ? "raw" : "filtered", j.pages, j.bytes, j.cupsJob, j.at,
                       j.cancelled ? ", cancelled " + j.cancelHow : "", historyOf(j.title));
  };
  for (const auto& j : jobs_) {
    raw += j.raw;
    bytes += j.bytes;
    const auto& files = got[j.n];
    if (j.cancelled) {
      ++cancelled;
      ++cancelledBy[j.cancelHow];
      if (!files.empty()) cancelledPrinted.push_back(describe(j, "cancelled but printed " + std::to_string(files.size()) + "x"));
      continue;
    }
    if (files.empty()) {
      // What the service last recorded of it tells how it went.
      std::string h = historyOf(j.title);
      auto last = h.rfind("      history: ");
      bool refused = last != std::string::npos && h.find("交给打印机失败", last) != std::string::npos;
      ++lostBy[refused ? "after a 502 answer" : h.empty() ? "with no record of its own" : "otherwise"];
      lost.push_back(describe(j, "lost"));
    }
    if (files.size() > 1) doubled.push_back(describe(j, "printed " + std::to_string(files.size()) + "x"));
    for (const auto& f : files) {
      if (auto why = soak::Incomplete(j, f); !why.empty()) {
        incomplete.push_back(describe(j, "incomplete (" + fs::path(f).filename().string() + ": " + why + ")"));
      }
    }
  }

  std::string faults;
  int total = 0;
  for (const char* k : kKinds) {
    faults += fmt::format("{}{} {}", faults.empty() ? "" : ", ", k, faults_[k]);
    total += faults_[k];
  }
  std::string rel;
  for (const auto& [state, count] : releases_) rel += fmt::format("{}{} {}", rel.empty() ? "" : ", ", count, state);

  std::string out;
  out += fmt::format("soak: seed {}, {:.1f} minutes of jobs and faults, drained in {:.0f} s\n", opt_.seed,
                     opt_.minutes, drainSeconds_);
  out += fmt::format("jobs: {} printed with lp ({} raw, {} filtered; {:.1f} MiB), {} cancelled ({} on the page, "
                     "{} waiting in CUPS, {} in CUPS while being sent), {} refused by lp\n",
                     jobs_.size(), raw, jobs_.size() - raw, bytes / 1048576.0, cancelled, cancelledBy["page"],
                     cancelledBy["cups"], cancelledBy["cups-sending"], lpFailed_.size());
  out += fmt::format("faults: {} ({}); cancels with nothing to cancel: {}\n", total, faults, cancelNone_);
  // How often the host's print system refused a job ("502"), as the service recorded it.
  int refused = 0;
  for (const auto& line : history_) refused += line.find("交给打印机失败") != std::string::npos;
  out += fmt::format("the host answered 502 to {} uploads\n", refused);
  out += fmt::format("released in the drain: {}\n", rel.empty() ? "none" : rel);
  out += fmt::format("lost: {}, doubled: {}, incomplete: {}, printed though cancelled: {}", lost.size(),
                     doubled.size(), incomplete.size(), cancelledPrinted.size());
  out += fmt::format(", arrivals of no job: {}, arrivals of jobs lp refused: {}\n", unknown, afterLpFailure);
  if (!lost.empty()) {
    std::string how;
    for (const auto& [why, count] : lostBy) how += fmt::format("{}{} {}", how.empty() ? "" : ", ", count, why);
    out += "lost, by the service's last record of the job: " + how + "\n";
  }
  for (const auto* list : {&lost, &doubled, &incomplete, &cancelledPrinted}) {
    for (const auto& line : *list) out += line;
  }
  out += fmt::format("repeat: bench/soak --seed {} --minutes {}\n", opt_.seed, opt_.minutes);
  std::cout << "\n" << out << std::flush;
  std::ofstream(logDir_ + "/report.txt") << out;
  bool bad = !lost.empty() || !doubled.empty() || !incomplete.empty() || !cancelledPrinted.empty() || unknown > 0;
  return bad ? 1 : 0;
}

int Soak::Run() {
  say_(fmt::format("soak: seed {}, {} minutes; log in {}", opt_.seed, opt_.minutes, logDir_));
  fs::create_directories(st_.root() + "/jobs");
  faultFile_ = st_.root() + "/host-fault";
  base::WriteFileAtomic(faultFile_, "", 0644);
  st_.StartHost(kHostPort, {"-fault-file", faultFile_});
  st_.StartService();
  st_.AddPrinter({"127.0.0.1"}, kHostPort);
  say_("queue " + st_.queue() + " forwards to the test share host at 127.0.0.1:" + std::to_string(kHostPort));

  double until = opt_.minutes * 60;
  std::thread submitter([&] { submitLoop(until); });
  double nextFault = uniform(kFaultGapMin, kFaultGapMax);
  try {
    while (say_.Now() < until) {
      endLasting(false);
      if (say_.Now() - historyAt_ >= 3) collectHistory();
      if (say_.Now() >= nextFault) {
        // One of each lasting kind at a time: another is chosen while
        // the host is off or already misbehaves.
        std::string kind;
        do {
          kind = kKinds[std::uniform_int_distribution<size_t>(0, std::size(kKinds) - 1)(rng_)];
        } while ((kind == "host-off" && hostBackAt_ >= 0) ||
                 ((kind == "reset" || kind == "502") && faultFileOffAt_ >= 0));
        fault(kind);
        nextFault = say_.Now() + uniform(kFaultGapMin, kFaultGapMax);
      }
      std::this_thread::sleep_for(200ms);
    }
  } catch (...) {
    stopJobs_ = true;
    submitter.join();
    throw;
  }
  stopJobs_ = true;
  submitter.join();
  endLasting(true);
  drain();
  // Late copies of a job show up here too.
  std::this_thread::sleep_for(10s);
  saveServiceLog(st_.ServiceLog());
  collectHistory();
  return report();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--seed" || a == "--minutes") && i + 1 < argc) {
      std::string v = argv[++i];
      try {
        if (a == "--seed") o.seed = std::stoull(v);
        if (a == "--minutes") o.minutes = std::stod(v);
      } catch (...) {
        usage();
        return 2;
      }
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      usage();
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::cerr << "soak: runs as root (it makes namespaces, mounts and its own CUPS daemon)\n";
    return 2;
  }
  // Namespaces of its own with a private CUPS daemon: the sandbox runs this
  // program again inside them.
  if (const char* in = std::getenv("RVZ_IN_SANDBOX"); in == nullptr || std::string(in) != "1") {
    std::string self = fs::read_symlink("/proc/self/exe");
    std::vector<std::string> args{"/bin/bash", std::string(RVZ_SOURCE_DIR) + "/scripts/sandbox.sh", self, "--seed",
                                  std::to_string(o.seed), "--minutes", fmt::format("{}", o.minutes)};
    if (o.keep) args.push_back("--keep");
    std::vector<char*> cargs;
    for (auto& s : args) cargs.push_back(s.data());
    cargs.push_back(nullptr);
    ::unsetenv("RVZ_IN_SANDBOX");
    ::execv(cargs[0], cargs.data());
    std::perror("soak: bash");
    return 3;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string logDir = fmt::format("/tmp/rvz-soak-{}-{}", o.seed, ::getpid());
  fs::create_directories(logDir);
  int status = 3;
  try {
    Soak s(o, logDir);
    status = s.Run();
  } catch (const std::exception& e) {
    std::cout << "soak: the run failed: " << e.what() << "\nrepeat: bench/soak --seed " << o.seed << " --minutes "
              << o.minutes << "\n";
    status = 3;
  }
  if (status == 0 && !o.keep) {
    std::error_code ec;
    fs::remove_all(logDir, ec);
  } else {
    std::cout << "the run's log: " << logDir << "\n";
  }
  return status;
}
