/*
 * Turns print options from a query into a small fixed vocabulary and writes them back as query
 * keys. ParsePDFOptions sends sides, media and colour through the Normalize functions, which
 * ignore case and outer blanks and give "" for a value they don't know; Values then leaves that
 * key out. Copies, source and pages are checked in ParsePDFOptions itself, and a bad value drops
 * its own option without failing the rest. ResolveSource is a separate step, because a tray number
 * means nothing without the tray list.
 */
#include "internal/rprint/pdf.h"

#include <charconv>
#include <cstdint>

#include "internal/base/fold.h"

namespace rprint {

namespace {

struct Alias {
  const char* input;
  const char* result;
};

// Inputs must be written in lower case, because lookup compares them with a lower-cased key. The
// results are listed as inputs too, so normalising a value twice changes nothing.
constexpr Alias kSides[] = {
    {"none", "one-sided"},
    {"simplex", "one-sided"},
    {"one-sided", "one-sided"},
    {"duplexnotumble", "two-sided-long-edge"},
    {"duplexlong", "two-sided-long-edge"},
    {"two-sided-long-edge", "two-sided-long-edge"},
    {"duplextumble", "two-sided-short-edge"},
    {"duplexshort", "two-sided-short-edge"},
    {"two-sided-short-edge", "two-sided-short-edge"},
};

constexpr Alias kColors[] = {
    {"color", "color"},
    {"rgb", "color"},
    {"cmyk", "color"},
    {"auto-color", "color"},
    {"monochrome", "monochrome"},
    {"gray", "monochrome"},
    {"grey", "monochrome"},
    {"black", "monochrome"},
    {"bi-level", "monochrome"},
    {"grayscale", "monochrome"},
    {"auto-monochrome", "monochrome"},
    {"process-monochrome", "monochrome"},
};

std::string cleaned(std::string_view s) { return base::AsciiLower(base::TrimSpace(s)); }

template <size_t N>
std::string lookup(const Alias (&table)[N], std::string_view s) {
  std::string key = cleaned(s);
  for (const auto& a : table) {
    if (key == a.input) return a.result;
  }
  return "";
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// An optional sign and decimal digits, nothing else.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Unsigned, so that from_chars refuses a second sign: "+-5" fails here.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  // The same bound holds for both signs, so the negation below can't overflow.
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

// An optional sign and at least one digit, whatever the size.
bool isDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string NormalizeSides(std::string_view s) { return lookup(kSides, s); }
std::string NormalizeColor(std::string_view s) { return lookup(kColors, s); }

std::string NormalizeMedia(std::string_view s) {
  std::string in = cleaned(s);
  if (in.empty()) return "";
  for (const char* name : kPaperSizes) {
    std::string n = base::AsciiLower(name);
    // The "_" or "." after the size is required: "iso_a4_210x297mm" gives "A4", but "iso_a4" and
    // "letterhead" match nothing.
    if (in == n || startsWith(in, "iso_" + n + "_") || startsWith(in, "na_" + n + "_") ||
        startsWith(in, "jis_" + n + "_") || startsWith(in, n + ".")) {
      return name;
    }
  }
  return "";
}

base::Query PDFOptions::Values() const {
  base::Query q;
  // One copy is not sent, and a missing key parses as 0, so Copies 1 comes back as 0.
  if (Copies > 1) q.Add("copies", std::to_string(Copies));
  if (!Sides.empty()) q.Add("sides", Sides);
  if (!Media.empty()) q.Add("media", Media);
  if (!Source.empty()) q.Add("source", Source);
  if (!Color.empty()) q.Add("color", Color);
  if (!Pages.empty()) q.Add("pages", Pages);
  return q;
}

PDFOptions ParsePDFOptions(const base::Query& q) {
  PDFOptions o;
  o.Sides = NormalizeSides(q.Get("sides"));
  o.Media = NormalizeMedia(q.Get("media"));
  o.Color = NormalizeColor(q.Get("color"));

  std::string copiesText = q.Get("copies");
  int64_t copies = 0;
  if (isDecimal(copiesText)) {
    // isDecimal has already accepted the form, so a failure here is one of size: a huge number
    // becomes 999, a huge negative one leaves Copies unset.
    if (!parseInt(copiesText, copies)) copies = copiesText[0] == '-' ? 0 : kMaxCopies;  // beyond 64 bits
    // The limit is applied before the narrowing to int: 5000 gives 999.
    if (copies > 1) o.Copies = copies > kMaxCopies ? kMaxCopies : static_cast<int>(copies);
  }

  std::string source(base::TrimSpace(q.Get("source")));
  // "auto" in whatever case counts as no source, and a name over the limit is dropped, not cut.
  // The name kept has its own case.
  if (!source.empty() && base::AsciiLower(source) != "auto" && source.size() <= kMaxSourceLen) {
    o.Source = source;
  }

  std::string pages;
  for (char c : q.Get("pages")) {
    // Spaces go first, so "1-3, 5" becomes "1-3,5" and the length limit counts only what is left.
    if (c != ' ') pages += c;
  }
  bool valid = !pages.empty() && pages.size() <= kMaxPagesLen;
  for (char c : pages) valid = valid && ((c >= '0' && c <= '9') || c == ',' || c == '-');
  if (valid) o.Pages = pages;
  return o;
}

std::string ResolveSource(std::string_view source, const std::vector<std::string>& trays) {
  if (!isDecimal(source)) return std::string(source);
  int64_t n = 0;
  if (!parseInt(source, n)) return "";  // beyond 64 bits: no such tray
  // Trays count from 1: "2" takes trays[1]. With an empty list every number ends here.
  if (n < 1 || n > static_cast<int64_t>(trays.size())) return "";
  return trays[static_cast<size_t>(n - 1)];
}

}  // namespace rprint
