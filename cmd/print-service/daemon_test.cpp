// ctest: labels=daemon lock=ports,cups timeout=300 needs=print-service
// The service's life through the real executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "cmd/print-service/daemon.h"
#include "cmd/print-service/testing/child.h"
#include "internal/base/testing/scratch.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ServiceBinary;
namespace fs = std::filesystem;

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    ::chmod(root_.c_str(), 0755);
    data_ = root_ + "/data/dir";
  }

  static bool hasLine(const std::string& text, const std::string& message) {
    std::regex line("(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + message + "\n");
    return std::regex_search(text, line);
  }

  base::testing::TempDir tmp_;
  std::string root_, data_;
};

TEST_F(Service, StartsAndStopsInOrderOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    Child p({ServiceBinary(), "-daemon"}, {.env = {"RVZ_DATA_DIR=" + data_}});
    ASSERT_TRUE(p.WaitForStderr([](const std::string& e) { return hasLine(e, "Dazozazu Mac 版 1\\.0\\.0 启动"); }))
        << p.Stderr();
    EXPECT_TRUE(fs::is_directory(data_));
    struct stat st {};
    ::stat(data_.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    p.Signal(sig);
    auto status = p.Wait(40s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(hasLine(p.Stderr(), "收到退出信号，停止服务")) << p.Stderr();
    EXPECT_FALSE(hasLine(p.Stderr(), "提示：后台服务没有以 root 运行，添加 / 删除打印机会失败"));
  }
}

TEST_F(Service, DataDirectoryThatCannotBeMadeEndsWithStatusOne) {
  std::ofstream(root_ + "/file") << "x";
  Child p({ServiceBinary(), "-daemon"}, {.env = {"RVZ_DATA_DIR=" + root_ + "/file/sub"}});
  auto status = p.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(hasLine(p.Stderr(), "建数据目录失败: .*")) << p.Stderr();
}

TEST_F(Service, WarnsWhenNotRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the service as another user";
  fs::create_directories(data_);
  ::chown(data_.c_str(), 65534, 65534);
  // That user may not be able to enter the checkout (a clone under /root):
  // it runs a copy of the executable from the test's own directory.
  const std::string exe = root_ + "/print-service";
  fs::copy_file(ServiceBinary(), exe);
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  Child p({exe, "-daemon"}, {.env = {"RVZ_DATA_DIR=" + data_}, .uid = 65534});
  ASSERT_TRUE(p.WaitForStderr([](const std::string& e) { return hasLine(e, "Dazozazu Mac 版 1\\.0\\.0 启动"); }))
      << p.Stderr();
  EXPECT_TRUE(hasLine(p.Stderr(), "提示：后台服务没有以 root 运行，添加 / 删除打印机会失败"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(40s).value_or(-1), 0);
}

TEST_F(Service, RemoveQueuesIsQuietWithoutAUsableConfiguration) {
  // No file, then a file that is not JSON: nothing printed, status 0, file unchanged.
  for (const char* text : {static_cast<const char*>(nullptr), "{not json"}) {
    fs::create_directories(data_);
    if (text) std::ofstream(data_ + "/config.json") << text;
    Child p({ServiceBinary(), "-remove-queues"}, {.env = {"RVZ_DATA_DIR=" + data_}});
    EXPECT_EQ(p.Wait(30s).value_or(-1), 0);
    EXPECT_EQ(p.Stdout(), "");
    EXPECT_EQ(p.Stderr(), "");
    if (text) {
      std::ifstream in(data_ + "/config.json");
      std::string back((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(back, text);
    }
  }
}

// Two services on one data directory would overwrite each other's files:
// the second one does not start.
TEST_F(Service, ASecondServiceOnTheSameDataDirectoryRefusesToStart) {
  Child first({ServiceBinary(), "-daemon"}, {.env = {"RVZ_DATA_DIR=" + data_}});
  ASSERT_TRUE(first.WaitForStderr([](const std::string& e) { return hasLine(e, "Dazozazu Mac 版 1\\.0\\.0 启动"); }))
      << first.Stderr();
  Child second({ServiceBinary(), "-daemon"}, {.env = {"RVZ_DATA_DIR=" + data_}});
  auto status = second.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(hasLine(second.Stderr(), "服务没有启动: 数据目录 " + data_ + " 已被另一个服务使用")) << second.Stderr();
  EXPECT_FALSE(hasLine(second.Stderr(), "Dazozazu Mac 版 1\\.0\\.0 启动"));
  // The first one goes on, and once it has ended the directory is free.
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(40s).value_or(-1), 0);
  Child third({ServiceBinary(), "-daemon"}, {.env = {"RVZ_DATA_DIR=" + data_}});
  ASSERT_TRUE(third.WaitForStderr([](const std::string& e) { return hasLine(e, "Dazozazu Mac 版 1\\.0\\.0 启动"); }))
      << third.Stderr();
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Wait(40s).value_or(-1), 0);
}

// What removed remotes left in the held folder goes; what the remotes of
// the configuration keep, and anything else, stays.
TEST(Leftovers, FilesOfRemovedRemotesAreCleared) {
  base::testing::TempDir dir;
  const std::string held = dir.path() + "/held";
  fs::create_directories(held);
  for (const char* name : {"keep01.json", "job-keep01-abc123", "job-keep01-abc123.meta", "gone02.json",
                           "job-gone02-xyz789", "job-gone02-xyz789.meta", "notes.txt"}) {
    std::ofstream(held + "/" + name) << "x";
  }
  rprint::Config cfg;
  rprint::Remote r;
  r.ID = "keep01";
  cfg.Remotes = std::vector<rprint::Remote>{r};
  daemon_::clearLeftovers(held, cfg);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(held)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"keep01.json", "job-keep01-abc123", "job-keep01-abc123.meta", "notes.txt"}));
}

}  // namespace
