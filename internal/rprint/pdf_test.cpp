/*
 * Checks the option functions mostly through tables of input and expected result, with the input
 * printed when a row fails. The parsing rows go through base::ParseQuery first, so they cover the
 * URL decoding together with ParsePDFOptions. One test also sends options through Values, Encode
 * and back, which ties the writing side to the reading side.
 */
#include "internal/rprint/pdf.h"

#include <gtest/gtest.h>

namespace rprint {
namespace {

// "duplex" and "auto" are in no table and give "". B5 is reached through both the "jis_" and the
// "iso_" prefix, while "na_executive" has the right shape but no entry in kPaperSizes.
TEST(PrintOptions, Normalizers) {
  static const struct {
    std::string (*fn)(std::string_view);
    const char* in;
    const char* want;
  } cases[] = {
      {NormalizeSides, "  DuplexNoTumble ", "two-sided-long-edge"},
      {NormalizeSides, "duplex", ""},
      {NormalizeSides, "None", "one-sided"},
      {NormalizeSides, "DuplexTumble", "two-sided-short-edge"},
      {NormalizeSides, "two-sided-short-edge", "two-sided-short-edge"},
      {NormalizeSides, "", ""},
      {NormalizeColor, "RGB", "color"},
      {NormalizeColor, "auto", ""},
      {NormalizeColor, "Gray", "monochrome"},
      {NormalizeColor, "process-monochrome", "monochrome"},
      {NormalizeColor, "auto-color", "color"},
      {NormalizeMedia, "A4", "A4"},
      {NormalizeMedia, "a4", "A4"},
      {NormalizeMedia, "iso_a4", ""},
      {NormalizeMedia, "iso_a4_210x297mm", "A4"},
      {NormalizeMedia, "na_letter_8.5x11in", "Letter"},
      {NormalizeMedia, "jis_b5_182x257mm", "B5"},
      {NormalizeMedia, "iso_b5_176x250mm", "B5"},
      {NormalizeMedia, "a4.fullbleed", "A4"},
      {NormalizeMedia, "legal", "Legal"},
      {NormalizeMedia, "na_executive_7.25x10.5in", ""},
      {NormalizeMedia, " A3 ", "A3"},
      {NormalizeMedia, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;
}

// "%2B5" reaches the parser as "+5", a signed number, while a bare "+" is a space, which is
// trimmed from the source and removed from the pages. Of a repeated key the first value counts.
TEST(PrintOptions, ParseFromQuery) {
  static const struct {
    const char* query;
    PDFOptions want;
  } cases[] = {
      {"", {}},
      {"copies=1", {}},
      {"copies=0", {}},
      {"copies=5000", {999, "", "", "", "", ""}},
      {"copies=abc", {}},
      {"copies=%2B5", {5, "", "", "", "", ""}},
      {"copies=-3", {}},
      {"copies=99999999999999999999999", {999, "", "", "", "", ""}},
      {"copies=2&copies=7", {2, "", "", "", "", ""}},
      {"sides=DuplexNoTumble&media=iso_a4_210x297mm&color=RGB", {0, "two-sided-long-edge", "A4", "", "color", ""}},
      {"source=AUTO", {}},
      {"source=+Tray+2+", {0, "", "", "Tray 2", "", ""}},
      {"pages=1-3,+5", {0, "", "", "", "", "1-3,5"}},
      {"pages=1-3;5", {}},
      {"pages=1-3%3B5", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParsePDFOptions(base::ParseQuery(c.query)), c.want) << c.query;
  }
  // Both limits are inclusive: 64 and 200 characters are kept whole, one more gives an empty
  // option.
  std::string s64(64, 's'), s65(65, 's'), p200(200, '1'), p201(201, '1');
  EXPECT_EQ(ParsePDFOptions(base::ParseQuery("source=" + s64)).Source, s64);
  EXPECT_EQ(ParsePDFOptions(base::ParseQuery("source=" + s65)).Source, "");
  EXPECT_EQ(ParsePDFOptions(base::ParseQuery("pages=" + p200)).Pages, p200);
  EXPECT_EQ(ParsePDFOptions(base::ParseQuery("pages=" + p201)).Pages, "");
}

TEST(PrintOptions, ValuesSendsOnlyWhatIsSet) {
  EXPECT_TRUE(PDFOptions{}.Values().empty());
  EXPECT_TRUE((PDFOptions{1, "", "", "", "", ""}).Values().empty());
  // The values are already in normalised form and Copies is above 1; otherwise the round trip
  // below would not give back an equal record.
  PDFOptions o{3, "two-sided-long-edge", "A4", "2", "monochrome", "1-2"};
  // The keys are expected in alphabetical order, not in the order in which Values adds them.
  EXPECT_EQ(o.Values().Encode(), "color=monochrome&copies=3&media=A4&pages=1-2&sides=two-sided-long-edge&source=2");
  // What one side sends, the other reads back unchanged.
  EXPECT_EQ(ParsePDFOptions(base::ParseQuery(o.Values().Encode())), o);
}

TEST(PrintOptions, ResolveSource) {
  std::vector<std::string> trays{"Tray 1", "Manual Feed"};
  // "Upper" is no number, so it passes through although no tray has that name; numbers outside 1
  // to 2 give "".
  static const struct {
    const char* in;
    const char* want;
  } cases[] = {{"2", "Manual Feed"}, {"1", "Tray 1"}, {"0", ""}, {"3", ""}, {"-1", ""}, {"+2", "Manual Feed"},
               {"Upper", "Upper"}, {"99999999999999999999", ""}};
  for (const auto& c : cases) EXPECT_EQ(ResolveSource(c.in, trays), c.want) << c.in;
  EXPECT_EQ(ResolveSource("1", {}), "");
}

}  // namespace
}  // namespace rprint
