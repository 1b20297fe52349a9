// ctest: labels=netns timeout=120 wrap=scripts/sandbox.sh
// The spool's file system keeps its free-space reserve, made real with a
// small tmpfs mounted in the sandbox's own mount namespace: a job that would
// eat into the reserve is refused with 503, before its body or while it
// comes, and leaves nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "internal/base/file.h"
#include "internal/sharehost/host.h"
#include "internal/sharehost/testing/host_env.h"

namespace sharehost {
namespace {

using namespace sharehost::testing;

const std::string kBusyBody = "{\"ok\":false,\"job\":0,\"error\":\"共享端正忙，请稍后再试\"}\n";

std::string noise(size_t n) {
  std::mt19937 rng(11);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(HostSpoolFull, ReserveIsKept) {
  if (::geteuid() != 0 || std::getenv("RVZ_IN_SANDBOX") == nullptr) {
    GTEST_SKIP() << "needs root in a mount namespace of its own (scripts/sandbox.sh)";
  }
  HostFixture f;
  const std::string spool = f.spoolDir();
  ASSERT_TRUE(base::MkdirAll(spool, 0700));
  ASSERT_EQ(::mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0) << std::strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{spool};

  f.spool->SetPrinters({Printer("HP")});
  f.host->Limits.SpoolReserve = 4 << 20;
  f.Start(Share("", {"HP"}));

  // 8 MiB with 4 kept: 3 MiB goes, 5 MiB is refused while it comes.
  EXPECT_EQ(Post(f.port(), "/v1/print?printer=HP", Gzip(noise(3 << 20))).status, 200);
  auto big = Post(f.port(), "/v1/print?printer=HP", Gzip(noise(5 << 20)));
  EXPECT_EQ(big.status, 503);
  EXPECT_EQ(big.body, kBusyBody);
  ASSERT_TRUE(WaitFor([&] { return f.host->Busy() == 0; }));
  EXPECT_TRUE(f.SpoolFiles().empty());

  // Something else fills the disk into the reserve: even a small job is
  // refused before its body, until the space comes back.
  {
    base::Fd fill(::open((spool + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 6; i++) ASSERT_TRUE(base::WriteAll(fill.get(), block, "filler"));
  }
  auto small = Post(f.port(), "/v1/print?printer=HP", Gzip(noise(1000)));
  EXPECT_EQ(small.status, 503);
  EXPECT_EQ(small.body, kBusyBody);
  ::unlink((spool + "/filler").c_str());
  EXPECT_EQ(Post(f.port(), "/v1/print?printer=HP", Gzip(noise(1000))).status, 200);

  // Refusals are no jobs of the history; the two that printed are.
  auto jobs = f.Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_TRUE(jobs[0].OK && jobs[1].OK);
  EXPECT_EQ(f.spool->Jobs().size(), 2u);
}

}  // namespace
}  // namespace sharehost
