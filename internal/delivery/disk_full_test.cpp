// ctest: labels=netns timeout=180 wrap=scripts/sandbox.sh
// A full disk, made real with a tiny tmpfs mounted in the sandbox's own
// mount namespace: files that are rewritten keep their old content, and a
// job whose copy can't be written stays with the print system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/platform.h"
#include "internal/delivery/forward.h"
#include "internal/delivery/kept_copies.h"
#include "internal/rprint/joblog.h"
#include "internal/delivery/testing/forward_env.h"
#include "internal/remote/testing/share_standin.h"

namespace delivery {
namespace {

using namespace delivery::testing;
using namespace remote::testing;

// A tmpfs of `size` bytes on `dir` while it lives.
class TinyDisk {
 public:
  TinyDisk(std::string dir, size_t size) : mountPoint(std::move(dir)) {
    (void)base::MkdirAll(mountPoint, 0700);
    std::string opts = "size=" + std::to_string(size) + ",mode=0700";
    mounted = ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~TinyDisk() {
    if (mounted) ::umount2(mountPoint.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted; }
  // Fills what is left with one file; false if the disk never filled up.
  bool Fill() {
    base::Fd fd(::open((mountPoint + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    std::string block(4096, 'x');
    for (;;) {
      if (::write(fd.get(), block.data(), block.size()) < 0) return errno == ENOSPC;
    }
  }
  void Free() { ::unlink((mountPoint + "/filler").c_str()); }

 private:
  std::string mountPoint;
  bool mounted = false;
};

class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || std::getenv("RVZ_IN_SANDBOX") == nullptr) {
      GTEST_SKIP() << "needs root in a mount namespace of its own (scripts/sandbox.sh)";
    }
  }
};

TEST_F(DiskFull, RewrittenFilesKeepTheirOldContent) {
  base::testing::TempDir tmp;
  base::testing::LogCapture logs;
  TinyDisk disk(tmp.path() + "/data", 64 * 1024);
  ASSERT_TRUE(disk.ok());

  // The job history.
  rprint::JobLog log(tmp.path() + "/data/jobs.log", 300);
  for (int i = 0; i < 20; i++) {
    rprint::JobRecord r;
    r.Dir = "out";
    r.Printer = "Office HP";
    r.Doc = "report " + std::to_string(i);
    r.Bytes = i;
    r.OK = true;
    log.Add(r);
  }
  auto before = base::ReadFile(log.path());
  ASSERT_TRUE(before);
  ASSERT_EQ(rprint::readJobs(log.path()).size(), 20u);

  // The waiting-job list.
  auto store = heldStore::Open(tmp.path() + "/data", "a1b2c3d4e5f6");
  HeldJob j;
  j.ID = 7;
  j.Queue = "Viri_office";
  j.Doc = "first";
  ASSERT_TRUE(store->Add(j));
  auto listBefore = base::ReadFile(store->path());
  ASSERT_TRUE(listBefore);

  ASSERT_TRUE(disk.Fill());
  rprint::JobRecord r;
  r.Dir = "out";
  r.Doc = "one too many";
  log.Add(r);
  EXPECT_EQ(*base::ReadFile(log.path()), *before);
  auto lines = logs.With("写作业记录失败: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];

  j.ID = 8;
  j.Doc = "second";
  auto st = store->Add(j);
  ASSERT_FALSE(st);
  EXPECT_EQ(*base::ReadFile(store->path()), *listBefore);
  EXPECT_EQ(logs.With("保存暂停作业列表失败: ").size(), 1u);

  // Nothing half-written is left behind.
  EXPECT_EQ(ListDir(tmp.path() + "/data"),
            (std::vector<std::string>{"a1b2c3d4e5f6.json", "filler", "jobs.log"}));

  // With room again, the next rewrite goes through.
  disk.Free();
  log.Add(r);
  auto after = rprint::readJobs(log.path());
  ASSERT_EQ(after.size(), 21u);
  EXPECT_EQ(after.back().Doc, "one too many");
}

TEST_F(DiskFull, JobWhoseCopyCannotBeWrittenStaysWithThePrintSystem) {
  ForwardEnv env;
  TinyDisk disk(env.heldDir(), 256 * 1024);
  ASSERT_TRUE(disk.ok());
  std::string job = RandomBytes(1 << 20, 8);

  // The share host is away: the job can't be kept here, so the print
  // system keeps it (a reset) and the record says so truthfully.
  auto r = ForwardEnv::BaseRemote({"127.0.0.1"}, DeadPort());
  auto f = env.Start(r);
  EXPECT_EQ(SendJob(f->Port(), job), Ending::Reset);
  auto recs = env.WaitRecords(1);
  EXPECT_EQ(recs[0].Error, "连不上共享端「办公室」，作业留在本机队列，稍后自动重试");
  ASSERT_TRUE(WaitUntil([&] { return !env.logs.With("作业副本写入失败").empty(); }));
  EXPECT_NE(env.logs.With("作业副本写入失败")[0].find("No space left on device"), std::string::npos);
  EXPECT_EQ(env.holder->Holds(), 0u);
  EXPECT_TRUE(f->Waiting().empty());
  for (auto& name : ListDir(env.heldDir())) EXPECT_FALSE(name.starts_with("job-")) << name;

  // The share host is there: the copy is only a safeguard, the job goes through.
  ShareStandin host;
  auto r2 = ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port());
  r2.ID = "0000000000ee";
  auto g = env.Start(r2);
  EXPECT_EQ(SendJob(g->Port(), job), Ending::Close);
  recs = env.WaitRecords(2);
  EXPECT_TRUE(recs[1].OK);
  ASSERT_TRUE(host.WaitRequests(1));
  EXPECT_TRUE(host.Requests()[0].complete && host.Requests()[0].data == job);
}

// Copies kept only to be sent again give way to a job still to go: a job
// that comes while the disk is below their floor finds its room, where it
// would otherwise be sent back to the print system. Those still followed
// go before a failed one.
TEST_F(DiskFull, KeptCopiesGiveWayToAJobStillToGo) {
  ForwardEnv env;
  TinyDisk disk(env.heldDir(), 2 << 20);
  ASSERT_TRUE(disk.ok());
  const std::string source = env.dir.path() + "/done.pdf";
  ASSERT_TRUE(base::WriteFileAtomic(source, RandomBytes(256 << 10, 3), 0600));
  KeptCopies::Settings ks;
  ks.Dir = env.heldDir();
  ks.Floor = 512 << 10;
  auto kept = KeptCopies::Open(ks);
  auto now = std::chrono::system_clock::now();
  for (int i = 1; i <= 3; ++i) {
    KeptCopy c;
    c.Token = fmt::format("{:032x}", i);
    c.Remote = "a1b2c3d4e5f6";
    c.Queue = "Viri_office";
    c.Bytes = 256 << 10;
    c.Sent = now - std::chrono::minutes(10 - i);
    auto st = kept->Keep(c, source, 0, false);
    ASSERT_TRUE(st) << st.error().message();
  }
  kept->Ended(fmt::format("{:032x}", 1), "aborted");  // the oldest, failed
  // Something else takes the disk below the floor.
  auto free = base::platform::FreeBytes(env.heldDir());
  ASSERT_TRUE(free);
  ASSERT_TRUE(base::WriteFileAtomic(env.heldDir() + "/other", std::string(*free - (100 << 10), 'x'), 0600));

  // The share host is away: the job is held, its copy written whole.
  auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, DeadPort()));
  f->Kept = kept;
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  std::string job = RandomBytes(384 << 10, 5);
  EXPECT_EQ(SendJob(f->Port(), job), Ending::Close);
  ASSERT_TRUE(WaitUntil([&] { return env.holder->Holds() == 1; })) << env.logs.All();
  EXPECT_EQ(env.holder->data[0], job);
  EXPECT_TRUE(kept->Find(fmt::format("{:032x}", 1)));
  EXPECT_FALSE(kept->Find(fmt::format("{:032x}", 2)));
  EXPECT_FALSE(kept->Find(fmt::format("{:032x}", 3)));
  EXPECT_EQ(env.logs.With("磁盘空间不足，删除留作再打一次的副本").size(), 2u) << env.logs.All();
}

}  // namespace
}  // namespace delivery
