#include "bench/soak_jobs.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/macprint/run.h"

namespace soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string PageMark(int n, int page, int pages) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Soak job %04d page %d of %d", n, page, pages);
  return buf;
}

std::string SoakPDF(int n, uint64_t seed, int pages, size_t padding, std::mt19937_64& rng) {
  std::vector<std::string> objs;
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; ++i) {
    std::string text = "BT /F1 18 Tf 72 720 Td (" + PageMark(n, i + 1, pages) + ") Tj 0 -30 Td (seed " +
                       std::to_string(seed) + ") Tj ET";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                   "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    objs.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream");
  }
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
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

int JobNumberIn(const std::string& text) {
  static const std::regex title("soak-([0-9]{4,})");
  static const std::regex mark("Soak job ([0-9]{4,})");
  std::smatch m;
  if (std::regex_search(text, m, title) || std::regex_search(text, m, mark)) return std::stoi(m[1]);
  return 0;
}

std::vector<Arrival> ReadArrivals(const std::string& dir) {
  std::vector<Arrival> out;
  std::set<std::string> records;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename();
    if (name.rfind("job-", 0) == 0 && name.ends_with(".json")) records.insert(e.path());
  }
  for (const auto& rec : records) {
    Arrival a;
    try {
      auto j = nlohmann::json::parse(base::ReadFile(rec).value_or(""));
      a.doc = j.value("doc", "");
    } catch (...) {
      continue;  // being written
    }
    std::string stem = rec.substr(0, rec.size() - 5);
    a.file = fs::exists(stem + ".pdf") ? stem + ".pdf" : stem + ".raw";
    a.job = JobNumberIn(a.doc);
    if (a.job == 0) {
      // No name to go by: the marks inside, which a raw job carries as
      // they were written.
      std::string head = base::ReadFile(a.file).value_or("").substr(0, 1 << 20);
      a.job = JobNumberIn(head);
    }
    if (a.job == 0 && a.file.ends_with(".pdf")) {
      // Filtered on its way, its text is in compressed streams.
      a.job = JobNumberIn(macprint::run(60s, "/usr/bin/pdftotext", {a.file, "-"}).output);
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::string Incomplete(const SoakJob& j, const std::string& file) {
  auto got = base::ReadFile(file);
  if (!got) return "the stored file can't be read";
  if (j.raw) {
    auto want = base::ReadFile(j.path).value_or("");
    if (*got == want) return "";
    size_t same = 0;
    while (same < got->size() && same < want.size() && (*got)[same] == want[same]) ++same;
    return "differs from what was printed: " + std::to_string(got->size()) + " bytes instead of " +
           std::to_string(want.size()) + ", the first difference at byte " + std::to_string(same);
  }
  // Filtered by CUPS on its way: its pages, whatever the bytes.
  auto check = macprint::run(60s, "/usr/bin/qpdf", {"--check", "--warning-exit-0", file});
  if (!check.ok()) return "not a sound PDF: " + check.output.substr(0, 200);
  auto text = macprint::run(60s, "/usr/bin/pdftotext", {file, "-"});
  for (int p = 1; p <= j.pages; ++p) {
    if (text.output.find(PageMark(j.n, p, j.pages)) == std::string::npos) {
      return "page " + std::to_string(p) + " of " + std::to_string(j.pages) + " is missing";
    }
  }
  return "";
}

}  // namespace soak
