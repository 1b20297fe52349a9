// The jobs of the fault soak: documents with a mark of their own on every
// page, what became of each, and the tally of what the share host received.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace soak {

// One job printed with lp.
struct SoakJob {
  int n = 0;              // 1, 2, …
  std::string title;      // the job's name in CUPS, unique in the run
  std::string path;       // the document as printed
  int pages = 0;
  int64_t bytes = 0;
  bool raw = false;       // printed with "-o raw": it must arrive byte for byte
  double at = 0;          // seconds into the run when lp took it
  int cupsJob = 0;        // lp's job number
  // Cancelled by the user: through the page, or in CUPS while it waited.
  bool cancelled = false;
  std::string cancelHow;  // "page", "cups" (waiting there) or "cups-sending"
};

// A PDF of `pages` pages whose text names the job ("Soak job NNNN page K of
// PAGES, seed S"), and with `padding` > 0 an unreferenced stream of that
// many random bytes, which no compressor shrinks.
std::string SoakPDF(int n, uint64_t seed, int pages, size_t padding, std::mt19937_64& rng);

// The page text that marks page `page` of job `n`.
std::string PageMark(int n, int page, int pages);

// The job number that a title or a received document name carries; 0 when none.
int JobNumberIn(const std::string& text);

// One job as the share host stored it.
struct Arrival {
  std::string file;  // the stored document
  std::string doc;   // its name as the host received it
  int job = 0;       // the soak job it belongs to; 0 when unknown
};

// What the share host stored in `dir`, in order; each matched to its job by
// its name or, failing that, by the marks inside.
std::vector<Arrival> ReadArrivals(const std::string& dir);

// Whether `file` is the whole of job `j`: byte for byte for a raw job;
// for a filtered one, every page of it, in a PDF that a parser accepts.
// The reason when it is not.
std::string Incomplete(const SoakJob& j, const std::string& file);

}  // namespace soak
