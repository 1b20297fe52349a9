/*
 * Judges a finished run and writes its report. Tally first sorts the documents found in each
 * stored file under their job and document number, then goes through the jobs, compares what came
 * with what was asked, and works out which faults were in force meanwhile. Each job's bad counts
 * go to the totals, to the row of every kind it met and, if just one kind applies, to that kind's
 * row in the second table. The text is put together last from these counts and the lines noted on
 * the way.
 */
#include "bench/soak_report.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/file.h"

namespace soak {

namespace fs = std::filesystem;

namespace {

// A job whose end nothing tells is taken to have run this long.
constexpr double kUnsettledWindow = 180;

// The columns of the table by kind, and of the total.
enum Bad { kLost, kDoubled, kIncomplete, kCancelledPrinted, kOutOfOrder, kWrongOptions, kBadKinds };
// Both this and kBadColumns are indexed by Bad and must keep its order. A new kind goes before
// kBadKinds and needs an entry in each array; a forgotten one would compile and leave a null
// pointer.
const char* const kBadNames[kBadKinds] = {"lost",         "doubled",      "incomplete", "printed though cancelled",
                                          "out of order", "other options"};
// Kept short because the columns are 11 wide and a longer heading would push the row out of line.
const char* const kBadColumns[kBadKinds] = {"lost", "doubled", "incomplete", "cancelled", "order", "options"};

// A job history record's time ("YYYY-MM-DD hh:mm:ss", local) in seconds
// since the epoch; 0 when it has none.
double recordTime(const std::string& line) {
  // The 8 added below is the length of the searched text, so that parsing starts at the year.
  auto at = line.find("\"time\":\"");
  if (at == std::string::npos) return 0;
  std::tm tm{};
  if (::strptime(line.c_str() + at + 8, "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return 0;
  // Lets mktime work out whether summer time applied. Left at 0 it would claim standard time and
  // put summer records an hour off.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

// Searches the record's raw text. The closing quote keeps soak-0001 from matching soak-00010. A
// title that JSON would escape, with a quote or a backslash in it, would not be found.
std::string historyOf(const SoakRun& run, const std::string& title) {
  std::string out;
  for (const auto& line : run.history) {
    if (line.find("\"doc\":\"" + title + "\"") != std::string::npos) out += "      history: " + line + "\n";
  }
  return out;
}

// Gives, for example, "2 documents [3 p. 5000 B, text], raw, copies 2, to the test share host".
std::string describeJob(const SoakJob& j) {
  std::string docs;
  for (const auto& d : j.docs) {
    docs += fmt::format("{}{}", docs.empty() ? "" : ", ", d.text ? "text" : fmt::format("{} p. {} B", d.pages, d.bytes));
  }
  std::string extra;
  if (j.trickle > 0) extra += fmt::format(", slow {:.0f} s a document", j.trickle);
  if (j.copies > 0) extra += fmt::format(", copies {}", j.copies);
  if (!j.media.empty()) extra += ", media " + j.media;
  return fmt::format("{} documents [{}], {}{}, to the {} share host", j.docs.size(), docs, j.raw ? "raw" : "filtered",
                     extra, j.own ? "own" : "test");
}

// `a` points into the run's arrivals, which Tally doesn't change while it holds these.
struct DocHit {
  const Arrival* a;
  std::string why;
};

}  // namespace

// Faults that touch just the test share host: Tally doesn't hold them against jobs sent to the own
// one, and OwnHostFault works the other way round. A kind named in neither counts for jobs to
// both, so a new fault of one host belongs in one of them.
bool TestHostFault(const std::string& kind) {
  return kind == "host-off" || kind == "reset" || kind == "502" || kind == "late" || kind == "busy";
}

bool OwnHostFault(const std::string& kind) { return kind == "own-kill"; }

// A job can have several shapes: three documents, one of them text, give "3 documents" and "a text
// document". The strings are also the row names, so each needs its twin in Tally's `shapeOrder`;
// without it the row is counted but not printed.
std::vector<std::string> ShapesOf(const SoakJob& j) {
  std::vector<std::string> out;
  if (j.docs.size() > 1) out.push_back(fmt::format("{} documents", j.docs.size()));
  if (std::any_of(j.docs.begin(), j.docs.end(), [](const SoakDoc& d) { return d.text; })) out.push_back("a text document");
  if (j.trickle > 0) out.push_back("slow producer");
  if (j.own) out.push_back("own share host");
  return out;
}

SoakReport Tally(const SoakRun& run) {
  std::map<int, const SoakJob*> byNumber;
  for (const auto& j : run.jobs) byNumber[j.n] = &j;

  // What each stored file holds.
  std::map<std::pair<int, int>, std::vector<DocHit>> hits;
  int unknown = 0, afterLpFailure = 0, reprinted = 0;
  std::vector<std::string> strange;
  std::set<int> paperJobs;
  for (const auto& a : run.arrivals) {
    // A job of the own share host's print system that the paper got again:
    // that print system sent it twice (it restarted while the job
    // printed), not the share host.
    if (a.own && a.cupsJob > 0 && !paperJobs.insert(a.cupsJob).second) {
      // Left out before its contents are read, so that it can't count as a doubled document.
      ++reprinted;
      continue;
    }
    auto pieces = Contents(a, byNumber);
    if (pieces.empty()) {
      // Nothing of the soak's a reader shows: the job its name or its
      // bytes tell lost its documents there; without one it is no job's.
      int job = a.job != 0 ? a.job : JobNumberIn(base::ReadFile(a.file).value_or(""));
      // No hit is added here. Unless another arrival brings them, the documents of a job that
      // wasn't cancelled are counted as lost further down, and this line tells which file they
      // should have been in.
      if (byNumber.count(job)) {
        strange.push_back(fmt::format("  {} (soak-{:04d}) shows none of its job's documents to a PDF reader\n",
                                      a.file, job));
      } else if (run.lpFailed.count(job)) {
        ++afterLpFailure;
      } else {
        ++unknown;
        strange.push_back("  an arrival with no document of the soak: " + a.file + "\n");
      }
      continue;
    }
    for (auto& p : pieces) {
      if (!byNumber.count(p.job)) {
        // Picks which of the two counters to raise: jobs that lp reported as failed are kept apart
        // from arrivals nobody can account for, as just the latter make the run bad.
        ++(run.lpFailed.count(p.job) ? afterLpFailure : unknown);
        if (!run.lpFailed.count(p.job)) strange.push_back(fmt::format("  {} holds job {} of no job\n", a.file, p.job));
        continue;
      }
      // One file adds at most one hit to a document, so the number of hits is the number of files
      // that hold it. They keep the order of the run's arrivals.
      hits[{p.job, p.doc}].push_back(DocHit{&a, p.why});
    }
  }

  // Each kind's count, jobs and bad documents.
  struct KindRow {
    // For a fault, `times` is how often it was made; for a shape, how many jobs had it. It is
    // filled in `rows` alone, and both tables print it from there.
    int times = 0, jobs = 0;
    int bad[kBadKinds] = {};
  };
  // With it in force, and alone: the only fault the job met, in a job of
  // one document of no other kind (its share host does not count).
  std::map<std::string, KindRow> rows, alone;
  for (const auto& [kind, n] : run.faultCounts) rows[kind].times = n;
  std::vector<std::string> shapeOrder = {"2 documents", "3 documents", "a text document", "slow producer",
                                         "own share host"};
  int total[kBadKinds] = {};
  std::vector<std::string> lines[kBadKinds];
  int docsTotal = 0, raw = 0, cancelled = 0, cancelledEarly = 0;
  std::map<std::string, int> cancelledBy;
  int64_t bytes = 0;

  for (const auto& j : run.jobs) {
    raw += j.raw;
    docsTotal += static_cast<int>(j.docs.size());
    for (const auto& d : j.docs) bytes += d.bytes;
    auto shapes = ShapesOf(j);
    for (const auto& s : shapes) ++rows[s].times;

    // When it ran: from lp until the last thing that was heard of it.
    double settle = j.cancelled ? j.cancelAt : 0;
    // `settle` counts seconds into the run, like the job's own times, so the start is taken off
    // the epoch times of arrivals and history records.
    for (size_t d = 1; d <= j.docs.size(); ++d) {
      for (const auto& h : hits[{j.n, static_cast<int>(d)}]) settle = std::max(settle, h.a->at - run.startEpoch);
    }
    for (const auto& line : run.history) {
      if (line.find("\"doc\":\"" + j.title + "\"") == std::string::npos) continue;
      if (double t = recordTime(line); t > 0) settle = std::max(settle, t - run.startEpoch);
    }
    // Nothing later than the start was heard, so the window is guessed but not stretched past the
    // last fault. A job at 100 s settles at 280 with faults until 600, and at 200 with faults
    // until 200.
    if (settle <= j.at) settle = std::min(j.at + kUnsettledWindow, std::max(run.endOfFaults, j.at));
    std::set<std::string> kinds(shapes.begin(), shapes.end());
    for (const auto& e : run.events) {
      // A cancel concerns the one job it was aimed at, whatever else ran then.
      if (e.kind == "cancel") {
        if (e.job == j.n) kinds.insert(e.kind);
        continue;
      }
      if ((TestHostFault(e.kind) && j.own) || (OwnHostFault(e.kind) && !j.own)) continue;
      // Counts any overlap, ends included: for a job from 100 to 280 s, a fault from 270 to 300
      // counts and one from 281 doesn't.
      if (e.from <= settle && e.to >= j.at) kinds.insert(e.kind);
    }
    std::string inForce;
    for (const auto& k : kinds) {
      ++rows[k].jobs;
      inForce += (inForce.empty() ? "" : ", ") + k;
    }

    int jobBad[kBadKinds] = {};
    // Raises the job's count and writes its line together, so the totals and the listed lines
    // agree. `what` opens the sentence and is followed by "document N of TITLE".
    auto note = [&](Bad b, size_t doc, const std::string& what) {
      ++jobBad[b];
      lines[b].push_back(fmt::format("  {} document {} of {} ({}; CUPS job {}, printed at {:.1f} s{}; faults and "
                                     "kinds in force: {})\n{}",
                                     what, doc, j.title, describeJob(j), j.cupsJob, j.at,
                                     j.cancelled ? ", cancelled " + j.cancelHow + fmt::format(" at {:.1f} s", j.cancelAt)
                                                 : "",
                                     inForce.empty() ? "none" : inForce, historyOf(run, j.title)));
    };
    // A cancelled job isn't checked for lost, doubled or incomplete documents, as it may rightly
    // stop anywhere. What was stored before the cancel is just counted; what came at that moment
    // or later is bad.
    if (j.cancelled) {
      ++cancelled;
      ++cancelledBy[j.cancelHow];
      for (size_t d = 1; d <= j.docs.size(); ++d) {
        for (const auto& h : hits[{j.n, static_cast<int>(d)}]) {
          if (h.a->at - run.startEpoch >= j.cancelAt) {
            note(kCancelledPrinted, d, "cancelled but printed: " + fs::path(h.a->file).filename().string() + " is");
          } else {
            ++cancelledEarly;
          }
        }
      }
    } else {
      // A job's documents all go to one printer, whose numbering tells
      // their order.
      int lastSeq = 0;
      bool ordered = true;
      for (size_t d = 1; d <= j.docs.size(); ++d) {
        const auto& got = hits[{j.n, static_cast<int>(d)}];
        if (got.empty()) {
          note(kLost, d, "lost:");
          continue;
        }
        // Noted once per document, however many times it came, whereas the checks below note each
        // arrival that fails them.
        if (got.size() > 1) note(kDoubled, d, fmt::format("printed {}x:", got.size()));
        for (const auto& h : got) {
          if (!h.why.empty()) {
            note(kIncomplete, d, "incomplete (" + fs::path(h.a->file).filename().string() + ": " + h.why + "):");
          }
          // An arrival without noted options isn't judged. Missing copies read as 0, which is also
          // what a job without that option has. Missing media takes the job's own value and so
          // matches, as it must for the paper, which doesn't note it.
          if (h.a->options.is_object()) {
            int copies = h.a->options.value("copies", 0);
            std::string media = h.a->options.value("media", j.media);
            if (copies != j.copies || media != j.media) {
              note(kWrongOptions, d,
                   fmt::format("printed with copies {}, media \"{}\" ({}):", copies, media,
                               fs::path(h.a->file).filename().string()));
            }
          }
        }
        // Compares each document's first arrival with the highest number so far. Arrivals 5, 7, 6
        // are out of order; equal numbers are not, since several documents may share one file.
        // Lost documents are skipped, and the job is noted once at most.
        if (got.front().a->seq < lastSeq) ordered = false;
        lastSeq = std::max(lastSeq, got.front().a->seq);
      }
      if (!ordered) note(kOutOfOrder, 1, "out of order: the documents from");
    }
    std::set<std::string> core = kinds;
    core.erase("own share host");
    // The own share host is set aside first. "reset" with "own share host" gives "reset"; "reset"
    // with "2 documents" gives an empty name, which leaves the job out of the second table. With
    // no other kind, the job counts under its host or under "nothing".
    std::string only = core.size() == 1 ? *core.begin() : !core.empty() ? "" : j.own ? "own share host" : "nothing";
    if (!only.empty()) ++alone[only].jobs;
    for (int b = 0; b < kBadKinds; ++b) {
      total[b] += jobBad[b];
      // The same bad document is added to each kind in force, so a column's rows can add up to
      // more than the total.
      for (const auto& k : kinds) rows[k].bad[b] += jobBad[b];
      if (!only.empty()) alone[only].bad[b] += jobBad[b];
    }
  }

  std::string faults;
  int faultTotal = 0;
  // Goes by the run's list of kinds, so a fault that didn't occur is shown with 0.
  for (const auto& k : run.faultKinds) {
    faults += fmt::format("{}{} {}", faults.empty() ? "" : ", ", k, run.faultCounts.count(k) ? run.faultCounts.at(k) : 0);
    if (run.faultCounts.count(k)) faultTotal += run.faultCounts.at(k);
  }
  std::string rel;
  for (const auto& [state, count] : run.releases) rel += fmt::format("{}{} {}", rel.empty() ? "" : ", ", count, state);

  std::string out;
  out += fmt::format("soak: seed {}, {:.1f} minutes of jobs and faults, drained in {:.0f} s{}\n", run.seed,
                     run.minutes, run.drainSeconds, run.skipped.empty() ? "" : "; left out: " + run.skipped);
  out += fmt::format("jobs: {} printed with lp, {} documents ({} raw jobs, {} filtered; {:.1f} MiB), {} cancelled ({} "
                     "on the page, {} waiting in CUPS, {} in CUPS while being sent; {} of their documents printed "
                     "before the cancel), {} refused by lp\n",
                     run.jobs.size(), docsTotal, raw, run.jobs.size() - raw, bytes / 1048576.0, cancelled,
                     cancelledBy["page"], cancelledBy["cups"], cancelledBy["cups-sending"], cancelledEarly,
                     run.lpFailed.size());
  out += fmt::format("faults: {} ({}); cancels with nothing to cancel: {}\n", faultTotal, faults, run.cancelNone);
  int refused = 0;
  // Counts records rather than jobs: two such records of one job make 2.
  for (const auto& line : run.history) refused += line.find("交给打印机失败") != std::string::npos;
  out += fmt::format("the host answered 502 to {} uploads\n", refused);
  out += fmt::format("released in the drain: {}\n", rel.empty() ? "none" : rel);
  if (run.cupsUnstuck > 0) {
    out += fmt::format("CUPS restarted in the drain: {} times, for a queue stuck printing a job it had cancelled\n",
                       run.cupsUnstuck);
  }
  if (run.torn > 0 || reprinted > 0) {
    out += fmt::format("on the own share host's paper, not counted: {} jobs its CUPS cut off (it stopped; it sends them "
                       "again), {} jobs its CUPS printed again after such a stop\n",
                       run.torn, reprinted);
  }

  // By kind: a job counts under every kind in force while it ran, and
  // under the kinds it is of.
  out += "by kind (documents; a job counts under every fault in force while it ran and every kind it is of):\n";
  std::string header = fmt::format("  {:<18}{:>6}{:>6}", "kind", "times", "jobs");
  for (const char* c : kBadColumns) header += fmt::format("{:>11}", c);
  header += "\n";
  out += header;
  // Looking a kind up creates a row of zeros if no job met it, so each kind gets its line.
  auto row = [&](std::map<std::string, KindRow>& table, const std::string& k) {
    const auto& r = table[k];
    std::string s = fmt::format("  {:<18}{:>6}{:>6}", k, rows[k].times, r.jobs);
    for (int b = 0; b < kBadKinds; ++b) s += fmt::format("{:>11}", r.bad[b]);
    return s + "\n";
  };
  for (const auto& k : run.faultKinds) out += row(rows, k);
  for (const auto& k : shapeOrder) out += row(rows, k);
  out += "by kind alone (jobs of one document that met only this fault; jobs of only this kind that met none;\n"
         "\"nothing\": jobs of one document to the test share host that met none):\n";
  out += header;
  for (const auto& k : run.faultKinds) out += row(alone, k);
  for (const auto& k : shapeOrder) out += row(alone, k);
  out += row(alone, "nothing");

  out += "documents ";
  for (int b = 0; b < kBadKinds; ++b) out += fmt::format("{}{}: {}", b == 0 ? "" : ", ", kBadNames[b], total[b]);
  out += fmt::format("; arrivals of no job: {}, arrivals of jobs lp refused: {}\n", unknown, afterLpFailure);
  // Grouped by what went wrong, in Bad's order, and by job within each group.
  for (const auto& list : lines) {
    for (const auto& line : list) out += line;
  }
  for (const auto& line : strange) out += line;
  // The minutes are written unrounded here, unlike in the first line, so that the command repeats
  // the same run length.
  out += fmt::format("repeat: bench/soak --seed {} --minutes {}{}\n", run.seed, run.minutes,
                     run.skipped.empty() ? "" : " --skip " + run.skipped);

  SoakReport rep;
  rep.text = out;
  // Arrivals of jobs lp refused, documents printed before a cancel and the paper's reprints are
  // reported but don't make the run bad.
  rep.bad = unknown > 0;
  for (int b = 0; b < kBadKinds; ++b) rep.bad = rep.bad || total[b] > 0;
  return rep;
}

}  // namespace soak
