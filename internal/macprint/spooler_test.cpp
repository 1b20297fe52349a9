/*
 * Checks how CUPS's job attributes become print options, document details and a name for the job.
 * The table tests hand ready-made attribute maps to trayNumber, optionsFromJob, lastingName and
 * uuidHex, with no server involved. The fixture's tests put a Spooler in front of a FakeCups that
 * answers with hand-encoded IPP bytes, so the attributes first pass through the HTTP exchange and
 * the IPP decoder. There, log lines are captured only around the JobOptions calls whose reports
 * are checked.
 */
#include "internal/macprint/spooler.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/log.h"
#include "internal/base/testing/scratch.h"
#include "internal/macprint/testing/fake_cups.h"
#include "internal/macprint/testing/ipp_bytes.h"

namespace macprint {
namespace {

using namespace std::string_literals;
using macprint::testing::IppAttr;

// Values are lists because an IPP attribute can hold several; the table rows below rely on that to
// give a second value.
ippJob job(std::map<std::string, std::vector<std::string>> attrs) { return ippJob{std::move(attrs)}; }

// The rows fix the accepted form: outer spaces and letter case do not matter, one '-' or '+' may
// stand before the digits, and leading zeros go, so "Tray02" gives "2". Zero, a space inside, a
// second sign, and a number too large for 64 bits all give "", the same answer as no tray.
TEST(TrayNumber, Cases) {
  static constexpr struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Tray1", "1"},   {" TRAY1 ", "1"},  {"Tray02", "2"},   {"tray-3", "3"},  {"tray+4", "4"},
      {"tray-12", "12"}, {"tray-0", ""},   {"tray0", ""},     {"Tray 1", ""},   {"manual", ""},
      {"Auto", ""},     {"tray-", ""},     {"tray", ""},      {"tray--1", ""},  {"tray-x", ""},
      {"tray-99999999999999999999", ""},   {"", ""},
  };
  // The quotes in the failure message make outer spaces and an empty input visible.
  for (const auto& c : cases) EXPECT_EQ(trayNumber(c.in), c.want) << '"' << c.in << '"';
}

// The order of the two sources differs by setting. Sides and media take the IPP attribute first,
// while colour and tray take the description-file choice first, and "rvz-copies" goes before
// "copies". A first source with an unknown value counts as not given, so the second one is still
// asked.
TEST(OptionsFromJob, FirstSourceThenSecond) {
  struct Case {
    const char* name;
    std::map<std::string, std::vector<std::string>> attrs;
    // Fields a row leaves out keep their defaults, so {} expects 0 copies and empty strings.
    rprint::PDFOptions want;
  };
  // In the last row the second values must not be used: copies "1", "5" stays 0 as for one copy,
  // and the empty first "sides" is not replaced by "one-sided".
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"one copy leaves 0", {{"copies", {"1"}}}, {}},
      {"three copies", {{"copies", {"3"}}}, {.Copies = 3}},
      // A job handed back on hold carries its copies beside CUPS's own.
      {"copies of a held job", {{"copies", {"1"}}, {"rvz-copies", {"4"}}}, {.Copies = 4}},
      {"held job's copies win", {{"copies", {"2"}}, {"rvz-copies", {"4"}}}, {.Copies = 4}},
      {"held job's copies unreadable", {{"copies", {"2"}}, {"rvz-copies", {"x"}}}, {.Copies = 2}},
      {"IPP attributes",
       {{"sides", {"two-sided-long-edge"}}, {"media", {"iso_a4_210x297mm"}}, {"print-color-mode", {"monochrome"}},
        {"media-source", {"tray-2"}}},
       {.Sides = "two-sided-long-edge", .Media = "A4", .Source = "2", .Color = "monochrome"}},
      {"description-file options",
       {{"Duplex", {"DuplexTumble"}}, {"PageSize", {"Letter"}}, {"ColorModel", {"Gray"}}, {"InputSlot", {"Tray3"}}},
       {.Sides = "two-sided-short-edge", .Media = "Letter", .Source = "3", .Color = "monochrome"}},
      {"unknown first value falls back to the second",
       {{"sides", {"sideways"}}, {"Duplex", {"DuplexTumble"}}, {"media", {"roll"}}, {"PageSize", {"A5"}},
        {"print-color-mode", {"sepia"}}, {"ColorModel", {"RGB"}}},
       {.Sides = "two-sided-short-edge", .Media = "A5", .Color = "color"}},
      {"the first source wins when it gives a result",
       {{"sides", {"one-sided"}}, {"Duplex", {"DuplexTumble"}}, {"media", {"A3"}}, {"PageSize", {"A4"}}},
       {.Sides = "one-sided", .Media = "A3"}},
      // CUPS adds the queue's default "print-color-mode" to every job.
      {"the colour's description-file choice comes first",
       {{"print-color-mode", {"color"}}, {"ColorModel", {"Gray"}}}, {.Color = "monochrome"}},
      {"unknown colour choice falls back to the IPP attribute",
       {{"print-color-mode", {"monochrome"}}, {"ColorModel", {"CMYK-ish"}}}, {.Color = "monochrome"}},
      {"the tray's description-file choice comes first",
       {{"InputSlot", {"Tray2"}}, {"media-source", {"tray-1"}}}, {.Source = "2"}},
      {"automatic tray falls back to the IPP tray",
       {{"InputSlot", {"Auto"}}, {"media-source", {"tray-3"}}}, {.Source = "3"}},
      {"only first values count", {{"copies", {"1", "5"}}, {"sides", {"", "one-sided"}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rprint::PDFOptions got = optionsFromJob(job(c.attrs));
    // Comparing field by field makes a failure name the setting that differs, with the row's name
    // from the trace.
    EXPECT_EQ(got.Copies, c.want.Copies);
    EXPECT_EQ(got.Sides, c.want.Sides);
    EXPECT_EQ(got.Media, c.want.Media);
    EXPECT_EQ(got.Source, c.want.Source);
    EXPECT_EQ(got.Color, c.want.Color);
    // No row expects a page range, so the field must stay empty whatever the attributes are.
    EXPECT_EQ(got.Pages, "");
  }
}

using base::testing::LogCapture;

// Strips the "YYYY/MM/DD hh:mm:ss " prefix.
std::string message(const std::string& line) { return line.size() > 20 ? line.substr(20) : line; }

class SpoolerOverFakeCups : public ::testing::Test {
 protected:
  // Builds a new client for each Spooler; `tcp` is "host:port", the form FakeCups::address()
  // gives.
  std::shared_ptr<ippClient> clientFor(const std::string& tcp) {
    auto c = std::make_shared<ippClient>();
    c->tcp = tcp;
    c->user = "root";
    return c;
  }
};

TEST_F(SpoolerOverFakeCups, ReadsTheProcessingJob) {
  // The s suffix keeps the zero bytes: without it a literal would end at its first \x00 on
  // becoming a string. State 5 is IPP's "processing", which makes this the job being printed.
  const std::string body = "\x02\x00\x00\x00\x00\x00\x00\x01\x02"s + IppAttr(0x21, "job-id", "\x00\x00\x00\x07"s) +
                           IppAttr(0x23, "job-state", "\x00\x00\x00\x05"s) + IppAttr(0x42, "job-name", "报告.pdf") +
                           IppAttr(0x42, "job-originating-user-name", "alice") + IppAttr(0x21, "copies", "\x00\x00\x00\x02"s) +
                           IppAttr(0x44, "Duplex", "DuplexNoTumble") + IppAttr(0x44, "InputSlot", "Tray1") + "\x03"s;
  // The handler runs on the server's thread and holds `body` by reference, so `body` is declared
  // first and outlives the server. It gives the same answer to whatever is asked, which serves
  // both CurrentDoc and JobOptions.
  auto cups = testing::FakeCups::OnTCP([&](const testing::SeenRequest&) { return testing::Reply{200, body}; });
  Spooler sp(clientFor(cups->address()));

  auto doc = sp.CurrentDoc("Viri_Q");
  EXPECT_EQ(doc.Doc, "报告.pdf");
  EXPECT_EQ(doc.User, "alice");
  EXPECT_EQ(doc.Job, 7);
  EXPECT_EQ(doc.Lasting, "");  // CUPS gave no job-uuid
  EXPECT_FALSE(doc.Unanswered);

  // Capturing starts after CurrentDoc, so the empty log below speaks for JobOptions alone.
  LogCapture log;
  auto [opts, ok] = sp.JobOptions("Viri_Q");
  EXPECT_TRUE(ok);
  // The whole struct is compared, so media and colour, which the job does not give, must stay
  // empty.
  EXPECT_EQ(opts, (rprint::PDFOptions{.Copies = 2, .Sides = "two-sided-long-edge", .Source = "1"}));
  EXPECT_TRUE(log.Lines().empty());
}

// Both failures give an empty document, and only Unanswered tells an idle queue from a CUPS that
// did not reply. JobOptions gives false with default options in both cases and logs one line.
TEST_F(SpoolerOverFakeCups, FailuresGiveEmptyAnswers) {
  // A queue with only a pending job, then CUPS not reachable at all.
  const std::string pending = "\x02\x00\x00\x00\x00\x00\x00\x01\x02"s +
                              IppAttr(0x21, "job-id", "\x00\x00\x00\x07"s) +
                              IppAttr(0x23, "job-state", "\x00\x00\x00\x03"s) + IppAttr(0x42, "job-name", "x") + "\x03"s;
  auto cups = testing::FakeCups::OnTCP([&](const testing::SeenRequest&) { return testing::Reply{200, pending}; });
  Spooler sp(clientFor(cups->address()));
  auto doc = sp.CurrentDoc("q");
  EXPECT_EQ(doc.Doc, "");
  EXPECT_EQ(doc.User, "");
  EXPECT_FALSE(doc.Unanswered);  // CUPS answered: nothing is printing
  {
    // This capture ends with its block, before the second one below begins.
    LogCapture log;
    auto [opts, ok] = sp.JobOptions("q");
    EXPECT_FALSE(ok);
    EXPECT_EQ(opts, rprint::PDFOptions{});
    auto lines = log.Lines();
    // An ASSERT, because the next line reads lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message(lines[0]), "取打印选项失败（按打印机默认打）: 没有正在打印的作业\n");
  }

  Spooler down(clientFor("127.0.0.1:" + std::to_string(testing::ClosedPort())));
  EXPECT_EQ(down.CurrentDoc("q").Doc, "");
  EXPECT_TRUE(down.CurrentDoc("q").Unanswered);
  LogCapture log;
  auto [opts, ok] = down.JobOptions("q");
  EXPECT_FALSE(ok);
  ASSERT_EQ(log.Lines().size(), 1u);
  // Only the fixed beginning is compared, as the reason after it depends on how the connection
  // failed.
  EXPECT_TRUE(message(log.Lines()[0]).starts_with("取打印选项失败（按打印机默认打）: "));
}

// The lasting name CUPS's resend after its own restart shares with the
// first attempt, and that a reprint by the job's owner does not.
TEST(LastingName, FromTheJobsUuid) {
  // The two results differ in one row: a job with a completion time keeps its hex digits but has
  // no lasting name. Otherwise both give the 32 digits in lower case, or "" when the text is not
  // "urn:uuid:" with a full uuid.
  static const struct {
    const char* uuid;
    int64_t completedAt;  // 0: absent
    const char* want;
    const char* hex;  // whatever became of the job
  } cases[] = {
      {"urn:uuid:793cd076-c259-3553-7166-b6268d711c23", 0, "793cd076c25935537166b6268d711c23",
       "793cd076c25935537166b6268d711c23"},
      {"urn:uuid:793CD076-C259-3553-7166-B6268D711C23", 0, "793cd076c25935537166b6268d711c23",
       "793cd076c25935537166b6268d711c23"},
      // completed, then restarted
      {"urn:uuid:793cd076-c259-3553-7166-b6268d711c23", 1797485885, "", "793cd076c25935537166b6268d711c23"},
      {"", 0, "", ""},
      {"793cd076-c259-3553-7166-b6268d711c23", 0, "", ""},          // not a uuid URN
      {"urn:uuid:793cd076-c259-3553-7166-b6268d711c2", 0, "", ""},  // a digit short
      {"urn:uuid:793cd076-c259-3553-7166-b6268d711c2g", 0, "", ""},
  };
  for (const auto& c : cases) {
    ippJob job;
    // An empty uuid or a zero time leaves the attribute out altogether, so those rows test a
    // missing key, not an empty value.
    if (*c.uuid) job.attrs["job-uuid"] = {c.uuid};
    if (c.completedAt) job.attrs["time-at-completed"] = {std::to_string(c.completedAt)};
    EXPECT_EQ(lastingName(job), c.want) << c.uuid << " completed at " << c.completedAt;
    EXPECT_EQ(uuidHex(job), c.hex) << c.uuid;
  }
}

}  // namespace
}  // namespace macprint
