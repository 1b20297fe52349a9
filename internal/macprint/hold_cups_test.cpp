// ctest: labels=cups lock=cups timeout=600
// Jobs printed through a real CUPS queue while the share host is away come
// back on hold and arrive exactly once when it returns.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "internal/base/file.h"
#include "internal/macprint/hold.h"
#include "internal/macprint/run.h"
#include "internal/rprint/forward.h"
#include "internal/rprint/testing/forward_env.h"
#include "internal/rprint/testing/share_standin.h"

namespace macprint {
namespace {

using namespace rprint::testing;
using namespace std::chrono_literals;

// Ties a real CUPS queue to a scope: the constructor adds it with a loopback socket device on
// `port`, the destructor deletes it. The process id in the name keeps test processes that run at
// the same time apart.
struct CupsQueue {
  std::string name;
  explicit CupsQueue(int port) : name("remotehold_" + std::to_string(::getpid())) {
    // With retry-job, CUPS keeps a job whose backend failed and tries it again later, rather than
    // stopping the queue or dropping the job.
    auto r = run(kLpadminTimeout, kLpadmin,
                 {"-p", name, "-v", "socket://127.0.0.1:" + std::to_string(port), "-o",
                  "printer-error-policy=retry-job", "-E"});
    // EXPECT, since gtest's fatal assertions return from the function and can't be used in a
    // constructor.
    EXPECT_TRUE(r.ok()) << r.output;
  }
  ~CupsQueue() { run(kLpadminTimeout, kLpadmin, {"-x", name}); }
  void Print(const std::string& file, const std::string& title) {
    // Raw, so that no filter changes the bytes: the tests compare what arrives with what was
    // written to the file.
    auto r = run(kLpTimeout, kLp, {"-d", name, "-o", "raw", "-t", title, file});
    ASSERT_TRUE(r.ok()) << r.output;
  }
  // lpstat -o lists jobs that are not finished, held ones included. A failed lpstat counts as not
  // idle, so a wait on this goes on.
  bool Idle() {
    auto r = run(kLpstatTimeout, kLpstat, {"-o", name});
    return r.ok() && r.output.empty();
  }
};

class HoldCups : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for lp -U and lpadmin";
    ASSERT_EQ(std::system("bash " RVZ_SOURCE_DIR "/scripts/cupsd.sh start"), 0);
  }
};

std::string writeFile(const std::string& dir, const std::string& name, const std::string& data) {
  std::string p = dir + "/" + name;
  std::ofstream(p, std::ios::binary) << data;
  return p;
}

// Returns the forwarder unstarted, with its holder and probe interval already set; the caller
// starts it.
std::shared_ptr<rprint::Forwarder> forwarder(ForwardEnv& env, const rprint::Remote& r) {
  auto f = env.Make(r);
  f->Holder = std::make_shared<Holder>();
  f->ProbeInterval = 1s;
  return f;
}

TEST_F(HoldCups, JobsPrintedWhileTheHostIsAwayArriveOnceAfterARestart) {
  ForwardEnv env;
  // `local` is both the queue's device port and the forwarder's listening port. Nothing takes
  // `hostPort` until ShareStandin does so below.
  int local = DeadPort(), hostPort = DeadPort();
  CupsQueue q(local);
  auto r = ForwardEnv::BaseRemote({"127.0.0.1"}, hostPort);
  r.ID = "c0c0c0c0c0c0";
  r.Queue = q.name;
  r.LocalPort = local;
  auto f = forwarder(env, r);
  ASSERT_TRUE(f->Start());

  std::string small = RandomBytes(50 * 1024, 11), big = RandomBytes(12 << 20, 12);
  q.Print(writeFile(env.dir.path(), "small", small), "small job");
  q.Print(writeFile(env.dir.path(), "big", big), "big job");
  auto store = rprint::heldStore::Open(env.heldDir(), r.ID);
  ASSERT_TRUE(WaitUntil([&] { return store->List().size() == 2; }, 120s));
  auto held = store->List();
  EXPECT_EQ(held[0].Queue, q.name);

  // The service stops while the jobs are held, and starts again once the
  // share host is back.
  f->Stop();
  // The first forwarder has to be finished and gone, and the store closed, before another one with
  // the same ID takes over the held jobs.
  ASSERT_TRUE(WaitUntil([&] { return f->Busy() == 0; }));
  f.reset();
  store.reset();
  ShareStandin host(hostPort);
  auto g = forwarder(env, r);
  ASSERT_TRUE(g->Start());
  env.started.push_back(g);
  ASSERT_TRUE(host.WaitRequests(2, 180s));
  ASSERT_TRUE(WaitUntil([&] { return q.Idle(); }, 60s));
  // Read only once the queue is idle, so a duplicate sent after the second request and before then
  // counts too.
  auto reqs = host.Requests();
  ASSERT_EQ(reqs.size(), 2u);  // exactly once each
  int sawSmall = 0, sawBig = 0;
  for (auto& rq : reqs) {
    EXPECT_TRUE(rq.complete);
    sawSmall += rq.data == small;
    sawBig += rq.data == big;
  }
  EXPECT_EQ(sawSmall, 1);
  EXPECT_EQ(sawBig, 1);
  EXPECT_TRUE(rprint::heldStore::Open(env.heldDir(), r.ID)->Empty());
}

TEST_F(HoldCups, NothingIsLostWhenTheHostGoesDownMidTransfer) {
  ForwardEnv env;
  int local = DeadPort();
  CupsQueue q(local);
  ShareStandin host;
  rprint::testing::Behaviour cut;
  cut.kind = rprint::testing::Behaviour::Cut;
  // 1 MiB into a 12 MiB job, so the cut falls well inside the data.
  cut.after = 1 << 20;
  host.Set(cut);
  auto r = ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port());
  r.ID = "c1c1c1c1c1c1";
  r.Queue = q.name;
  r.LocalPort = local;
  auto f = forwarder(env, r);
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);

  std::string big = RandomBytes(12 << 20, 13);
  q.Print(writeFile(env.dir.path(), "big", big), "cut job");
  ASSERT_TRUE(host.WaitRequests(1, 120s));
  // Changed only after the first request has come in; any earlier and the job could go through
  // whole at once, with no second attempt.
  host.Set(rprint::testing::Behaviour{});  // back to normal
  ASSERT_TRUE(host.WaitRequests(2, 180s));
  ASSERT_TRUE(WaitUntil([&] { return q.Idle(); }, 60s));
  auto reqs = host.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].complete);
  EXPECT_TRUE(reqs[1].complete);
  EXPECT_TRUE(reqs[1].data == big);
  auto recs = env.Records();
  // One record for each attempt: the cut one failed, the repeat succeeded.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_FALSE(recs[0].OK);
  EXPECT_EQ(recs[0].Doc, "");  // no spooler in this test
  EXPECT_TRUE(recs[1].OK);
}

}  // namespace
}  // namespace macprint
