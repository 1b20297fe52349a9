/*
 * Makes the soak's documents, with the job, document and page written into each page, and finds
 * them again in what a printer stored. ReadArrivals turns a folder's records into numbered
 * arrivals; Contents then says which documents one arrival's file holds and what is wrong with
 * each. It compares bytes first and falls back on the page marks that qpdf and pdftotext let it
 * judge. PageMark's wording and the patterns in JobNumberIn and Contents must therefore change
 * together. Nothing is kept between calls except the compiled patterns.
 */
#include "bench/soak_jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>

#include "internal/base/file.h"
#include "internal/macprint/run.h"

namespace soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string PageMark(int n, int doc, int page, int pages) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "Soak job %04d doc %d page %d of %d", n, doc, page, pages);
  return buf;
}

// Objects are numbered by their place in `objs`, from 1: catalog 1, page tree 2, font 3, then a
// page and its content stream by turns. Page i (from 0) is object 4 + 2i and its stream 5 + 2i, so
// two pages give the kids "4 0 R 6 0 R". An object pushed in between would break these references.
std::string SoakPDF(int n, int doc, uint64_t seed, int pages, size_t padding, std::mt19937_64& rng) {
  std::vector<std::string> objs;
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; ++i) {
    std::string text = "BT /F1 18 Tf 72 720 Td (" + PageMark(n, doc, i + 1, pages) + ") Tj 0 -30 Td (seed " +
                       std::to_string(seed) + ") Tj ET";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                   "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    objs.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream");
  }
  // The noise comes last, so it shifts no other object's number. Each draw fills up to 8 bytes and
  // the last may be used in part: 10 bytes take two draws. The draws move the caller's generator
  // on, so they affect whatever it produces next.
  if (padding > 0) {
    std::string noise(padding, '\0');
    for (size_t i = 0; i < padding; i += 8) {
      uint64_t v = rng();
      for (size_t k = 0; k < 8 && i + k < padding; ++k) noise[i + k] = static_cast<char>(v >> (8 * k));
    }
    objs.push_back("<< /Length " + std::to_string(padding) + " >>\nstream\n" + noise + "\nendstream");
  }
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // Taken before the object is appended, so that the offset points at its "N 0 obj" line, as the
    // xref table requires.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // An xref entry must be exactly 20 bytes, since readers find entry N by multiplying: 10
    // digits, a space, 5 digits, a space, "n", and the space and newline that end it.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string SoakText(int n, int doc, uint64_t seed) {
  // Indented: once CUPS has turned it into a PDF and its pdftopdf has
  // rewritten that, a PDF reader's text loses the first glyph of each line.
  std::string out = "   " + PageMark(n, doc, 1, 1) + "\n   seed " + std::to_string(seed) + "\n\n";
  for (int i = 1; i <= 20; ++i) out += "   line " + std::to_string(i) + " of a plain text document\n";
  return out;
}

// A title's number wins over a page mark's. Four digits or more match because PageMark pads to
// four: job 7 is written 0007, job 12345 in full.
int JobNumberIn(const std::string& text) {
  static const std::regex title("soak-([0-9]{4,})");
  static const std::regex mark("Soak job ([0-9]{4,})");
  std::smatch m;
  if (std::regex_search(text, m, title) || std::regex_search(text, m, mark)) return std::stoi(m[1]);
  return 0;
}

namespace {

// The set sorts by path, and ReadArrivals numbers the arrivals in that order, so the time in the
// file name decides their sequence. A folder that can't be opened gives an empty set. Subfolders
// aren't entered, which keeps the paper's torn jobs out.
std::set<std::string> records(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename();
    if (name.rfind("job-", 0) == 0 && name.ends_with(".json")) out.insert(e.path());
  }
  return out;
}

}  // namespace

size_t CountArrivals(const std::string& dir) { return records(dir).size(); }

// An empty or half-written record makes the parser throw and is passed over without using up a
// sequence number. CountArrivals still counts it, so the two can differ while a job is being
// stored.
std::vector<Arrival> ReadArrivals(const std::string& dir, bool own) {
  std::vector<Arrival> out;
  for (const auto& rec : records(dir)) {
    Arrival a;
    a.own = own;
    try {
      auto j = nlohmann::json::parse(base::ReadFile(rec).value_or(""));
      a.doc = j.value("doc", "");
      if (j.contains("options")) a.options = j["options"];
      a.cupsJob = j.value("cupsJob", 0);
      // The paper knows the copies CUPS asked of it (1 when none were chosen).
      if (j.contains("copies")) a.options = {{"copies", j.value("copies", 0) > 1 ? j.value("copies", 0) : 0}};
    } catch (...) {
      continue;  // being written
    }
    struct stat st {};
    if (::stat(rec.c_str(), &st) == 0) a.at = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    // Drops the 5 characters of ".json" to get the name that the document shares with its record.
    std::string stem = rec.substr(0, rec.size() - 5);
    a.file = fs::exists(stem + ".pdf") ? stem + ".pdf" : stem + ".raw";
    a.job = JobNumberIn(a.doc);
    a.seq = static_cast<int>(out.size()) + 1;
    out.push_back(std::move(a));
  }
  return out;
}

