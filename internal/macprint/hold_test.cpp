#include "internal/macprint/hold.h"

#include <gtest/gtest.h>

#include "internal/macprint/testing/ipp_bytes.h"
#include "internal/macprint/testing/ipp_golden.h"

namespace macprint {
namespace {

using namespace std::string_literals;
using testing::IppAttr;
using testing::IppInt32;

TEST(Hold, LpArguments) {
  static const struct {
    const char* name;
    rprint::HeldJobSpec job;
    std::vector<std::string> args;
  } cases[] = {
      // The copy is already the device's data: raw, with the options only
      // noted on the job, and the copies in an attribute CUPS does not act on.
      {"pdf with options",
       {"Viri_office", "/d/held/job-1", "Report", "alice", rprint::PDFOptions{3, "two-sided-long-edge", "A4", "2", "monochrome", ""}, false, "00ff00ff00ff00ff"},
       {"-d", "Viri_office", "-H", "indefinite", "-t", "Report", "-U", "alice", "-o", "raw", "-o", "rvz-copies=3",
        "-o", "sides=two-sided-long-edge", "-o", "media=A4", "-o", "InputSlot=Tray2", "-o",
        "print-color-mode=monochrome", "-o", "rvz-held-copy=00ff00ff00ff00ff", "/d/held/job-1"}},
      {"pdf, one copy, no options, no mark",
       {"Q", "/d/held/job-3", "", "", rprint::PDFOptions{1, "", "", "", "", ""}, false, ""},
       {"-d", "Q", "-H", "indefinite", "-o", "raw", "/d/held/job-3"}},
      {"raw queue, no name",
       {"Viri_raw", "/d/held/job-2", "", "", rprint::PDFOptions{3, "", "A4", "", "", ""}, true, "0123456789abcdef"},
       {"-d", "Viri_raw", "-H", "indefinite", "-o", "raw", "-o", "rvz-held-copy=0123456789abcdef", "/d/held/job-2"}},
      {"a name that looks like an option stays a value",
       {"Q", "/p", "-x evil", "-U", rprint::PDFOptions{}, false, ""},
       {"-d", "Q", "-H", "indefinite", "-t", "-x evil", "-U", "-U", "-o", "raw", "/p"}},
  };
  for (const auto& c : cases) EXPECT_EQ(holdArgs(c.job), c.args) << c.name;
}

TEST(Hold, RequestID) {
  EXPECT_EQ(requestID("request id is Viri_office-123 (1 file(s))"), 123);
  EXPECT_EQ(requestID("request id is Viri-2-office-7 (1 file(s))"), 7);
  EXPECT_EQ(requestID("lp: Error - unable to access"), 0);
  EXPECT_EQ(requestID("request id is Viri_office-abc (1 file(s))"), 0);
}

TEST(Hold, TokenRequestGoldenBytes) {
  const std::string want =
      "\x02\x00"s              // version-number 2.0
      "\x00\x0a"s              // operation-id: Get-Jobs
      "\x00\x00\x00\x01"s      // request-id: 1
      "\x01"s                  // operation-attributes-tag
      "\x47\x00\x12"s "attributes-charset" "\x00\x05"s "utf-8"
      "\x48\x00\x1b"s "attributes-natural-language" "\x00\x05"s "zh-cn"
      "\x45\x00\x0b"s "printer-uri" "\x00\x23"s "ipp://localhost/printers/Viri_A%2FB"
      "\x42\x00\x14"s "requesting-user-name" "\x00\x04"s "root"
      "\x44\x00\x0a"s "which-jobs" "\x00\x03"s "all"  // cancelled and finished jobs too
      "\x44\x00\x14"s "requested-attributes" "\x00\x06"s "job-id"
      "\x44\x00\x00\x00\x09"s "job-state"
      "\x44\x00\x00\x00\x13"s "number-of-documents"
      "\x44\x00\x00\x00\x0d"s "rvz-held-copy"
      "\x03"s;                 // end-of-attributes-tag
  testing::ExpectBytes(heldTokenRequest("Viri_A/B", "root"), want);
}

TEST(Hold, SendingRequestGoldenBytes) {
  const std::string want =
      "\x02\x00"s              // version-number 2.0
      "\x00\x0a"s              // operation-id: Get-Jobs
      "\x00\x00\x00\x01"s      // request-id: 1
      "\x01"s                  // operation-attributes-tag
      "\x47\x00\x12"s "attributes-charset" "\x00\x05"s "utf-8"
      "\x48\x00\x1b"s "attributes-natural-language" "\x00\x05"s "zh-cn"
      "\x45\x00\x0b"s "printer-uri" "\x00\x23"s "ipp://localhost/printers/Viri_A%2FB"
      "\x42\x00\x14"s "requesting-user-name" "\x00\x04"s "root"
      "\x44\x00\x0a"s "which-jobs" "\x00\x03"s "all"
      "\x44\x00\x14"s "requested-attributes" "\x00\x06"s "job-id"
      "\x44\x00\x00\x00\x09"s "job-state"
      "\x44\x00\x00\x00\x12"s "time-at-processing"
      "\x44\x00\x00\x00\x11"s "job-state-reasons"
      "\x03"s;
  testing::ExpectBytes(sendingRequest("Viri_A/B", "root"), want);
}

TEST(Hold, PrintingAtRequestGoldenBytes) {
  const std::string want =
      "\x02\x00"s              // version-number 2.0
      "\x00\x0a"s              // operation-id: Get-Jobs
      "\x00\x00\x00\x01"s      // request-id: 1
      "\x01"s                  // operation-attributes-tag
      "\x47\x00\x12"s "attributes-charset" "\x00\x05"s "utf-8"
      "\x48\x00\x1b"s "attributes-natural-language" "\x00\x05"s "zh-cn"
      "\x45\x00\x0b"s "printer-uri" "\x00\x23"s "ipp://localhost/printers/Viri_A%2FB"
      "\x42\x00\x14"s "requesting-user-name" "\x00\x04"s "root"
      "\x44\x00\x0a"s "which-jobs" "\x00\x03"s "all"
      "\x44\x00\x14"s "requested-attributes" "\x00\x06"s "job-id"
      "\x44\x00\x00\x00\x12"s "time-at-processing"
      "\x44\x00\x00\x00\x11"s "time-at-completed"
      "\x03"s;
  testing::ExpectBytes(printingAtRequest("Viri_A/B", "root"), want);
}

// The job a queue was printing at a moment: begun then or before, not
// ended before; none when one ended and the next began in that very
// second (the times are whole seconds).
TEST(Hold, TellsWhichJobAQueueWasPrintingAtAMoment) {
  const std::string ok = "\x02\x00\x00\x00\x00\x00\x00\x01"s + "\x01"s +
                         IppAttr(0x47, "attributes-charset", "utf-8");
  auto job = [](int id, int began, int ended) {
    std::string g = "\x02"s + IppAttr(0x21, "job-id", IppInt32(id));
    if (began) g += IppAttr(0x21, "time-at-processing", IppInt32(began));
    if (ended) g += IppAttr(0x21, "time-at-completed", IppInt32(ended));
    return g;
  };
  // 3 ran 1000-1010, 4 ran 1010-1020, 5 runs since 1030; 6 never ran.
  const std::string body = ok + job(3, 1000, 1010) + job(4, 1010, 1020) + job(5, 1030, 0) + job(6, 0, 0) + "\x03"s;
  static const struct {
    int at;
    int want;
  } cases[] = {
      {999, 0}, {1000, 3}, {1005, 3},
      {1010, 0},  // one ended and the next began in the same second: either may be it
      {1020, 4}, {1025, 0}, {1030, 5}, {5000, 5},
  };
  for (const auto& c : cases) {
    auto got = jobPrintingAt(body, c.at);
    ASSERT_TRUE(got) << c.at;
    EXPECT_EQ(*got, c.want) << c.at;
  }
  EXPECT_FALSE(jobPrintingAt("\x02\x00\x04\x06\x00\x00\x00\x01\x03"s, 1000));  // an error status
}

// Where a job whose data a connection brought to its end stands: each
// state CUPS can answer, and a job printing anew since that connection.
TEST(Hold, TellsWhetherTheJobIsStillSentOnTheConnection) {
  const std::string ok = "\x02\x00\x00\x00\x00\x00\x00\x01"s + "\x01"s +
                         IppAttr(0x47, "attributes-charset", "utf-8");
  auto job = [](int id, int state, int at) {
    return "\x02"s + IppAttr(0x21, "job-id", IppInt32(id)) + IppAttr(0x23, "job-state", IppInt32(state)) +
           IppAttr(0x21, "time-at-processing", IppInt32(at));
  };
  const int since = 1000;
  const std::string body = ok + job(1, 5, 990) + job(2, 5, 1000) + job(3, 5, 1003) + job(4, 3, 0) +
                           job(5, 4, 990) + job(6, 6, 990) + job(7, 7, 990) + job(8, 8, 990) + job(9, 9, 990) +
                           job(10, 9, 1004) + job(11, 9, 0) + "\x03"s;
  static const struct {
    int id;
    rprint::LocalSend want;
  } cases[] = {
      {1, rprint::LocalSend::Sending},    // printing since before the connection
      {2, rprint::LocalSend::Sending},    // ... in the same second
      {3, rprint::LocalSend::Restarted},  // printing anew since: another connection carries it
      {4, rprint::LocalSend::Restarted},  // waiting again (the print system restarted)
      {5, rprint::LocalSend::Restarted},  // held
      {6, rprint::LocalSend::Restarted},  // stopped
      {7, rprint::LocalSend::Cancelled},
      {8, rprint::LocalSend::Cancelled},  // aborted
      // Completed in the same run: its sender ended (after its 90 s wait for
      // the device) once the data was written whole.
      {9, rprint::LocalSend::Sending},
      {10, rprint::LocalSend::Restarted},  // completed in a run since: through another connection
      // Completed, with no time it began: it has not run since CUPS last
      // started, which counted it done as it stopped (the data had been
      // written whole) and never sends it again.
      {11, rprint::LocalSend::Sending},
      {42, rprint::LocalSend::Sending},   // not listed: it can't tell
  };
  for (const auto& c : cases) {
    auto got = jobSending(body, c.id, since);
    ASSERT_TRUE(got) << c.id;
    EXPECT_EQ(*got, c.want) << c.id;
  }
  EXPECT_FALSE(jobSending("\x02\x00\x04\x06\x00\x00\x00\x01\x03"s, 5, since));  // an error status

  // Cancelled (or held) while its sender still runs: CUPS keeps it
  // processing until the sender ended, and says so among its reasons. No
  // answer yet: the job must not go out meanwhile.
  const std::string stopping = ok + job(12, 5, 990) + IppAttr(0x44, "job-state-reasons", "job-printing") +
                               IppAttr(0x44, "", "processing-to-stop-point") + "\x03"s;
  EXPECT_FALSE(jobSending(stopping, 12, since));
  const std::string printing = ok + job(12, 5, 990) + IppAttr(0x44, "job-state-reasons", "job-printing") + "\x03"s;
  ASSERT_TRUE(jobSending(printing, 12, since));
  EXPECT_EQ(*jobSending(printing, 12, since), rprint::LocalSend::Sending);
}

TEST(Hold, FindsTheJobOfAMark) {
  const std::string ok = "\x02\x00\x00\x00\x00\x00\x00\x01"s + "\x01"s +
                         IppAttr(0x47, "attributes-charset", "utf-8");
  // docs < 0: the answer does not tell the number of documents.
  auto job = [](int id, const std::string& token, int docs = 1, int state = 4) {
    std::string g = "\x02"s + IppAttr(0x21, "job-id", IppInt32(id)) + IppAttr(0x23, "job-state", IppInt32(state));
    if (docs >= 0) g += IppAttr(0x21, "number-of-documents", IppInt32(docs));
    if (!token.empty()) g += IppAttr(0x42, "rvz-held-copy", token);
    return g;
  };
  static const struct {
    const char* name;
    std::string body;
    std::optional<int> want;
    std::vector<std::pair<int, bool>> empty;  // jobs without their document: id, ended
    const char* error;
  } cases[] = {
      {"found among others", ok + job(4, "") + job(7, "aaaa") + job(9, "bbbb") + "\x03"s, 9, {}, nullptr},
      {"no job has it", ok + job(4, "") + job(7, "aaaa") + "\x03"s, std::nullopt, {}, nullptr},
      {"no jobs at all", ok + "\x03"s, std::nullopt, {}, nullptr},
      {"a prefix is not the mark", ok + job(7, "bbbbb") + job(8, "bbb") + "\x03"s, std::nullopt, {}, nullptr},
      {"a cancelled job with its document counts", ok + job(9, "bbbb", 1, 7) + "\x03"s, 9, {}, nullptr},
      {"a count not told counts as whole", ok + job(9, "bbbb", -1) + "\x03"s, 9, {}, nullptr},
      {"a broken submission is no job to adopt", ok + job(5, "bbbb", 0) + job(6, "bbbb", 0, 7) + "\x03"s,
       std::nullopt, {{5, false}, {6, true}}, nullptr},
      {"the resubmitted copy after a broken one", ok + job(5, "bbbb", 0, 7) + job(8, "bbbb") + "\x03"s, 8,
       {{5, true}}, nullptr},
      {"CUPS refuses", "\x02\x00\x04\x06\x00\x00\x00\x01\x03"s, std::nullopt, {}, "CUPS 返回状态 0x0406"},
      {"cut off", ok + "\x02\x21\x00"s, std::nullopt, {}, "IPP 响应不完整"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = jobsWithToken(c.body, "bbbb");
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->whole, c.want);
    std::vector<std::pair<int, bool>> empty;
    for (const auto& e : got->empty) empty.emplace_back(e.id, e.ended);
    EXPECT_EQ(empty, c.empty);
  }
}


// What the held-job checks read from a Get-Jobs answer: whether a number
// still carries its copy's mark and which held jobs came from copies.
TEST(Hold, ReadsMarksStatesAndHeldCopies) {
  const std::string ok = "\x02\x00\x00\x00\x00\x00\x00\x01"s + "\x01"s +
                         IppAttr(0x47, "attributes-charset", "utf-8");
  auto job = [](int id, const std::string& token, int state, int docs = 1, const std::string& name = "") {
    std::string g = "\x02"s + IppAttr(0x21, "job-id", IppInt32(id)) + IppAttr(0x23, "job-state", IppInt32(state));
    if (!name.empty()) g += IppAttr(0x42, "job-name", name);
    g += IppAttr(0x21, "number-of-documents", IppInt32(docs));
    if (!token.empty()) g += IppAttr(0x42, "rvz-held-copy", token);
    return g;
  };
  const std::string body = ok + job(3, "", 4) + job(5, "aaaa", 4, 1, "报表") + job(6, "bbbb", 7) +
                           job(7, "cccc", 8) + job(8, "dddd", 9) + job(9, "eeee", 4, 0) + job(10, "ffff", 5) +
                           "\x03"s;
  EXPECT_EQ(jobHasToken(body, 5, "aaaa"), true);
  EXPECT_EQ(jobHasToken(body, 5, "bbbb"), false);  // the number went to another job
  EXPECT_EQ(jobHasToken(body, 3, "aaaa"), false);  // unmarked
  EXPECT_EQ(jobHasToken(body, 42, "aaaa"), false);  // gone
  auto held = heldMarkedJobs(body);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 1u);  // not unmarked, not ended or printing, not without its document
  EXPECT_EQ((*held)[0].Job, 5);
  EXPECT_EQ((*held)[0].Token, "aaaa");
  EXPECT_EQ((*held)[0].Doc, "报表");
}

}  // namespace
}  // namespace macprint
