/*
 * Writes a complete PDF as text. The drawing commands come first, since their size goes into the
 * stream's /Length; the objects are then appended one by one with their offsets noted, and the
 * cross-reference table and trailer are made from those offsets.
 */
#include "internal/macprint/testpage.h"

#include <fmt/format.h>

#include <vector>

#include "internal/base/timefmt.h"

namespace macprint {

namespace {

struct textLine {
  int size;
  int y;
  std::string text;
};

}  // namespace

std::string pdfEscape(const std::string& s) {
  std::string out;
  // Works byte by byte: the bytes of a multi-byte UTF-8 character all fall outside 0x20 to 0x7e,
  // so the whole character goes.
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c >= 0x20 && c <= 0x7e) {
      out.push_back(c);
    }
  }
  return out;
}

std::string TestPagePDF(const std::string& sender, std::chrono::system_clock::time_point at) {
  // Fixed texts may hold unescaped parentheses only in pairs, as the Mode line does.
  const textLine lines[] = {
      {28, 760, "Rovo Voriro Zivar - Test Page"},
      {14, 715, "If you can read this page, printing from this Mac works."},
      {12, 680, "From: " + pdfEscape(sender)},
      {12, 660, "Time: " + base::FormatLocal(at, "%Y-%m-%d %H:%M:%S")},
      {12, 640, "Mode: PDF (printed with the office computer's driver)"},
  };
  std::string content = "0.15 0.35 0.85 rg 56 740 483 3 re f 0 g\n";
  for (const auto& l : lines) {
    content += fmt::format("BT /F1 {} Tf 56 {} Td ({}) Tj ET\n", l.size, l.y, l.text);
  }
  content += "0.5 w 28 28 539 786 re S\n";

  // The position gives the object number, starting at 1, so references such as "5 0 R" depend on
  // this order.
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> "
      "/Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content),
  };

  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < std::size(objects); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  size_t xref = pdf.size();
  const size_t count = std::size(objects) + 1;
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", count);
  // An entry must be exactly 20 bytes, counting the space before the newline.
  for (size_t off : offsets) pdf += fmt::format("{:010d} 00000 n \n", off);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", count, xref);
  return pdf;
}

}  // namespace macprint
