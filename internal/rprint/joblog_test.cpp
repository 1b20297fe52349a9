/*
 * Tests the job history through real files in a temporary folder: the exact bytes written,
 * trimming, tolerance of damaged lines, file permissions, a disabled log and additions from
 * several threads. The fixture supplies a fixed record and a path whose parent folder does not
 * exist yet, so the first Add also has to create that folder.
 */
#include "internal/rprint/joblog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/base/testing/scratch.h"
#include "internal/base/file.h"

namespace rprint {
namespace {

namespace fs = std::filesystem;

class JobHistory : public ::testing::Test {
 protected:
  std::string read() { return base::ReadFile(file).value_or("<missing>"); }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(read());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The time is fixed so that whole lines can be compared; a failed record also gets an error
  // text, which puts the optional field in its line.
  static JobRecord rec(const std::string& doc, bool ok = true) {
    JobRecord r;
    r.Time = "2024-03-05 14:07:09";
    r.Dir = "out";
    r.Printer = "前台";
    r.Doc = doc;
    r.Peer = "PC-1";
    r.Bytes = 1536;
    r.Wire = 900;
    r.Millis = 999;
    r.OK = ok;
    if (!ok) r.Error = "访问口令不对";
    return r;
  }

  // Must stay declared before dir, whose initializer uses it.
  base::testing::TempDir tmp;
  std::string dir = tmp.path(), file = dir + "/sub/jobs.log";
};

TEST_F(JobHistory, LineBytes) {
  JobLog log(file, 300);
  log.Add(rec("a<b>&c.pdf"));
  log.Add(rec("x", false));
  EXPECT_EQ(read(),
            "{\"time\":\"2024-03-05 14:07:09\",\"dir\":\"out\",\"printer\":\"前台\",\"doc\":\"a\\u003cb\\u003e\\u0026c.pdf\","
            "\"peer\":\"PC-1\",\"bytes\":1536,\"wire\":900,\"ms\":999,\"ok\":true}\n"
            "{\"time\":\"2024-03-05 14:07:09\",\"dir\":\"out\",\"printer\":\"前台\",\"doc\":\"x\","
            "\"peer\":\"PC-1\",\"bytes\":1536,\"wire\":900,\"ms\":999,\"ok\":false,\"error\":\"访问口令不对\"}\n");
}

TEST_F(JobHistory, AddStampsTheTimeAndTrimsToMax) {
  JobLog log(file, 300);
  for (int i = 0; i < 301; ++i) {
    JobRecord r = rec("doc" + std::to_string(i));
    // Only the last record lacks a time, so the pattern check below sees the stamp that Add made.
    if (i == 300) r.Time.clear();
    log.Add(r);
  }
  auto ls = lines();
  ASSERT_EQ(ls.size(), 300u);
  EXPECT_NE(ls.front().find("\"doc1\""), std::string::npos);
  EXPECT_NE(ls.back().find("\"doc300\""), std::string::npos);
  auto recent = RecentJobs(file, 30);
  ASSERT_EQ(recent.size(), 30u);
  EXPECT_EQ(recent[0].Doc, "doc300");
  EXPECT_TRUE(std::regex_match(recent[0].Time, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
  // Newest first, index 0 is doc300, so index 29 is doc271.
  EXPECT_EQ(recent[29].Doc, "doc271");
  EXPECT_FALSE(fs::exists(file + ".tmp"));
}

TEST_F(JobHistory, BrokenLinesAreSkippedAndDroppedByTheNextAddition) {
  fs::create_directories(fs::path(file).parent_path());
  std::string good1 = JobLine(rec("one"));
  std::string good2 = JobLine(rec("two"));
  std::string good3 = JobLine(rec("three"));
  // 1100 KiB is past the 1024 KiB limit, so this line must vanish without taking its neighbours
  // along.
  std::string longLine = "{\"doc\":\"" + std::string(1100 * 1024, 'x') + "\"}";
  std::string medium = JobLine(rec(std::string(200 * 1024, 'm')));  // past the first 64 KiB buffer
  {
    std::ofstream f(file, std::ios::binary);
    f << good1 << "\r\n"          // CRLF
      << "{broken\n"
      << "\n"                      // empty
      << longLine << "\n"          // over 1 MiB
      << "[1,2]\n"
      << medium << "\n"
      << "{\"doc\":5}\n"           // wrong type
      << good2 << "\n"
      << good3;                    // no final line feed
  }
  auto all = readJobs(file);
  // Nine lines go in; the broken, empty, overlong, array and wrongly typed ones drop out.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].Doc, "one");
  EXPECT_EQ(all[1].Doc.size(), 200u * 1024);
  EXPECT_EQ(all[2].Doc, "two");
  EXPECT_EQ(all[3].Doc, "three");
  auto recent = RecentJobs(file, 2);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].Doc, "three");

  JobLog(file, 300).Add(rec("four"));
  auto ls = lines();
  ASSERT_EQ(ls.size(), 5u);
  // Add writes each record anew, so the CR that followed this line is gone, as are the unreadable
  // lines: four records and the new one make five.
  EXPECT_EQ(ls[0], good1);
  EXPECT_EQ(ls[4], JobLine(rec("four")));
}

TEST_F(JobHistory, OnlyItsOwnerCanReadIt) {
  JobLog log(file, 300);
  log.Add(rec("工资单.pdf"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(JobHistory, MissingFileAndDisabledLog) {
  EXPECT_TRUE(RecentJobs(file, 30).empty());
  JobLog off("", 300);
  off.Add(rec("x"));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(JobHistory, ConcurrentAdditionsLoseNothing) {
  JobLog log(file, 300);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) log.Add(rec("t" + std::to_string(t) + "-" + std::to_string(i)));
    });
  }
  for (auto& t : ts) t.join();
  auto all = readJobs(file);
  // 8 threads with 20 additions each make 160, below the limit of 300, so trimming cannot be the
  // cause of a missing record. The set then shows that all 160 names differ.
  ASSERT_EQ(all.size(), 160u);
  std::set<std::string> docs;
  for (const auto& r : all) docs.insert(r.Doc);
  EXPECT_EQ(docs.size(), 160u);
}

}  // namespace
}  // namespace rprint
