// The order in which a printed job's delivery token reaches the disk, read
// from the system calls of a share host that prints one (strace): the
// token file is written and synced, and its folder synced, before the
// answer goes out. A sender that got the answer never sends the job
// again; one that did not sends it again, and the token on the disk keeps
// it from printing twice, across a crash or a power cut of the host too.
// ctest: labels=trace timeout=180
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>

#include "internal/base/file.h"
#include "internal/base/testing/syscall_trace.h"
#include "internal/rprint/proto.h"
#include "internal/sharehost/delivered.h"
#include "internal/sharehost/testing/host_env.h"

namespace sharehost {
namespace {

using namespace sharehost::testing;
using base::testing::Syscall;

TEST(DeliveryWriteOrder, TheTokenIsOnTheDiskBeforeTheAnswerGoesOut) {
  if (const char* notes = base::testing::TracedDir()) {
    // The traced run: one job with a token, printed.
    HostFixture f;
    f.spool->SetPrinters({Printer("Laser")});
    f.host->StateDir = f.dir.path() + "/state";
    f.Start(Share("", {"Laser"}));
    std::ofstream(std::string(notes) + "/notes") << f.port() << "\n" << f.host->StateDir << "\n";
    auto r = Post(f.port(), "/v1/print-pdf?printer=Laser&doc=report", Gzip("%PDF-1.7 report"),
                  {{rprint::kJobHeader, "0123456789abcdef0123456789abcdef"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return;
  }

  TempDir dir;
  auto t = base::testing::TraceSelf("DeliveryWriteOrder.TheTokenIsOnTheDiskBeforeTheAnswerGoesOut", dir.path());
  if (!t.skipped.empty()) GTEST_SKIP() << t.skipped;
  ASSERT_EQ(t.status, 0) << t.output;
  int port = 0;
  std::string state;
  std::ifstream(dir.path() + "/notes") >> port >> state;
  ASSERT_GT(port, 0);
  const std::string file = state + "/" + kDeliveredFileName;
  const auto& calls = t.calls;

  // The answer: the host's first write on the job's connection (its side
  // is the host's port; the socket takes IPv4 and IPv6).
  const std::regex hostSide(fmt::format(R"(^TCP(v6)?:\[.*:{}->)", port));
  const Syscall* answer = nullptr;
  for (const auto& c : calls) {
    bool writes = c.name == "write" || c.name == "writev" || c.name == "sendmsg" || c.name == "sendto";
    if (writes && std::regex_search(c.fdPath(), hostSide)) {
      answer = &c;
      break;
    }
  }
  ASSERT_NE(answer, nullptr) << "no answer in the trace";

  // The token file: made, its last line (the job as printed; the job as
  // being handed over came before) written, synced; its folder synced
  // once made; all before the answer.
  const Syscall *made = nullptr, *written = nullptr, *synced = nullptr, *dirSynced = nullptr;
  for (const auto& c : calls) {
    if (c.start >= answer->start) break;
    if (!made && c.name == "openat" && c.str(0) == file && c.ok()) made = &c;
    if (made && (c.name == "write" || c.name == "writev") && c.fdPath() == file) {
      written = &c;
      synced = nullptr;
    }
    if (written && c.name == "fsync" && c.fdPath() == file && c.start > written->end && c.ok()) synced = &c;
    if (made && c.name == "fsync" && c.fdPath() == state && c.start > made->end && c.ok()) dirSynced = &c;
  }
  ASSERT_NE(made, nullptr) << "the token file was not made before the answer";
  ASSERT_NE(written, nullptr) << "the token was not written before the answer";
  ASSERT_NE(synced, nullptr) << "the token file was not synced before the answer";
  ASSERT_NE(dirSynced, nullptr) << "the token file's folder was not synced before the answer";
  EXPECT_LT(dirSynced->end, answer->start);
}

}  // namespace
}  // namespace sharehost
