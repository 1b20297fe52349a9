/*
 * Checks the test page at three levels: its exact bytes for one sender and time, the offsets and
 * stream length for senders of different lengths, and whether outside PDF tools can read it. The
 * tests that build a page take the time from sampleTime, which also fixes the time zone, so it
 * must run before the page is made. The last test needs qpdf and pdftotext.
 */
#include "internal/macprint/testpage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "internal/base/file.h"
#include "internal/base/platform.h"
#include "internal/macprint/run.h"
#include "internal/macprint/testing/fake_cups.h"

namespace macprint {
namespace {

// A PDF checker, found in $PATH (Homebrew's folder on a Mac, /usr/bin on Debian).
std::string tool(const std::string& name) {
  // When the search finds nothing, the bare name is passed on, so the caller still has a command
  // to try.
  std::string path = base::platform::LookPath(name);
  return path.empty() ? name : path;
}

using std::chrono::system_clock;

// 2025-01-02 03:04:05 in the local zone, which the tests set to UTC.
system_clock::time_point sampleTime() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The zone is set for the whole process, because TestPagePDF formats the time in the local zone;
  // this moment then prints the same on any machine.
  return system_clock::from_time_t(1735787045);
}

TEST(TestPagePDF, GoldenBytes) {
  const std::string content =
      "0.15 0.35 0.85 rg 56 740 483 3 re f 0 g\n"
      "BT /F1 28 Tf 56 760 Td (Rovo Voriro Zivar - Test Page) Tj ET\n"
      "BT /F1 14 Tf 56 715 Td (If you can read this page, printing from this Mac works.) Tj ET\n"
      "BT /F1 12 Tf 56 680 Td (From: Mac \\(2\\)) Tj ET\n"
      "BT /F1 12 Tf 56 660 Td (Time: 2025-01-02 03:04:05) Tj ET\n"
      "BT /F1 12 Tf 56 640 Td (Mode: PDF (printed with the office computer's driver)) Tj ET\n"
      "0.5 w 28 28 539 786 re S\n";
  // Guards the literal itself: the 403 in /Length and the offsets below are typed by hand and hold
  // only for this size.
  ASSERT_EQ(content.size(), 403u);
  // An object's offset plus its size gives the next offset: object 5 starts at 311 and takes 453
  // bytes, so "xref" is at 764, the number repeated after "startxref".
  const std::string want =
      "%PDF-1.4\n"
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"                     // at 9, 49 bytes
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"            // at 58, 57 bytes
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> "
      "/Contents 5 0 R >>\nendobj\n"                                            // at 115, 126 bytes
      "4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n"  // at 241, 70 bytes
      "5 0 obj\n<< /Length 403 >>\nstream\n" + content + "endstream\nendobj\n"  // at 311, 453 bytes
      "xref\n"                                                                  // at 764
      "0 6\n"
      "0000000000 65535 f \n"
      "0000000009 00000 n \n"
      "0000000058 00000 n \n"
      "0000000115 00000 n \n"
      "0000000241 00000 n \n"
      "0000000311 00000 n \n"
      "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n764\n%%EOF\n";
  EXPECT_EQ(TestPagePDF("Mac (2)", sampleTime()), want);
}

TEST(TestPagePDF, Escaping) {
  // The rows cover the edges of the kept range: '~' (0x7e) stays while 0x7f and the tab go. A name
  // wholly in Chinese becomes empty, and in a mixed one the space before "MacBook" is kept.
  static constexpr struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Mac (2)", "Mac \\(2\\)"},
      {"a\\b", "a\\\\b"},
      {"张三的 MacBook", " MacBook"},
      {"张三", ""},
      {"tab\there\x7f~", "tabhere~"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pdfEscape(c.in), c.out) << c.in;
}

// The offsets in the cross-reference table and after "startxref" point at
// the objects and at "xref", whatever the length of the name.
TEST(TestPagePDF, CrossReferenceOffsets) {
  auto t = sampleTime();
  // The names change the stream's length in different ways: nothing, one byte, six parentheses
  // that escaping doubles to twelve, a long run, and characters that are dropped.
  for (const std::string& name : {std::string(), std::string("M"), std::string("(((((("),
                                  std::string(300, 'x'), std::string("混合 name")}) {
    SCOPED_TRACE(name);
    std::string pdf = TestPagePDF(name, t);
    // The newline in front keeps the search from matching the end of "startxref"; adding 1 steps
    // over it to the 'x'.
    size_t xref = pdf.rfind("\nxref\n") + 1;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(pdf, m, std::regex("startxref\n([0-9]+)\n%%EOF\n$")));
    EXPECT_EQ(std::stoul(m[1]), xref);
    for (int obj = 1; obj <= 5; ++obj) {
      // Skips "xref\n" (5 bytes), "0 6\n" (4) and the free entry (20), then 20 for each earlier
      // object. For object 3 that is 5 + 4 + 20 + 40 = 69 bytes after `xref`.
      size_t entry = xref + 5 + 4 + 20 + (obj - 1) * 20;
      size_t off = std::stoul(pdf.substr(entry, 10));
      EXPECT_EQ(pdf.compare(off, 8, std::to_string(obj) + " 0 obj\n"), 0) << "object " << obj;
    }
    // Adding 7 passes "stream\n" itself, so the count starts at the first drawing command. The
    // content ends in a newline that belongs to it, so it runs right up to "endstream".
    size_t stream = pdf.find("stream\n") + 7;
    size_t end = pdf.find("endstream");
    ASSERT_TRUE(std::regex_search(pdf, m, std::regex("/Length ([0-9]+)")));
    EXPECT_EQ(std::stoul(m[1]), end - stream);
  }
}

// A real parser accepts the file and finds the five lines.
TEST(TestPagePDF, ReadByPDFTools) {
  struct Case {
    const char* sender;
    const char* from;
  };
  // A sender whose characters are all dropped leaves "From: ", which the trimming below turns into
  // "From:".
  const Case cases[] = {{"Mac (2)", "From: Mac (2)"}, {"张三的电脑", "From:"}, {"", "From:"}};
  testing::TempDir dir;
  auto t = sampleTime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    std::string path = dir.path() + "/page.pdf";
    ASSERT_TRUE(base::WriteFileAtomic(path, TestPagePDF(c.sender, t), 0644));
    auto check = run(std::chrono::seconds(30), tool("qpdf"), {"--check", path});
    EXPECT_TRUE(check.ok()) << check.output;
    // The "-" sends the text to standard output, from where it reaches text.output.
    auto text = run(std::chrono::seconds(30), tool("pdftotext"), {"-layout", path, "-"});
    ASSERT_TRUE(text.ok()) << text.output;
    std::vector<std::string> lines;
    std::istringstream in(text.output);
    for (std::string l; std::getline(in, l);) {
      // Helvetica's standard encoding shows the apostrophe as a right quote.
      std::string trimmed = std::regex_replace(l, std::regex("^\\s+|\\s+$"), "");
      trimmed = std::regex_replace(trimmed, std::regex("\xE2\x80\x99"), "'");
      // Drops blank lines, among them the form feed pdftotext puts after a page, which the
      // trimming takes as white space.
      if (!trimmed.empty()) lines.push_back(trimmed);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Rovo Voriro Zivar - Test Page",
                         "If you can read this page, printing from this Mac works.",
                         c.from,
                         "Time: 2025-01-02 03:04:05",
                         "Mode: PDF (printed with the office computer's driver)",
                     }));
  }
}

}  // namespace
}  // namespace macprint
