#include "internal/macprint/share_jobs.h"

#include <gtest/gtest.h>

#include "internal/macprint/pdf_printer.h"
#include "internal/macprint/testing/ipp_golden.h"

namespace macprint {
namespace {

using namespace std::string_literals;

TEST(ShareJobs, TheMarkIsAnOptionOfItsOwnOrNone) {
  static const struct {
    const char* mark;
    std::vector<std::string> args;
  } cases[] = {
      {"0123456789abcdef0123456789ABCDEF", {"-o", "rvz-delivery=0123456789abcdef0123456789ABCDEF"}},
      {"", {}},
      // Anything but a token never reaches lp.
      {"x y", {}},
      {"ab,raw", {}},
      {"ab=1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(deliveryArgs(c.mark), c.args) << c.mark;

  // A PDF job carries it after its options, before the file.
  rprint::PDFOptions o;
  o.Copies = 2;
  EXPECT_EQ(lpArgs("Office", "d", "/p", o, {}, "00ff00ff00ff00ff00ff00ff00ff00ff"),
            (std::vector<std::string>{"-d", "Office", "-t", "d", "-n", "2", "-o",
                                      "rvz-delivery=00ff00ff00ff00ff00ff00ff00ff00ff", "/p"}));
}

TEST(ShareJobs, DeliveryRequestGoldenBytes) {
  const std::string want =
      "\x02\x00"s              // version-number 2.0
      "\x00\x0a"s              // operation-id: Get-Jobs
      "\x00\x00\x00\x01"s      // request-id: 1
      "\x01"s                  // operation-attributes-tag
      "\x47\x00\x12"s "attributes-charset" "\x00\x05"s "utf-8"
      "\x48\x00\x1b"s "attributes-natural-language" "\x00\x05"s "zh-cn"
      "\x45\x00\x0b"s "printer-uri" "\x00\x24"s "ipp://localhost/printers/Office%20A4"
      "\x42\x00\x14"s "requesting-user-name" "\x00\x04"s "root"
      "\x44\x00\x0a"s "which-jobs" "\x00\x03"s "all"  // cancelled and finished jobs too
      "\x44\x00\x14"s "requested-attributes" "\x00\x06"s "job-id"
      "\x44\x00\x00\x00\x09"s "job-state"
      "\x44\x00\x00\x00\x13"s "number-of-documents"
      "\x44\x00\x00\x00\x0c"s "rvz-delivery"
      "\x03"s;                 // end-of-attributes-tag
  testing::ExpectBytes(deliveryRequest("Office A4", "root"), want);
}

}  // namespace
}  // namespace macprint
