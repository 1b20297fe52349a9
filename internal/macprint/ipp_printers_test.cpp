// The printer requests of the IPP client, byte for byte, and the decoding
// of printer groups.
#include <gtest/gtest.h>

#include <string>

#include "internal/macprint/ipp.h"
#include "internal/macprint/testing/ipp_bytes.h"
#include "internal/macprint/testing/ipp_golden.h"

namespace macprint {
namespace {

using namespace std::string_literals;
using testing::IppAttr;
using testing::IppInt32;
using testing::ExpectBytes;

// Compares three encoded requests with hand-written byte strings, then feeds hand-built answers to
// decodeGroups and printerList. Each attribute on the wire is a tag, a two-byte name length, the
// name, a two-byte value length and the value; a further value of the same attribute has name
// length 0. The s suffix keeps embedded zero bytes, and the literals are split after a length
// because a hex escape would otherwise swallow a following letter such as the a of
// attributes-charset. Changing the order, spelling or number of requested attributes in the
// encoder breaks these strings, and their length bytes must be recounted by hand.
TEST(PrinterRequests, GetPrintersGoldenBytes) {
  const std::string want =
      "\x02\x00"s           // version-number 2.0
      "\x40\x02"s           // operation-id: CUPS-Get-Printers
      "\x00\x00\x00\x01"s   // request-id: 1
      "\x01"s               // operation-attributes-tag
      "\x47\x00\x12"s "attributes-charset" "\x00\x05"s "utf-8"
      "\x48\x00\x1b"s "attributes-natural-language" "\x00\x05"s "zh-cn"
      "\x42\x00\x14"s "requesting-user-name" "\x00\x04"s "root"
      "\x44\x00\x14"s "requested-attributes" "\x00\x0c"s "printer-name"
      "\x44\x00\x00\x00\x16"s "printer-make-and-model"
      "\x44\x00\x00\x00\x0a"s "device-uri"
      "\x44\x00\x00\x00\x0d"s "printer-state"
      "\x44\x00\x00\x00\x15"s "printer-state-reasons"
      "\x44\x00\x00\x00\x19"s "printer-is-accepting-jobs"
      "\x44\x00\x00\x00\x10"s "queued-job-count"
      "\x44\x00\x00\x00\x0c"s "printer-type"
      "\x03"s;  // end-of-attributes-tag
  ExpectBytes(getPrintersRequest("root"), want);
}

// The queue name "A/B C" shows that the URI carries the escaped form: the slash becomes %2F and
// the blank %20, which makes 34 bytes, hence the length 0x22. The user name goes out unchanged.
TEST(PrinterRequests, GetPrinterAttributesGoldenBytes) {
  const std::string want =
      "\x02\x00"s
      "\x00\x0b"s  // operation-id: Get-Printer-Attributes
      "\x00\x00\x00\x01"s
      "\x01"s
      "\x47\x00\x12"s "attributes-charset" "\x00\x05"s "utf-8"
      "\x48\x00\x1b"s "attributes-natural-language" "\x00\x05"s "zh-cn"
      "\x45\x00\x0b"s "printer-uri" "\x00\x22"s "ipp://localhost/printers/A%2FB%20C"
      "\x42\x00\x14"s "requesting-user-name" "\x00\x05"s "alice"
      "\x44\x00\x14"s "requested-attributes" "\x00\x0f"s "media-supported"
      "\x44\x00\x00\x00\x0f"s "sides-supported"
      "\x44\x00\x00\x00\x1a"s "print-color-mode-supported"
      "\x44\x00\x00\x00\x16"s "media-source-supported"
      "\x03"s;
  ExpectBytes(printerAttributesRequest("A/B C", "alice"), want);
}

// A job is addressed by its number in job-uri, with no queue name. 4711 is written as decimal
// text, so the URI has 25 bytes, 0x19.
TEST(PrinterRequests, GetJobAttributesGoldenBytes) {
  const std::string want =
      "\x02\x00"s
      "\x00\x09"s  // operation-id: Get-Job-Attributes
      "\x00\x00\x00\x01"s
      "\x01"s
      "\x47\x00\x12"s "attributes-charset" "\x00\x05"s "utf-8"
      "\x48\x00\x1b"s "attributes-natural-language" "\x00\x05"s "zh-cn"
      "\x45\x00\x07"s "job-uri" "\x00\x19"s "ipp://localhost/jobs/4711"
      "\x42\x00\x14"s "requesting-user-name" "\x00\x04"s "root"
      "\x44\x00\x14"s "requested-attributes" "\x00\x03"s "all"
      "\x03"s;
  ExpectBytes(jobAttributesRequest(4711, "root"), want);
}

// Printer groups are read like job groups; job groups in a printer answer
// and the operation group are not.
TEST(PrinterRequests, DecodesPrinterGroups) {
  // The body mixes four groups: operation, printer, job, printer. The second media-supported value
  // has an empty name, which makes it belong to the attribute before it.
  const std::string body = "\x02\x00\x00\x00\x00\x00\x00\x01"s + "\x01"s +
                           IppAttr(0x47, "attributes-charset", "utf-8") + "\x04"s +
                           IppAttr(0x42, "printer-name", "Office") + IppAttr(0x23, "printer-state", IppInt32(3)) +
                           IppAttr(0x44, "media-supported", "iso_a4_210x297mm") +
                           IppAttr(0x44, "", "na_letter_8.5x11in") + "\x02"s +
                           IppAttr(0x42, "printer-name", "not a printer") + "\x04"s +
                           IppAttr(0x42, "printer-name", "Back Office") + IppAttr(0x22, "printer-is-accepting-jobs", "\x01"s) +
                           "\x03"s;
  ippResponse r = decodeGroups(body, kTagPrinter);
  ASSERT_FALSE(r.error);
  // Two groups, not three: the job group between the printers is dropped, and its printer-name
  // must not leak into either neighbour.
  ASSERT_EQ(r.groups.size(), 2u);
  EXPECT_EQ(r.groups[0].get("printer-name"), "Office");
  EXPECT_EQ(r.groups[0].Int("printer-state"), 3);
  EXPECT_EQ(r.groups[0].attrs.at("media-supported"),
            (std::vector<std::string>{"iso_a4_210x297mm", "na_letter_8.5x11in"}));
  EXPECT_EQ(r.groups[1].get("printer-name"), "Back Office");
  EXPECT_EQ(r.groups[1].get("printer-is-accepting-jobs"), "true");
  EXPECT_EQ(r.groups[0].attrs.count("attributes-charset"), 0u);
}

// "Not found" to the list request means that CUPS has no queue; any other
// error status stays an error.
TEST(PrinterRequests, PrinterListAnswers) {
  // Version, status and request id are kept apart so that each case can put its own two status
  // bytes between them.
  const std::string head = "\x02\x00"s;
  const std::string id = "\x00\x00\x00\x01"s;
  const std::string op = "\x01"s + IppAttr(0x47, "attributes-charset", "utf-8") +
                         IppAttr(0x41, "status-message", "No destinations added.");
  const std::string office = "\x04"s + IppAttr(0x42, "printer-name", "Office");
  // An empty error text marks a case that must succeed, and only then is the printer count
  // compared. The last case declares a name of 18 bytes but brings 10: the cut must be reported
  // even though the status is 0x0406, so a damaged answer is not taken for an empty list.
  static const struct {
    const char* what;
    std::string status;
    std::string rest;
    size_t printers;
    const char* error;
  } cases[] = {
      {"no queues", "\x04\x06"s, op + "\x03"s, 0, ""},
      {"one queue", "\x00\x00"s, op + office + "\x03"s, 1, ""},
      {"forbidden", "\x04\x01"s, op + "\x03"s, 0, "CUPS 返回状态 0x0401"},
      {"server error", "\x05\x00"s, "\x03"s, 0, "CUPS 返回状态 0x0500"},
      {"not found, cut short", "\x04\x06"s, "\x01\x47\x00\x12"s "attributes", 0, "IPP 响应不完整"},
  };
  for (const auto& c : cases) {
    auto r = printerList(head + c.status + id + c.rest);
    if (*c.error == '\0') {
      // ASSERT stops the test here, because the next line dereferences the result.
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_EQ(r->size(), c.printers) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace macprint
