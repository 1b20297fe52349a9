/*
 * Checks how queue names and locations are derived from display names, and how adding, removing
 * and test-printing behave when a step fails. The tests that touch files point RVZ_DATA_DIR or
 * TMPDIR at a temporary directory through a scoped guard, then look at the error text and at which
 * files are left. Expectations are chosen to hold whether or not a CUPS daemon answers.
 */
#include "internal/macprint/cups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "internal/base/file.h"
#include "internal/macprint/testing/fake_cups.h"

namespace macprint {
namespace {

// Each run of characters other than ASCII letters and digits shrinks to one "_", and none stays at
// either end: "HP 彩色 M479" gives HP_M479. A name with nothing left becomes "Printer".
TEST(QueueName, Cleaning) {
  static constexpr struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Office Laser 1", "Viri_Office_Laser_1"},
      {"财务部打印机", "Viri_Printer"},
      {"", "Viri_Printer"},
      {"[HP] LaserJet (2nd)", "Viri_HP_LaserJet_2nd"},
      {"a--b__c..d  e", "Viri_a_b_c_d_e"},
      {"_x_", "Viri_x"},
      {"HP 彩色 M479", "Viri_HP_M479"},
      {"a/b\\c", "Viri_a_b_c"},
      // 60 letters: the first 40 are kept.
      {"abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij",
       "Viri_abcdefghijabcdefghijabcdefghijabcdefghij"},
      // The 40th character is "_": trimmed after the cut, leaving 39.
      {"abcdefghijabcdefghijabcdefghijabcdefghi jklmn", "Viri_abcdefghijabcdefghijabcdefghijabcdefghi"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueueName(c.in), c.want) << c.in;
}

TEST(QueueName, CountsUpWhileTaken) {
  std::set<std::string> taken = {"Viri_Printer", "Viri_Printer_2", "Viri_Office"};
  std::vector<std::string> asked;
  auto inUse = [&](const std::string& n) {
    asked.push_back(n);
    return taken.count(n) > 0;
  };
  EXPECT_EQ(QueueName("打印机", inUse), "Viri_Printer_3");
  // Candidates are asked in order, once each, stopping at the first free one; the suffix starts at
  // _2.
  EXPECT_EQ(asked, (std::vector<std::string>{"Viri_Printer", "Viri_Printer_2", "Viri_Printer_3"}));
  EXPECT_EQ(QueueName("Lab", inUse), "Viri_Lab");
  EXPECT_EQ(QueueName("Office", {}), "Viri_Office");  // no predicate, no check
}

TEST(QueueLocation, Text) { EXPECT_EQ(QueueLocation("财务-PC"), "Dazozazu · 财务-PC"); }

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied: the string must outlive the guard, as a literal does.
  const char* name_;
  // Empty when the variable was unset, so the destructor unsets it instead of leaving it set to
  // "".
  std::optional<std::string> old_;
};

// File-system failures come back unchanged and nothing reaches CUPS.
TEST(AddQueue, FileSystemFailures) {
  testing::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/file", "x", 0644));
  {
    // A regular file as the data directory makes the mkdir fail.
    ScopedEnv env("RVZ_DATA_DIR", dir.path() + "/file");
    auto r = AddQueue("Viri_X", "X", "L", 19640, "ppd");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mkdir " + dir.path() + "/file: Not a directory");
  }
  ScopedEnv env("RVZ_DATA_DIR", dir.path());
  // A directory occupies the temporary file's path, so mkdir passes and the open fails.
  std::filesystem::create_directories(dir.path() + "/ppd/Viri_X.ppd.tmp");
  auto r = AddQueue("Viri_X", "X", "L", 19640, "ppd");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("open " + dir.path() + "/ppd/Viri_X.ppd.tmp: "))
      << r.error().message();

  // A name that would lead out of the description-file directory.
  auto bad = AddQueue("../Viri_X", "X", "L", 19640, "ppd");
  ASSERT_FALSE(bad);
  // From ppd/, "../Viri_X" would land here.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/Viri_X.ppd"));
}

TEST(RemoveQueue, NeverDeletesOutsideTheDirectory) {
  testing::TempDir dir;
  ScopedEnv env("RVZ_DATA_DIR", dir.path() + "/data");
  // ppd must exist, or "ppd/../victim.ppd" would not resolve and the file would survive for the
  // wrong reason.
  std::filesystem::create_directories(dir.path() + "/data/ppd");
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/data/victim.ppd", "keep", 0644));
  // A display name used as queue name, as removal does for old remotes.
  // Whether this succeeds depends on a CUPS answering here; the file must
  // stay either way.
  (void)RemoveQueue("../victim");
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/data/victim.ppd"));
}

TEST(PrintTestPage, DeletesItsFileWhenLpFails) {
  testing::TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path());
  auto r = PrintTestPage("Viri_no_such_queue_for_test", "Mac");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("打印测试页失败: lp: ")) << r.error().message();
  // The "lp: " error shows the failure came after the file was written, so an empty directory
  // means it was deleted.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  // Destroyed before env, so TMPDIR goes back through tmp to its original value.
  ScopedEnv missing("TMPDIR", tmp.path() + "/missing");
  auto noDir = PrintTestPage("Viri_no_such_queue_for_test", "Mac");
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().message().starts_with("open " + tmp.path() + "/missing/viri-test-"))
      << noDir.error().message();
}

}  // namespace
}  // namespace macprint
