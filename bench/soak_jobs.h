// The jobs of the fault soak: documents with a mark of their own on every
// page, what became of each, and what the printers received.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace soak {

// One document of a job.
struct SoakDoc {
  std::string path;  // the file given to lp
  int pages = 1;
  bool text = false;  // a text file, which CUPS turns into a PDF
  int64_t bytes = 0;
};

// One job printed with lp.
struct SoakJob {
  int n = 0;               // 1, 2, …
  std::string title;       // the job's name in CUPS, unique in the run
  std::vector<SoakDoc> docs;
  bool raw = false;        // printed with "-o raw": each document must arrive byte for byte
  double trickle = 0;      // > 0: a slow producer, each document taking this many seconds
  bool own = false;        // to this product's own share host, not the test share host
  int copies = 0;          // the options lp was given (0, "": none)
  std::string media;
  double at = 0;           // seconds into the run when lp took it
  int cupsJob = 0;         // lp's job number
  // Cancelled by the user: through the page, or in CUPS while it waited.
  bool cancelled = false;
  std::string cancelHow;   // "page", "cups" (waiting there) or "cups-sending"
  double cancelAt = 0;     // seconds into the run just before the cancel
  // Whether its documents pass the print system unchanged on their way to
  // the test share host (raw, or through the slow filter alone).
  bool Verbatim() const { return (raw || trickle > 0) && !own; }
};

// The text that marks page `page` of document `doc` of job `n`.
std::string PageMark(int n, int doc, int page, int pages);

// A PDF of `pages` pages whose text names the job and the document ("Soak
// job NNNN doc D page K of PAGES", then "seed S"), and with `padding` > 0
// an unreferenced stream of that many random bytes, which no compressor
// shrinks.
std::string SoakPDF(int n, int doc, uint64_t seed, int pages, size_t padding, std::mt19937_64& rng);
// A text file of one page with the same mark.
std::string SoakText(int n, int doc, uint64_t seed);

// The job number that a title or a received document name carries; 0 when none.
int JobNumberIn(const std::string& text);

// One job as a printer stored it: the test share host's folder, or the
// paper of this product's own share host (bench/soak_cups.h).
struct Arrival {
  std::string file;  // the stored document
  std::string doc;   // its name as the host received it ("" for the paper)
  int job = 0;       // the soak job its name names; 0 when it names none
  int seq = 0;       // its place among what that printer stored, from 1
  double at = 0;     // when it was stored (seconds since the epoch)
  bool own = false;  // on the own share host's paper
  nlohmann::json options;  // as the test share host noted them; the paper notes only "copies"
  int cupsJob = 0;         // on the paper: CUPS's number of the job it printed
};

// What a printer stored in `dir`, in order.
std::vector<Arrival> ReadArrivals(const std::string& dir, bool own);
// How many jobs a printer stored in `dir` (cheap: no file is opened).
size_t CountArrivals(const std::string& dir);

// One document found in a stored file; `why` is empty when it is whole.
struct Piece {
  int job = 0;
  int doc = 0;  // from 1
  std::string why;
};

// The soak's documents that a stored file holds, as a printer prints it:
// a file equal to a document, byte for byte, is that document; otherwise
// what a PDF reader shows of it (its page marks), whole when every page of
// the document is there, the PDF is sound and, for a document that must
// arrive unchanged, the bytes are the same.
// CUPS's texttopdf embeds its font without a map back to the characters,
// so a PDF reader shows a text document's glyph numbers instead of its
// text. In the font it takes here (DejaVu Sans Mono, in the usual TrueType
// glyph order) the glyph of the ASCII character c is numbered c - 29: this
// turns such text back (line and page breaks stay).
std::string TextOfGlyphs(const std::string& shown);
std::vector<Piece> Contents(const Arrival& a, const std::map<int, const SoakJob*>& jobs);

}  // namespace soak
