// The fault soak (root): the real service, a private CUPS daemon, the test
// share host and this product's own share host, inside network and mount
// namespaces of their own (scripts/sandbox.sh); jobs printed with lp every
// few seconds, and every 10 to 25 seconds a fault from a seeded schedule.
//
// The jobs: one to three documents (lp -d Q a.pdf b.pdf c.pdf), PDFs of
// mixed sizes and sometimes a text file among them; raw or filtered; some
// with options (copies, media); some from a slow producer (a filter of the
// sandbox's CUPS that passes each document on over 25 to 35 s, slower than
// a share host's grace for a request body: bench/soak_cups.h); about one
// in three to the own share host (bench/soak_own_host.h), whose queue's
// device is the soak's paper (bench/soak_cups.h), the others to the test
// share host.
//
// The faults:
//   kill      SIGKILL of the service, restarted after a moment
//   term      SIGTERM of the service (it may take 30 s to stop), restarted
//   host-off  the test share host stopped for 15 to 40 s
//   reset     the test share host resets every upload for 15 to 40 s
//   502       the test share host's print system refuses every job for 15 to 40 s
//   late      for 15 to 40 s the test share host takes every job whole and
//             answers only 60 to 120 s later: OK, or (one in two) a 502
//   busy      the test share host answers every upload 503 "共享端正忙，请稍后再试"
//             for 15 to 40 s
//   cupsd     CUPS's daemon stopped and started again
//   cancel    the user cancels a job: a waiting one on the page, one that
//             waits in CUPS, or the one CUPS is sending
//   own-kill  SIGKILL of the own share host, at any moment or while it
//             receives or prints a job, restarted after a moment
// At the end the hosts are healthy, whatever waits is released through the
// page's API until the queues are empty, and every document must have
// arrived exactly once, whole, after the documents before it in its job,
// with its job's options; a cancelled one not after its cancel.
//
//   soak [--seed N] [--minutes M] [--skip KIND,...] [--keep]
//
// Prints the jobs, the faults by kind, what was lost, doubled, incomplete,
// out of order, printed with other options or printed after its cancel, in
// total and by kind of fault and job, and the seed that repeats the
// schedule. The run's log (timeline, the services' logs, the job history)
// stays in /tmp/rvz-soak-SEED-PID when something went wrong or with
// --keep. Exit status: 0 clean, 1 a document went wrong, 2 wrong use, 3 the
// run itself failed.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/soak_cups.h"
#include "bench/soak_jobs.h"
#include "bench/soak_own_host.h"
#include "bench/soak_report.h"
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
using testing_support::Json;
using testing_support::PortOpen;
using testing_support::Stage;
using testing_support::Tool;
using testing_support::UiPost;
namespace fs = std::filesystem;
using soak::FaultEvent;
using soak::OwnHost;
using soak::SoakDoc;
using soak::SoakJob;

constexpr int kHostPort = 9640;
// Faults come every 10 to 25 s; those that last, last 15 to 40 s.
constexpr double kFaultGapMin = 10, kFaultGapMax = 25;
constexpr double kFaultLenMin = 15, kFaultLenMax = 40;
// A late answer comes 60 to 120 s after the job was taken: around the 90 s
// that CUPS's socket backend waits for its device after the last byte.
constexpr double kLateMin = 60, kLateMax = 120;
// A slow producer takes 25 to 35 s for each document: more than the share
// host's 20 s grace for a request body.
constexpr int kTrickleMin = 25, kTrickleMax = 35;
// A job every 2 to 6 s.
constexpr double kJobGapMin = 2, kJobGapMax = 6;
// A kill of the own share host "while it prints" waits this long for a job.
constexpr auto kOwnPrintingWait = 30s;
// In the drain, a job that still waits this long is released by the "user".
constexpr auto kReleaseAfter = 30s;
// The queues must stay empty this long before the count.
constexpr auto kQuiet = 30s;
constexpr auto kDrainLimit = 20min;
// In the drain, how long a queue may print a job CUPS no longer has.
constexpr auto kStuckQueue = 60s;

const std::vector<std::string> kFaultKinds = {"kill", "term",  "host-off", "reset", "502",
                                              "late", "busy",  "cupsd",    "cancel", "own-kill"};
// Kinds of job that --skip can leave out, beside the faults.
const std::vector<std::string> kJobKinds = {"docs", "text", "slow", "own"};

struct Options {
  uint64_t seed = 0;
  double minutes = 30;
  bool keep = false;
  std::set<std::string> skip;
  std::string skipText;
};

