// The test share host's print system: a job it stored is a job printed,
// and it tells so by the job's number and mark.
#include "store_printer.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/testing/scratch.h"

namespace testhost {
namespace {

const std::string kMark = "0123456789abcdef0123456789abcdef";

// Stores one file twice, first with a mark and then without, and checks that a job is told as
// completed only when number, mark and printer all agree with its record.
TEST(StorePrinter, TellsTheJobsItStoredAsCompleted) {
  base::testing::TempDir dir;
  rprint::PrinterInfo laser;
  laser.Name = "Laser";
  StorePrinter store(dir.path(), {laser}, {});
  // The name does not begin with "job-", so it has no effect on the numbering in the same folder.
  const std::string file = dir.path() + "/in.pdf";
  ASSERT_TRUE(base::WriteFileAtomic(file, "%PDF-1.7 x", 0644).has_value());
  auto first = store.PrintPDF("Laser", "doc", file, {}, kMark);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = store.PrintPDF("Laser", "doc", file, {}, "");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first + 1);

  // The first query is right in every point. The next three each have one thing that does not fit
  // the record, and the last asks for a number ten past the second job, which was never given out.
  // The answers come back in this order.
  auto states = store.JobStates({{"Laser", *first, kMark},
                                 {"Laser", *first, "ffffffffffffffffffffffffffffffff"},
                                 {"Other", *first, kMark},
                                 {"Laser", *second, kMark},
                                 {"Laser", *second + 10, kMark}});
  ASSERT_TRUE(states.has_value()) << states.error().message();
  ASSERT_EQ(states->size(), 5u);
  ASSERT_TRUE((*states)[0]);
  EXPECT_EQ((*states)[0]->State, "completed");
  EXPECT_EQ((*states)[0]->Pages, 0);
  EXPECT_FALSE((*states)[1]) << "another mark";
  EXPECT_FALSE((*states)[2]) << "another printer";
  EXPECT_FALSE((*states)[3]) << "a job stored without the mark";
  EXPECT_FALSE((*states)[4]) << "no such job";
}

}  // namespace
}  // namespace testhost
