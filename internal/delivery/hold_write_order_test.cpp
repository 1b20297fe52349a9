// The order in which a held job reaches the disk, read from the system
// calls of a forwarder that holds one (strace). Once the forwarder lets go
// of the print system's connection, the print system counts the job as
// delivered: from then on only what is on the disk brings it back after a
// crash or a power cut. So before that moment the copy's data is synced,
// and the copy's mark and the list of held jobs are each written, synced,
// renamed into place and their folder synced.
// ctest: labels=trace timeout=180
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "internal/base/file.h"
#include "internal/base/testing/syscall_trace.h"
#include "internal/delivery/forward.h"
#include "internal/delivery/testing/forward_env.h"
#include "internal/rprint/testing/fake_job_info.h"

namespace delivery {
namespace {

using namespace delivery::testing;
using namespace remote::testing;
using namespace rprint::testing;
using base::testing::Syscall;

bool isWrite(const Syscall& c) { return c.name == "write" || c.name == "pwrite64" || c.name == "writev"; }

// Whether the data written to `path` before call `before` was synced after
// its last write and before `before` began; why not, when it was not.
std::string syncedBefore(const std::vector<Syscall>& calls, const std::string& path, const Syscall& before) {
  size_t lastWrite = 0;
  bool wrote = false;
  for (const auto& c : calls) {
    if (c.start >= before.start) break;
    if (isWrite(c) && c.fdPath() == path) {
      lastWrite = c.end;
      wrote = true;
    }
  }
  if (!wrote) return "nothing written to " + path;
  for (const auto& c : calls) {
    if (c.name == "fsync" && c.fdPath() == path && c.start > lastWrite && c.end < before.start && c.ok()) return "";
  }
  return "no sync of " + path + " between its last write and " + before.name;
}

// Whether `final` was renamed into place from a synced temporary file, and
// its folder synced after that, all before `before` began.
std::string renamedBefore(const std::vector<Syscall>& calls, const std::string& final, const Syscall& before) {
  const Syscall* rename = nullptr;
  for (const auto& c : calls) {
    if (c.start >= before.start) break;
    // rename(2) is renameat2 on some machines (arm64); the paths are the same.
    bool renames = c.name == "rename" || c.name == "renameat" || c.name == "renameat2";
    if (renames && c.str(1) == final && c.ok()) rename = &c;
  }
  if (!rename) return "no rename to " + final + " before " + before.name;
  if (rename->end >= before.start) return "the rename to " + final + " ends after " + before.name + " began";
  if (auto why = syncedBefore(calls, rename->str(0), *rename); !why.empty()) return why;
  const std::string dir = base::DirName(final);
  for (const auto& c : calls) {
    if (c.name == "fsync" && c.fdPath() == dir && c.start > rename->end && c.end < before.start && c.ok()) return "";
  }
  return "no sync of " + dir + " between the rename to " + final + " and " + before.name;
}

TEST(HoldWriteOrder, TheHeldJobIsOnTheDiskBeforeThePrintSystemIsLetGo) {
  if (const char* notes = base::testing::TracedDir()) {
    // The traced run: a job whose share host is away, held.
    ForwardEnv env;
    auto spool = std::make_shared<FakeJobInfo>();
    spool->SetCurrentDoc({"a.pdf", "alice", 7});
    auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, DeadPort()));
    f->Spool = spool;
    ASSERT_TRUE(f->Start());
    env.started.push_back(f);
    std::ofstream(std::string(notes) + "/notes") << f->Port() << "\n" << env.heldDir() << "\n";
    EXPECT_EQ(SendJob(f->Port(), RandomBytes(300 * 1024, 5)), Ending::Close);
    EXPECT_TRUE(WaitUntil([&] { return env.holder->Holds() == 1; }));
    return;
  }

  TempDir dir;
  auto t = base::testing::TraceSelf("HoldWriteOrder.TheHeldJobIsOnTheDiskBeforeThePrintSystemIsLetGo", dir.path());
  if (!t.skipped.empty()) GTEST_SKIP() << t.skipped;
  ASSERT_EQ(t.status, 0) << t.output;
  int port = 0;
  std::string held;
  std::ifstream(dir.path() + "/notes") >> port >> held;
  ASSERT_GT(port, 0);
  const auto& calls = t.calls;

  // The moment the print system is let go: the forwarder's side of its
  // connection is shut.
  const std::string local = fmt::format("TCP:[127.0.0.1:{}->", port);
  const Syscall* letGo = nullptr;
  for (const auto& c : calls) {
    if ((c.name == "shutdown" || c.name == "close") && c.fdPath().starts_with(local)) {
      letGo = &c;
      break;
    }
  }
  ASSERT_NE(letGo, nullptr) << "the forwarder never let the print system go";
  EXPECT_EQ(letGo->name, "shutdown");

  // The job's copy: the one file of the held folder without a suffix.
  std::string copy;
  for (const auto& c : calls) {
    std::string p = c.fdPath();
    if (isWrite(c) && p.starts_with(held + "/job-") && base::BaseName(p).find('.') == std::string::npos) copy = p;
  }
  ASSERT_FALSE(copy.empty()) << "no copy written in " << held;

  EXPECT_EQ(syncedBefore(calls, copy, *letGo), "");
  EXPECT_EQ(renamedBefore(calls, copy + ".meta", *letGo), "");
  EXPECT_EQ(renamedBefore(calls, held + "/" + ForwardEnv::BaseRemote({}, 0).ID + ".json", *letGo), "");
  // A copy created in the folder is found after a crash once the folder is
  // synced: a folder sync after the copy was made, before the let go.
  size_t created = SIZE_MAX;
  for (const auto& c : calls) {
    if (c.name == "openat" && c.str(0) == copy && c.args.find("O_CREAT") != std::string::npos && c.ok()) {
      created = c.end;
      break;
    }
  }
  ASSERT_NE(created, SIZE_MAX) << "the copy's creation is not in the trace";
  bool dirSynced = false;
  for (const auto& c : calls) {
    if (c.name == "fsync" && c.fdPath() == held && c.start > created && c.end < letGo->start) dirSynced = true;
  }
  EXPECT_TRUE(dirSynced) << "no sync of " << held << " between the copy's creation and the let go";
}

}  // namespace
}  // namespace delivery