void usage() {
  std::cerr << "usage: soak [--seed N] [--minutes M] [--skip KIND,...] [--keep]\n"
               "  --seed N     the schedule's seed (default: from the clock); printed at the start and the end\n"
               "  --minutes M  how long faults and jobs go on (default 30; may be fractional)\n"
               "  --skip K,..  leave kinds out: the faults kill, term, host-off, reset, 502, late, busy, cupsd,\n"
               "               cancel, own-kill; the jobs docs (of several documents), text (a text document\n"
               "               among them), slow (slow producers), own (the own share host, and own-kill)\n"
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

class Soak {
 public:
  Soak(Options o, std::string logDir)
      : opt_(std::move(o)), logDir_(std::move(logDir)), start_(clk::now()),
        startEpoch_(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()),
        say_(start_, logDir_ + "/timeline.txt"), rng_(opt_.seed), docRng_(opt_.seed ^ 0x9e3779b97f4a7c15ULL) {}

  int Run();

 private:
  bool on(const std::string& kind) const { return !opt_.skip.count(kind); }
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }
  int docInt(int a, int b) { return std::uniform_int_distribution<int>(a, b)(docRng_); }
  void addOwnRemote();
  void submitLoop(double until);
  void submitOne(int n);
  std::string queueOf(const SoakJob& j) const { return j.own ? ownQueue_ : st_.queue(); }
  void fault(const std::string& kind);
  size_t openEvent(const std::string& kind);
  void closeEvent(size_t& at, double extra = 0);
  void endLasting(bool all);
  void restartService(int sig);
  void killOwnHost();
  void restartCupsd();
  void cancelOne();
  bool markCancelled(int n, const std::string& how, double at);
  void drain();
  void unstickCups();
  int report();
  size_t arrivals();
  void saveServiceLog(const std::string& log);
  void collectHistory();

  Options opt_;
  std::string logDir_;
  clk::time_point start_;
  double startEpoch_;
  Timeline say_;
  std::mt19937_64 rng_, docRng_;
  testing_support::SandboxCupsd cupsd_;  // outlives the stage, whose clean-up needs CUPS
  Stage st_;
  std::unique_ptr<OwnHost> own_;
  std::string ownQueue_;
  std::string faultFile_;

  std::mutex mu_;  // guards jobs_, lpFailed_ and events_
  std::vector<SoakJob> jobs_;
  std::set<int> lpFailed_;
  std::vector<FaultEvent> events_;
  std::atomic<bool> stopJobs_{false};

  std::map<std::string, int> faults_;
  int cancelNone_ = 0;
  // The lasting faults now in force: when they end, and their events.
  double hostBackAt_ = -1, faultFileOffAt_ = -1, faultFileTail_ = 0, lateUntil_ = 0;
  size_t hostOffEvent_ = SIZE_MAX, faultFileEvent_ = SIZE_MAX;
  std::map<std::string, int> releases_;
  // Every record the service's job history held at some look: the file
  // keeps only the newest 300.
  std::vector<std::string> history_;
  std::set<std::string> historySeen_;
  double historyAt_ = 0;
  double drainSeconds_ = 0;
  double endOfFaults_ = 0;
  std::optional<clk::time_point> stuckSince_;
  int cupsUnstuck_ = 0;
};

// Links every file of `from` into `to` (a copy where a link can't be made).
void keepFolder(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  for (const auto& e : fs::recursive_directory_iterator(from, ec)) {
    auto rel = fs::relative(e.path(), from, ec);
    if (e.is_directory()) {
      fs::create_directories(fs::path(to) / rel, ec);
      continue;
    }
    fs::create_hard_link(e.path(), fs::path(to) / rel, ec);
    if (ec) fs::copy_file(e.path(), fs::path(to) / rel, ec);
  }
}

void Soak::saveServiceLog(const std::string& log) {
  std::ofstream(logDir_ + "/service.log", std::ios::app) << log << "----- (service stopped)\n";
}

