#include "internal/macprint/share_jobs.h"

#include <gtest/gtest.h>

#include "internal/macprint/pdf_printer.h"
#include "internal/macprint/testing/fake_cups.h"
#include "internal/macprint/testing/ipp_bytes.h"
#include "internal/macprint/testing/ipp_golden.h"

namespace macprint {
namespace {

using namespace std::string_literals;
using testing::IppAttr;
using testing::IppInt32;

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

TEST(ShareJobs, JobStatusRequestGoldenBytes) {
  const std::string want =
      "\x02\x00"s              // version-number 2.0
      "\x00\x09"s              // operation-id: Get-Job-Attributes
      "\x00\x00\x00\x01"s      // request-id: 1
      "\x01"s                  // operation-attributes-tag
      "\x47\x00\x12"s "attributes-charset" "\x00\x05"s "utf-8"
      "\x48\x00\x1b"s "attributes-natural-language" "\x00\x05"s "zh-cn"
      "\x45\x00\x07"s "job-uri" "\x00\x17"s "ipp://localhost/jobs/42"
      "\x42\x00\x14"s "requesting-user-name" "\x00\x04"s "root"
      "\x44\x00\x14"s "requested-attributes" "\x00\x06"s "job-id"
      "\x44\x00\x00\x00\x09"s "job-state"
      "\x44\x00\x00\x00\x11"s "job-state-reasons"
      "\x44\x00\x00\x00\x19"s "job-impressions-completed"
      "\x44\x00\x00\x00\x19"s "job-printer-state-message"
      "\x44\x00\x00\x00\x19"s "job-printer-state-reasons"
      "\x44\x00\x00\x00\x0c"s "rvz-delivery"
      "\x03"s;                 // end-of-attributes-tag
  testing::ExpectBytes(jobStatusRequest(42, "root"), want);

  const std::string printer =
      "\x02\x00"s
      "\x00\x0b"s  // operation-id: Get-Printer-Attributes
      "\x00\x00\x00\x01"s
      "\x01"s
      "\x47\x00\x12"s "attributes-charset" "\x00\x05"s "utf-8"
      "\x48\x00\x1b"s "attributes-natural-language" "\x00\x05"s "zh-cn"
      "\x45\x00\x0b"s "printer-uri" "\x00\x24"s "ipp://localhost/printers/Office%20A4"
      "\x42\x00\x14"s "requesting-user-name" "\x00\x04"s "root"
      "\x44\x00\x14"s "requested-attributes" "\x00\x0d"s "printer-state"
      "\x44\x00\x00\x00\x15"s "printer-state-reasons"
      "\x44\x00\x00\x00\x15"s "printer-state-message"
      "\x03"s;
  testing::ExpectBytes(printerStateRequest("Office A4", "root"), printer);
}

ippJob attrs(std::map<std::string, std::vector<std::string>> a) { return ippJob{std::move(a)}; }

// A job's state in words; while it has not ended, its printer's
// conditions and message now; once ended, those CUPS kept with the job;
// and the job's own reasons. Only reasons a person can act on or should
// know of, a printer's without their severity suffix, each once.
TEST(ShareJobs, JobStatusFromTheAttributes) {
  const ippJob queue = attrs({{"printer-state", {"5"}},
                              {"printer-state-reasons",
                               {"media-empty-error", "toner-low-warning", "cups-waiting-for-job-completed",
                                "offline-report", "media-empty-warning"}},
                              {"printer-state-message", {"Out of paper"}}});
  const struct {
    const char* name;
    ippJob job;
    bool withQueue;
    rprint::JobStatus want;
  } cases[] = {
      {"pending, the printer out of paper",
       attrs({{"job-state", {"3"}}, {"job-state-reasons", {"job-queued"}}}),
       true,
       {"pending", 0, {"media-empty", "toner-low", "offline"}, "Out of paper"}},
      {"held", attrs({{"job-state", {"4"}}, {"job-state-reasons", {"job-hold-until-specified"}}}), false,
       {"held", 0, {"job-hold-until-specified"}, ""}},
      {"stopped printer",
       attrs({{"job-state", {"3"}}, {"job-state-reasons", {"printer-stopped"}}}),
       true,
       {"pending", 0, {"media-empty", "toner-low", "offline", "printer-stopped"}, "Out of paper"}},
      {"processing, pages counted",
       attrs({{"job-state", {"5"}}, {"job-impressions-completed", {"2"}}, {"job-state-reasons", {"job-printing"}}}),
       false,
       {"processing", 2, {}, ""}},
      {"processing-stopped reads as processing", attrs({{"job-state", {"6"}}}), false, {"processing", 0, {}, ""}},
      {"completed: the job's own copies, not the printer's now",
       attrs({{"job-state", {"9"}},
              {"job-impressions-completed", {"3"}},
              {"job-printer-state-reasons", {"none"}},
              {"job-printer-state-message", {""}},
              {"job-state-reasons", {"job-completed-successfully"}}}),
       true,
       {"completed", 3, {}, ""}},
      {"cancelled",
       attrs({{"job-state", {"7"}}, {"job-state-reasons", {"job-canceled-by-user"}}}),
       false,
       {"canceled", 0, {"job-canceled-by-user"}, ""}},
      {"aborted by a failing backend",
       attrs({{"job-state", {"8"}},
              {"job-printer-state-reasons", {"offline-report"}},
              {"job-printer-state-message", {"Unable to connect to printer."}},
              {"job-state-reasons", {"aborted-by-system"}}}),
       false,
       {"aborted", 0, {"offline", "aborted-by-system"}, "Unable to connect to printer."}},
      // A job reason that happens to end like a severity keeps its name.
      {"document format error",
       attrs({{"job-state", {"8"}}, {"job-state-reasons", {"document-format-error"}}}),
       false,
       {"aborted", 0, {"document-format-error"}, ""}},
  };
  for (const auto& c : cases) {
    auto got = jobStatusOf(c.job, c.withQueue ? &queue : nullptr);
    EXPECT_EQ(got.State, c.want.State) << c.name;
    EXPECT_EQ(got.Pages, c.want.Pages) << c.name;
    EXPECT_EQ(got.Reasons, c.want.Reasons) << c.name;
    EXPECT_EQ(got.Message, c.want.Message) << c.name;
  }
}

// The states of several jobs from a CUPS stand-in: each job by its number
// (its mark checked), a job without a number by its mark, each queue asked
// once, and the jobs CUPS does not have (or has under another mark) as none.
TEST(ShareJobs, DeliveredStatesAskCupsPerJobAndOncePerQueue) {
  const std::string kMark = "0123456789abcdef0123456789abcdef";
  auto answer = [](uint16_t status, const std::string& groups) {
    std::string head = "\x02\x00"s;
    head.push_back(static_cast<char>(status >> 8));
    head.push_back(static_cast<char>(status & 0xff));
    return head + "\x00\x00\x00\x01\x01"s + IppAttr(0x47, "attributes-charset", "utf-8") + groups + "\x03"s;
  };
  auto job = [&](int id, int state, const std::string& mark, const std::string& more = "") {
    return "\x02"s + IppAttr(0x21, "job-id", IppInt32(id)) + IppAttr(0x23, "job-state", IppInt32(state)) +
           IppAttr(0x42, "rvz-delivery", mark) + more;
  };
  auto cups = testing::FakeCups::OnTCP([&](const testing::SeenRequest& r) -> testing::Reply {
    const uint16_t op = static_cast<uint16_t>((static_cast<uint8_t>(r.body[2]) << 8) | static_cast<uint8_t>(r.body[3]));
    if (op == kIppGetPrinterAttributes) {
      return {200, answer(0, "\x04"s + IppAttr(0x23, "printer-state", IppInt32(5)) +
                                 IppAttr(0x44, "printer-state-reasons", "media-empty-error") +
                                 IppAttr(0x41, "printer-state-message", "Load paper"))};
    }
    if (op == kIppGetJobs) {
      return {200, answer(0, job(15, 9, kMark, IppAttr(0x21, "number-of-documents", IppInt32(1))))};
    }
    if (r.body.find("ipp://localhost/jobs/12") != std::string::npos) return {200, answer(0, job(12, 3, kMark))};
    if (r.body.find("ipp://localhost/jobs/13") != std::string::npos) {
      return {200, answer(0, job(13, 3, "ffffffffffffffffffffffffffffffff"))};
    }
    if (r.body.find("ipp://localhost/jobs/15") != std::string::npos) {
      return {200, answer(0, job(15, 9, kMark, IppAttr(0x21, "job-impressions-completed", IppInt32(4))))};
    }
    if (r.body.find("ipp://localhost/jobs/16") != std::string::npos) return {200, answer(0, job(16, 5, kMark))};
    return {200, answer(kIppNotFound, "")};
  });
  ippClient c;
  c.tcp = cups->address();
  c.user = "root";
  auto got = deliveredStates(c, {{"Office", 12, kMark},
                                 {"Office", 13, kMark},
                                 {"Office", 14, kMark},
                                 {"Office", 0, kMark},
                                 {"Office", 16, kMark}});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 5u);
  ASSERT_TRUE((*got)[0]);
  EXPECT_EQ((*got)[0]->State, "pending");
  EXPECT_EQ((*got)[0]->Reasons, std::vector<std::string>{"media-empty"});
  EXPECT_EQ((*got)[0]->Message, "Load paper");
  EXPECT_FALSE((*got)[1]) << "another job under a number CUPS gave out again";
  EXPECT_FALSE((*got)[2]) << "a job CUPS no longer has";
  ASSERT_TRUE((*got)[3]);
  EXPECT_EQ((*got)[3]->State, "completed");
  EXPECT_EQ((*got)[3]->Pages, 4);
  ASSERT_TRUE((*got)[4]);
  EXPECT_EQ((*got)[4]->State, "processing");

  int printerAsks = 0, jobsAsks = 0;
  for (const auto& r : cups->requests()) {
    const uint16_t op = static_cast<uint16_t>((static_cast<uint8_t>(r.body[2]) << 8) | static_cast<uint8_t>(r.body[3]));
    if (op == kIppGetPrinterAttributes) ++printerAsks;
    if (op == kIppGetJobs) {
      ++jobsAsks;
      EXPECT_EQ(r.target, "/printers/Office");
    }
    if (op == kIppGetJobAttributes) {
      EXPECT_EQ(r.target, "/jobs/");
    }
  }
  EXPECT_EQ(printerAsks, 1);
  EXPECT_EQ(jobsAsks, 1);
  EXPECT_EQ(cups->requests().size(), 7u);  // five jobs, one search by mark, one queue

  // CUPS does not answer: an error, not "unknown".
  ippClient none;
  none.tcp = "127.0.0.1:" + std::to_string(testing::ClosedPort());
  none.user = "root";
  none.attemptTimeout = std::chrono::milliseconds(500);
  EXPECT_FALSE(deliveredStates(none, {{"Office", 12, kMark}}));
}

}  // namespace
}  // namespace macprint