namespace {

// The byte number counts from 0. Where one text is the start of the other it is the shorter
// length: "abc" against "abcd" gives 3 bytes instead of 4, differing at byte 3.
std::string firstDifference(const std::string& got, const std::string& want) {
  size_t same = 0;
  while (same < got.size() && same < want.size() && got[same] == want[same]) ++same;
  return "differs from what was printed: " + std::to_string(got.size()) + " bytes instead of " +
         std::to_string(want.size()) + ", the first difference at byte " + std::to_string(same);
}

}  // namespace

// Glyphs 3 to 97 become the characters 32 to 126: 'S' (83) arrives as 54, which reads as '6', and
// is turned back. Bytes 10 and 12 stay line and page breaks, so the apostrophe and the closing
// parenthesis that share those numbers aren't recovered; the page marks use neither.
std::string TextOfGlyphs(const std::string& shown) {
  std::string out = shown;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 3 && u <= 126 - 29 && c != '\n' && c != '\f') c = static_cast<char>(u + 29);
  }
  return out;
}

// Gives an empty list when the file can't be read or shows no mark; Tally then looks for the job
// by other means.
std::vector<Piece> Contents(const Arrival& a, const std::map<int, const SoakJob*>& jobs) {
  auto got = base::ReadFile(a.file);
  if (!got) return {};
  // The same bytes as a document of the job it names: that document.
  if (auto it = jobs.find(a.job); it != jobs.end()) {
    const auto& docs = it->second->docs;
    for (size_t d = 0; d < docs.size(); ++d) {
      // The sizes are compared first, so a document is read from disk just when it could be equal.
      if (static_cast<int64_t>(got->size()) != docs[d].bytes) continue;
      if (base::ReadFile(docs[d].path).value_or("") == *got) return {Piece{a.job, static_cast<int>(d) + 1, ""}};
    }
  }
  // Otherwise what a reader of the PDF shows: the page marks.
  auto check = macprint::run(60s, "/usr/bin/qpdf", {"--check", "--warning-exit-0", a.file});
  auto text = macprint::run(60s, "/usr/bin/pdftotext", {a.file, "-"}).output;
  static const std::regex mark("Soak job ([0-9]{4,}) doc ([0-9]+) page ([0-9]+) of ([0-9]+)");
  // Keyed by job and document, with the page numbers as a set, so a page repeated for several
  // copies counts once.
  std::map<std::pair<int, int>, std::set<int>> pages;
  auto findMarks = [&](const std::string& t) {
    for (std::sregex_iterator it(t.begin(), t.end(), mark), end; it != end; ++it) {
      pages[{std::stoi((*it)[1]), std::stoi((*it)[2])}].insert(std::stoi((*it)[3]));
    }
  };
  findMarks(text);
  // The glyph reading is tried just when the plain text has no mark at all.
  if (pages.empty()) findMarks(TextOfGlyphs(text));
  std::vector<Piece> out;
  for (const auto& [key, seen] : pages) {
    Piece p{key.first, key.second, ""};
    auto it = jobs.find(p.job);
    const SoakDoc* doc = nullptr;
    if (it != jobs.end() && p.doc >= 1 && p.doc <= static_cast<int>(it->second->docs.size())) {
      doc = &it->second->docs[static_cast<size_t>(p.doc) - 1];
    }
    // The first reason found stands: an unsound file, then a missing page, then differing bytes.
    // Pages are counted against the document that was printed, not the total in the mark. A mark
    // naming an unknown job or document leaves `doc` null and gets the soundness check alone.
    if (!check.ok()) {
      p.why = "not a sound PDF: " + check.output.substr(0, 200);
    } else if (doc != nullptr) {
      for (int k = 1; k <= doc->pages && p.why.empty(); ++k) {
        if (!seen.count(k)) {
          p.why = "page " + std::to_string(k) + " of " + std::to_string(doc->pages) + " is missing";
        }
      }
      if (p.why.empty() && it->second->Verbatim() && !doc->text) {
        p.why = firstDifference(*got, base::ReadFile(doc->path).value_or(""));
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace soak
