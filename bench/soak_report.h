// The fault soak's count: every document of every job against what the
// printers stored, in total and by the kinds of fault and job it met.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/soak_jobs.h"

namespace soak {

// One fault as it happened: from its start until its effect ended (for a
// late answer, until the last answer it held could have come).
struct FaultEvent {
  std::string kind;
  double from = 0, to = 0;  // seconds into the run
  int job = 0;              // a cancel: the job it cancelled
};

// The kinds of fault that act on the test share host alone, and on the own
// share host alone; the others act on every job.
bool TestHostFault(const std::string& kind);
bool OwnHostFault(const std::string& kind);

// The kinds a job is of by its shape.
std::vector<std::string> ShapesOf(const SoakJob& j);

struct SoakRun {
  uint64_t seed = 0;
  double minutes = 0;
  std::string skipped;  // the kinds left out, as given
  double drainSeconds = 0;
  double startEpoch = 0;  // the run's start, in seconds since the epoch
  double endOfFaults = 0;
  std::vector<SoakJob> jobs;
  std::set<int> lpFailed;
  std::vector<Arrival> arrivals;  // the test share host's and the paper's
  int torn = 0;                   // jobs the own share host's CUPS cut off on their way to the paper
  std::vector<FaultEvent> events;
  std::vector<std::string> faultKinds;  // in the report's order
  std::map<std::string, int> faultCounts;
  int cancelNone = 0;
  std::map<std::string, int> releases;  // by the state the job waited in
  int cupsUnstuck = 0;                  // restarts of CUPS in the drain for a stuck queue
  std::vector<std::string> history;     // every record the service's job history held
};

struct SoakReport {
  std::string text;
  bool bad = false;  // a document lost, doubled, incomplete, out of order,
                     // with other options or printed though cancelled, or
                     // an arrival of no job
};

SoakReport Tally(const SoakRun& run);

}  // namespace soak