void Soak::addOwnRemote() {
  auto add = UiPost("/api/add", {{"addr", OwnHost::kAddr}, {"key", ""}, {"printer", OwnHost::kPrinter}, {"name", "自家共享端"}});
  if (!add.is_object() || add.value("ok", false) != true) {
    throw std::runtime_error("adding the own share host's printer failed: " + add.dump() + "\nit logged:\n" +
                             own_->Log());
  }
  auto cfg = Json::parse(testing_support::Slurp(st_.data() + "/config.json"));
  for (const auto& r : cfg["remotes"]) {
    if (r.value("printer", "") != OwnHost::kPrinter) continue;
    ownQueue_ = r.value("queue", "");
    int port = r.value("localPort", 0);
    if (!testing_support::Eventually([&] { return PortOpen(port); }, 10s)) {
      throw std::runtime_error("the own share host printer's forwarder does not listen on " + std::to_string(port));
    }
  }
  if (ownQueue_.empty()) throw std::runtime_error("the own share host's printer has no queue: " + cfg.dump());
}

void Soak::submitOne(int n) {
  SoakJob j;
  j.n = n;
  j.title = fmt::format("soak-{:04d}.pdf", n);
  j.own = own_ && on("own") && docInt(0, 2) == 0;
  int docs = 1;
  if (on("docs")) {
    int r = docInt(0, 99);
    docs = r < 60 ? 1 : r < 85 ? 2 : 3;
  }
  if (on("slow") && docInt(0, 99) < 4) {
    j.trickle = docInt(kTrickleMin, kTrickleMax);
    docs = std::min(docs, 2);  // each document trickles: a queue is held long enough
  }
  j.raw = j.trickle == 0 && docInt(0, 9) < 7;
  int textAt = -1;
  if (!j.raw && j.trickle == 0 && docs > 1 && on("text") && docInt(0, 9) < 4) textAt = docInt(0, docs - 1);
  // CUPS's socket backend sends a raw job once for each copy itself: copies
  // only where a filter stands between.
  if (!j.raw && docInt(0, 3) == 0) j.copies = 2;
  if (docInt(0, 3) == 0) j.media = "Letter";

  std::string kinds;
  for (int d = 1; d <= docs; ++d) {
    SoakDoc doc;
    std::string data;
    if (d - 1 == textAt) {
      doc.text = true;
      doc.path = fmt::format("{}/jobs/soak-{:04d}-{}.txt", st_.root(), n, d);
      data = soak::SoakText(n, d, opt_.seed);
      kinds += (d > 1 ? ", " : "") + std::string("text");
    } else {
      int size = docInt(0, 99);
      size_t padding = 0;
      std::string kind = "small";
      if (j.trickle > 0) {
        // A slow producer's documents stay small, so that they come slower
        // than a share host takes as a body's pace: some so small that no
        // compressed byte leaves before the host's grace ends, some large
        // enough that the compressor sends a first block within it.
        if (size >= 50) {
          padding = std::uniform_int_distribution<size_t>(24 << 10, 40 << 10)(docRng_);
          kind = "medium";
        }
      } else if (size >= 85) {
        padding = std::uniform_int_distribution<size_t>(2 << 20, 6 << 20)(docRng_) / static_cast<size_t>(docs);
        kind = "large";
      } else if (size >= 50) {
        padding = std::uniform_int_distribution<size_t>(64 << 10, 1 << 20)(docRng_);
        kind = "medium";
      }
      doc.pages = docInt(1, 4);
      doc.path = fmt::format("{}/jobs/soak-{:04d}-{}.pdf", st_.root(), n, d);
      data = soak::SoakPDF(n, d, opt_.seed, doc.pages, padding, docRng_);
      kinds += fmt::format("{}{} {} pages", d > 1 ? ", " : "", kind, doc.pages);
    }
    doc.bytes = static_cast<int64_t>(data.size());
    base::WriteFileAtomic(doc.path, data, 0644);
    j.docs.push_back(std::move(doc));
  }

  std::vector<std::string> args{"-d", queueOf(j), "-t", j.title};
  if (j.raw) args.insert(args.end(), {"-o", "raw"});
  if (j.copies > 0) args.insert(args.end(), {"-n", std::to_string(j.copies)});
  if (!j.media.empty()) args.insert(args.end(), {"-o", "media=" + j.media});
  if (j.trickle > 0) {
    args.insert(args.end(), {"-o", std::string("document-format=") + soak::kSlowFormat, "-o",
                             fmt::format("{}={:.0f}", soak::kTrickleOption, j.trickle)});
  }
  for (const auto& d : j.docs) args.push_back(d.path);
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
  std::string extra;
  if (j.trickle > 0) extra += fmt::format(", slow {:.0f} s a document", j.trickle);
  if (j.copies > 0) extra += fmt::format(", copies {}", j.copies);
  if (!j.media.empty()) extra += ", media " + j.media;
  say_(fmt::format("job {} ({}; {}{}; to the {} share host) is CUPS job {}", j.title, kinds,
                   j.raw ? "raw" : "filtered", extra, j.own ? "own" : "test", j.cupsJob));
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

size_t Soak::openEvent(const std::string& kind) {
  std::lock_guard lock(mu_);
  double now = say_.Now();
  events_.push_back(FaultEvent{kind, now, now, 0});
  return events_.size() - 1;
}

void Soak::closeEvent(size_t& at, double extra) {
  std::lock_guard lock(mu_);
  if (at < events_.size()) events_[at].to = say_.Now() + extra;
  at = SIZE_MAX;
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

void Soak::killOwnHost() {
  bool whilePrinting = uniform(0, 1) < 0.5;
  std::string when = "at a random moment";
  if (whilePrinting) {
    auto until = clk::now() + kOwnPrintingWait;
    bool printing = false;
    while (!(printing = own_->Printing()) && clk::now() < until) std::this_thread::sleep_for(100ms);
    when = printing ? "while it had a job" : "after waiting in vain for a job";
  }
  own_->Kill();
  double pause = uniform(0.5, 3);
  std::this_thread::sleep_for(std::chrono::duration<double>(pause));
  own_->StartService();
  say_(fmt::format("  the own share host was killed {}, started again {:.1f} s later", when, pause));
}

void Soak::restartCupsd() {
  auto t0 = clk::now();
  std::string why = cupsd_.Stop();
  if (why.empty()) {
    std::this_thread::sleep_for(std::chrono::duration<double>(uniform(0, 3)));
    why = cupsd_.Start();
  }
  say_("  " + (why.empty() ? fmt::format("CUPS away for {:.1f} s",
                                         std::chrono::duration<double>(clk::now() - t0).count())
                           : why));
}

bool Soak::markCancelled(int n, const std::string& how, double at) {
  std::lock_guard lock(mu_);
  for (auto& j : jobs_) {
    if (j.n == n) {
      j.cancelled = true;
      j.cancelHow = how;
      j.cancelAt = at;
      events_.push_back(FaultEvent{"cancel", at, at, n});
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
  std::map<int, std::string> queueOfJob;
  for (const auto& queue : {st_.queue(), ownQueue_}) {
    if (queue.empty()) continue;
    auto states = ipp.jobStates(queue);
    if (!states) continue;
    for (const auto& s : *states) {
      auto state = s.Int("job-state");
      if (state != 3 && state != 4 && state != 5) continue;
      auto id = static_cast<int>(s.Int("job-id"));
      if (auto attrs = ipp.jobAttributes(id)) {
        if (int n = soak::JobNumberIn(attrs->get("job-name")); n > 0) {
          (state == 5 ? cupsSending : cupsWaiting).emplace_back(id, n);
          queueOfJob[id] = queue;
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
  double at = say_.Now();
  if (how == "page") {
    auto reply = UiPost("/api/cancel", {{"job", id}});
    bool ok = reply == Json({{"ok", true}});
    if (ok) markCancelled(n, how, at);
    say_(fmt::format("  on the page: cancel of waiting job {} (soak-{:04d}): {}", id, n, reply.dump()));
  } else {
    auto r = Tool("/usr/bin/cancel", {queueOfJob[id] + "-" + std::to_string(id)});
    if (r.ok()) markCancelled(n, how, at);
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
    closeEvent(hostOffEvent_);
    say_("the share host is back");
  }
  if (faultFileOffAt_ >= 0 && (all || now >= faultFileOffAt_)) {
    base::WriteFileAtomic(faultFile_, "", 0644);
    faultFileOffAt_ = -1;
    closeEvent(faultFileEvent_, faultFileTail_);
    say_("the share host behaves again");
  }
}

void Soak::fault(const std::string& kind) {
  ++faults_[kind];
  say_("fault " + kind);
  if (kind == "cancel") {
    cancelOne();
    return;
  }
  size_t ev = openEvent(kind);
  if (kind == "kill") {
    restartService(SIGKILL);
  } else if (kind == "term") {
    restartService(SIGTERM);
  } else if (kind == "own-kill") {
    killOwnHost();
  } else if (kind == "cupsd") {
    restartCupsd();
  } else if (kind == "host-off") {
    double len = uniform(kFaultLenMin, kFaultLenMax);
    st_.StopHost();
    hostBackAt_ = say_.Now() + len;
    hostOffEvent_ = ev;
    say_(fmt::format("  the share host is off for {:.0f} s", len));
    return;
  } else {
    // The faults of the test share host's fault file.
    double len = uniform(kFaultLenMin, kFaultLenMax);
    std::string text = kind;
    faultFileTail_ = 0;
    if (kind == "late") {
      double late = uniform(kLateMin, kLateMax);
      bool refuse = uniform(0, 1) < 0.5;
      text = fmt::format("late {:.0f}{}", late, refuse ? " 502" : "");
      faultFileTail_ = late;
      lateUntil_ = say_.Now() + len + late;
      say_(fmt::format("  answers {:.0f} s late{}", late, refuse ? ", refusing every job (502)" : ""));
    }
    base::WriteFileAtomic(faultFile_, text + "\n", 0644);
    faultFileOffAt_ = say_.Now() + len;
    faultFileEvent_ = ev;
    say_(fmt::format("  for {:.0f} s", len));
    return;
  }
  closeEvent(ev);
}

size_t Soak::arrivals() {
  return soak::CountArrivals(st_.received()) + (own_ ? soak::CountArrivals(own_->paperDir()) : 0);
}

// CUPS 2.4 can keep a queue "printing" a job it has already cancelled: a
// job of several documents cancelled while the print system sends it (it
// happened after a restart of the print system) leaves its backend waiting
// for the next document, which never comes, and the queue sends nothing
// else. `lpstat -p` then says "now printing QUEUE-0". A user restarts the
// print system; so does the drain, once such a queue has been stuck that
// long, so that the jobs behind it are counted.
void Soak::unstickCups() {
  std::string printers = Tool(macprint::kLpstat, {"-p"}).output;
  static const std::regex stuck("printer (\\S+) now printing \\S+-0\\.");
  std::smatch m;
  if (!std::regex_search(printers, m, stuck)) {
    stuckSince_.reset();
    return;
  }
  if (!stuckSince_) stuckSince_ = clk::now();
  if (clk::now() - *stuckSince_ < kStuckQueue) return;
  say_("  CUPS keeps " + m[1].str() + " printing a job it no longer has: the print system is restarted");
  ++cupsUnstuck_;
  restartCupsd();
  stuckSince_.reset();
}

void Soak::drain() {
  auto t0 = clk::now();
  say_("drain: the hosts are healthy; whatever still waits after " + std::to_string(kReleaseAfter.count()) +
       " s is released through the page");
  std::map<int, clk::time_point> seen;
  std::set<int> released;
  auto quietSince = clk::now();
  size_t lastArrivals = arrivals();
  while (clk::now() - t0 < kDrainLimit) {
    collectHistory();
    Json waiting = st_.Waiting();
    // Every queue of the sandbox: the service's and the own share host's.
    std::string queue = Tool(macprint::kLpstat, {"-o"}).output;
    size_t now = arrivals();
    bool idle = waiting.is_array() && waiting.empty() && queue.empty() && now == lastArrivals;
    if (!idle) quietSince = clk::now();
    lastArrivals = now;
    if (clk::now() - quietSince >= kQuiet) break;
    unstickCups();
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

int Soak::report() {
  soak::SoakRun run;
  run.seed = opt_.seed;
  run.minutes = opt_.minutes;
  run.skipped = opt_.skipText;
  run.drainSeconds = drainSeconds_;
  run.startEpoch = startEpoch_;
  run.endOfFaults = endOfFaults_;
  run.arrivals = soak::ReadArrivals(st_.received(), false);
  if (own_) {
    auto paper = soak::ReadArrivals(own_->paperDir(), true);
    run.arrivals.insert(run.arrivals.end(), paper.begin(), paper.end());
    std::error_code ec;
    for (auto it = fs::directory_iterator(own_->paperDir() + "/torn", ec); it != fs::directory_iterator(); ++it) {
      run.torn += it->path().extension() == ".pdf";
    }
  }
  run.faultKinds = kFaultKinds;
  run.faultCounts = faults_;
  run.cancelNone = cancelNone_;
  run.releases = releases_;
  run.cupsUnstuck = cupsUnstuck_;
  run.history = history_;
  {
    std::lock_guard lock(mu_);
    run.jobs = jobs_;
    run.lpFailed = lpFailed_;
    run.events = events_;
  }
  auto rep = soak::Tally(run);
  std::cout << "\n" << rep.text << std::flush;
  std::ofstream(logDir_ + "/report.txt") << rep.text;
  if (rep.bad || opt_.keep) {
    // What the printers stored stays with the log (linked, not copied).
    keepFolder(st_.received(), logDir_ + "/received");
    if (own_) keepFolder(own_->paperDir(), logDir_ + "/own-paper");
    // What the sandbox's CUPS logged, and how it ended each job.
    std::error_code ignored;
    std::filesystem::copy("/var/log/cups", logDir_ + "/cups-log",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing,
                          ignored);
    std::ofstream(logDir_ + "/cups-jobs.txt")
        << "completed:\n"
        << Tool(macprint::kLpstat, {"-W", "completed", "-l", "-o"}).output << "\nnot completed:\n"
        << Tool(macprint::kLpstat, {"-W", "not-completed", "-l", "-o"}).output;
  }
  return rep.bad ? 1 : 0;
}

int Soak::Run() {
  say_(fmt::format("soak: seed {}, {} minutes; log in {}", opt_.seed, opt_.minutes, logDir_));
  fs::create_directories(st_.root() + "/jobs");
  soak::InstallSoakPrograms(st_.root() + "/cupsbin", cupsd_);
  say_("the sandbox's CUPS has the soak's slow filter and paper");
  if (on("own")) {
    own_ = std::make_unique<OwnHost>(st_.root());
    own_->Start();
    say_(std::string("the own share host shares ") + OwnHost::kPrinter + " at " + OwnHost::kAddr + ":9640");
  }
  faultFile_ = st_.root() + "/host-fault";
  base::WriteFileAtomic(faultFile_, "", 0644);
  st_.StartHost(kHostPort, {"-fault-file", faultFile_});
  st_.StartService();
  st_.AddPrinter({"127.0.0.1"}, kHostPort);
  say_("queue " + st_.queue() + " forwards to the test share host at 127.0.0.1:" + std::to_string(kHostPort));
  if (own_) {
    addOwnRemote();
    say_("queue " + ownQueue_ + " forwards to the own share host");
  }

  std::vector<std::string> kinds;
  for (const auto& k : kFaultKinds) {
    if (on(k) && (k != "own-kill" || own_)) kinds.push_back(k);
  }
  double until = opt_.minutes * 60;
  std::thread submitter([&] { submitLoop(until); });
  double nextFault = uniform(kFaultGapMin, kFaultGapMax);
  try {
    while (say_.Now() < until) {
      endLasting(false);
      if (say_.Now() - historyAt_ >= 3) collectHistory();
      if (say_.Now() >= nextFault) {
        // One of each lasting kind at a time: another is chosen while the
        // host is off or its fault file already names a fault. Nor is the
        // host stopped while it holds late answers (that would cut them),
        // nor are answers made late while it is off.
        std::vector<std::string> now;
        for (const auto& k : kinds) {
          bool fileFault = k == "reset" || k == "502" || k == "late" || k == "busy";
          if (k == "host-off" && (hostBackAt_ >= 0 || say_.Now() < lateUntil_)) continue;
          if (fileFault && faultFileOffAt_ >= 0) continue;
          if (k == "late" && hostBackAt_ >= 0) continue;
          now.push_back(k);
        }
        if (!now.empty()) fault(now[std::uniform_int_distribution<size_t>(0, now.size() - 1)(rng_)]);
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
  endOfFaults_ = say_.Now();
  drain();
  // Late copies of a job show up here too.
  std::this_thread::sleep_for(10s);
  saveServiceLog(st_.ServiceLog());
  if (own_) std::ofstream(logDir_ + "/own-host.log") << own_->Log();
  collectHistory();
  return report();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--seed" || a == "--minutes" || a == "--skip") && i + 1 < argc) {
      std::string v = argv[++i];
      try {
        if (a == "--seed") o.seed = std::stoull(v);
        if (a == "--minutes") o.minutes = std::stod(v);
      } catch (...) {
        usage();
        return 2;
      }
      if (a == "--skip") {
        std::stringstream in(v);
        for (std::string k; std::getline(in, k, ',');) {
          if (k.empty()) continue;
          if (std::find(kFaultKinds.begin(), kFaultKinds.end(), k) == kFaultKinds.end() &&
              std::find(kJobKinds.begin(), kJobKinds.end(), k) == kJobKinds.end()) {
            std::cerr << "soak: no kind \"" << k << "\"\n";
            usage();
            return 2;
          }
          o.skip.insert(k);
        }
        o.skipText = v;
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
    if (!o.skipText.empty()) args.insert(args.end(), {"--skip", o.skipText});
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
              << o.minutes << (o.skipText.empty() ? "" : " --skip " + o.skipText) << "\n";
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
