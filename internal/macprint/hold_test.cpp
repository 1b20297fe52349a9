#include "internal/macprint/hold.h"

#include <gtest/gtest.h>

namespace macprint {
namespace {

TEST(Hold, LpArguments) {
  static const struct {
    const char* name;
    rprint::HeldJobSpec job;
    std::vector<std::string> args;
  } cases[] = {
      {"pdf with options",
       {"Viri_office", "/d/held/job-1", "Report", "alice", rprint::PDFOptions{3, "two-sided-long-edge", "A4", "2", "monochrome", ""}, false},
       {"-d", "Viri_office", "-H", "indefinite", "-t", "Report", "-U", "alice", "-n", "3", "-o",
        "sides=two-sided-long-edge", "-o", "media=A4", "-o", "InputSlot=Tray2", "-o",
        "print-color-mode=monochrome", "/d/held/job-1"}},
      {"raw, no name",
       {"Viri_raw", "/d/held/job-2", "", "", rprint::PDFOptions{3, "", "A4", "", "", ""}, true},
       {"-d", "Viri_raw", "-H", "indefinite", "-o", "raw", "/d/held/job-2"}},
      {"a name that looks like an option stays a value",
       {"Q", "/p", "-x evil", "-U", rprint::PDFOptions{}, false},
       {"-d", "Q", "-H", "indefinite", "-t", "-x evil", "-U", "-U", "/p"}},
  };
  for (const auto& c : cases) EXPECT_EQ(holdArgs(c.job), c.args) << c.name;
}

TEST(Hold, RequestID) {
  EXPECT_EQ(requestID("request id is Viri_office-123 (1 file(s))"), 123);
  EXPECT_EQ(requestID("request id is Viri-2-office-7 (1 file(s))"), 7);
  EXPECT_EQ(requestID("lp: Error - unable to access"), 0);
  EXPECT_EQ(requestID("request id is Viri_office-abc (1 file(s))"), 0);
}

}  // namespace
}  // namespace macprint
