#include "internal/delivery/held_summary.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/testing/scratch.h"
#include "internal/delivery/held_store.h"

namespace delivery {
namespace {

// What the folder holds beside each copy decides whether it counts.
TEST(HeldSummary, CountsTheWholeCopiesNotInAQueue) {
  static const struct {
    const char* name;
    const char* beside;  // "" : the copy alone
    const char* mark;    // the mark written beside it
    bool counts;
  } cases[] = {
      {"job-r1-a", ".meta", "mark-waiting", true},    // whole, waiting for its hand-back
      {"job-r1-b", ".inflight", "mark-flying", true},  // on its way when the service ended
      {"job-r1-c", ".meta", "mark-in-cups", false},   // its queue job carries the mark
      {"job-r1-d", ".meta", "", true},                // whole, no mark to look for
      {"job-r2-e", "", "", false},                     // still being written
      {"job-r2-f", ".tmp", "x", false},               // its mark half written
  };
  base::testing::TempDir dir;
  int want = 0;
  for (const auto& c : cases) {
    const std::string copy = dir.path() + "/" + c.name;
    ASSERT_TRUE(base::WriteFileAtomic(copy, "%PDF-1.4 copy\n", 0600));
    if (*c.beside) {
      HeldJob j;
      j.Queue = "Viri_Laser";
      j.Doc = c.name;
      j.Token = c.mark;
      ASSERT_TRUE(base::WriteFileAtomic(copy + c.beside, HeldJobText(j), 0600));
    }
    want += c.counts;
  }
  // A mark that does not read is still a whole copy; other files are not copies.
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/job-r3-g", "%PDF", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/job-r3-g.meta", "{broken", 0600));
  ++want;
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/r1.json", "[]", 0600));

  EXPECT_EQ(UnqueuedCopies(dir.path(), {"mark-in-cups", "someone-else"}), want);
  // Without the print system's marks, the copy it holds counts too.
  EXPECT_EQ(UnqueuedCopies(dir.path(), {}), want + 1);
  EXPECT_EQ(UnqueuedCopies(dir.path() + "/missing", {}), 0);
}

}  // namespace
}  // namespace delivery
