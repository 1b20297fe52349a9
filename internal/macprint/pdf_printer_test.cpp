// What a queue reports as capabilities, and the "lp" arguments of a job:
// the options land as CUPS job attributes and no peer text adds one.
#include "internal/macprint/pdf_printer.h"

#include <gtest/gtest.h>

namespace macprint {
namespace {

queueCaps officeQueue() {
  queueCaps q;
  q.attrs.attrs = {
      {"media-supported", {"iso_a4_210x297mm", "na_letter_8.5x11in", "na_legal_8.5x14in", "iso_a5_148x210mm",
                           "custom_min_1x1in"}},
      {"sides-supported", {"one-sided", "two-sided-long-edge", "two-sided-short-edge"}},
      {"print-color-mode-supported", {"monochrome", "color"}},
      {"media-source-supported", {"auto", "top", "bottom", "manual-feed"}},
  };
  q.inputSlots = {"Auto", "Upper", "Lower", "ManualFeed"};
  return q;
}

TEST(PDFPrinterCaps, FromQueueAttributes) {
  auto caps = capsFromQueue(officeQueue());
  EXPECT_TRUE(caps.Duplex);
  EXPECT_TRUE(caps.Color);
  EXPECT_EQ(caps.Media, (std::vector<std::string>{"A4", "A5", "Letter", "Legal"}));
  EXPECT_EQ(caps.Sources, (std::vector<std::string>{"Upper", "Lower", "ManualFeed"}));

  // Without a description file the IPP trays count; a grey simplex queue.
  queueCaps plain;
  plain.attrs.attrs = {{"sides-supported", {"one-sided"}},
                       {"print-color-mode-supported", {"monochrome"}},
                       {"media-source-supported", {"auto", "tray-1", "tray-2"}}};
  caps = capsFromQueue(plain);
  EXPECT_FALSE(caps.Duplex);
  EXPECT_FALSE(caps.Color);
  EXPECT_EQ(caps.Media, std::vector<std::string>{});
  EXPECT_EQ(caps.Sources, (std::vector<std::string>{"tray-1", "tray-2"}));
}

TEST(PDFPrinterCaps, InputSlotChoicesFromLpoptions) {
  EXPECT_EQ(inputSlotChoices("PageSize/Media Size: *A4 Letter\n"
                             "InputSlot/Media Source: *Auto Upper Lower ManualFeed\n"
                             "ColorModel/Colour: *RGB Gray"),
            (std::vector<std::string>{"Auto", "Upper", "Lower", "ManualFeed"}));
  EXPECT_EQ(inputSlotChoices("PageSize/Media Size: *A4 Letter"), std::vector<std::string>{});
  EXPECT_EQ(inputSlotChoices(""), std::vector<std::string>{});
}

TEST(PDFPrinterJob, SenderFromDecoratedName) {
  EXPECT_EQ(senderOf("report.pdf（来自 alice-mac）"), "alice-mac");
  EXPECT_EQ(senderOf("a（来自 x）（来自 10.0.0.7）"), "10.0.0.7");
  EXPECT_EQ(senderOf("report.pdf"), "");
  EXPECT_EQ(senderOf("（来自 ）"), "");
}

TEST(PDFPrinterJob, EveryOptionAsAJobAttribute) {
  rprint::PDFOptions o;
  o.Copies = 3;
  o.Sides = "two-sided-short-edge";
  o.Media = "Letter";
  o.Source = "Lower";
  o.Color = "monochrome";
  o.Pages = "1-2,5";
  EXPECT_EQ(lpArgs("Office", "r.pdf（来自 mac）", "/spool/job-1.pdf", o, officeQueue()),
            (std::vector<std::string>{"-d", "Office", "-t", "r.pdf（来自 mac）", "-U", "mac", "-n", "3", "-o",
                                      "sides=two-sided-short-edge", "-o", "media=na_letter_8.5x11in", "-o",
                                      "print-color-mode=monochrome", "-o", "InputSlot=Lower", "-P", "1-2,5",
                                      "/spool/job-1.pdf"}));

  // A tray known only to IPP, and a paper the queue doesn't list.
  o = {};
  o.Source = "manual-feed";
  o.Media = "A3";
  EXPECT_EQ(lpArgs("Office", "d", "/p", o, officeQueue()),
            (std::vector<std::string>{"-d", "Office", "-t", "d", "-o", "media=iso_a3_297x420mm", "-o",
                                      "media-source=manual-feed", "/p"}));

  // The printer's defaults: nothing but the queue, the name and the file.
  EXPECT_EQ(lpArgs("Office", "d", "/p", {}, officeQueue()),
            (std::vector<std::string>{"-d", "Office", "-t", "d", "/p"}));
}

TEST(PDFPrinterJob, PeerTextNeverAddsOptions) {
  // Names stay single arguments whatever they hold; values outside the
  // queue's keywords and the fixed vocabularies are left out.
  rprint::PDFOptions o;
  o.Source = "Upper page-ranges=1";
  o.Sides = "one-sided job-hold-until=indefinite";
  o.Color = "color'";
  o.Media = "A4 x=y";
  o.Pages = "1 -o x";
  const std::string doc = "-o raw=1 \"x\"（来自 -U root）";
  auto args = lpArgs("-Office", doc, "/p", o, officeQueue());
  EXPECT_EQ(args, (std::vector<std::string>{"-d", "-Office", "-t", doc, "-U", "-U root", "/p"}));

  o = {};
  o.Source = "Auto";
  EXPECT_EQ(lpArgs("Office", "d", "/p", o, officeQueue()), (std::vector<std::string>{"-d", "Office", "-t", "d", "/p"}));
}

}  // namespace
}  // namespace macprint
