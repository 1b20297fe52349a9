#include "internal/runtime/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "internal/runtime/cache.h"
#include "internal/delivery/forward.h"
#include "internal/rprint/testing/fake_job_info.h"
#include "internal/rprint/testing/fake_spooler.h"
#include "internal/delivery/testing/forward_env.h"
#include "internal/remote/testing/share_standin.h"

namespace runtime {
namespace {

using namespace base::testing;
using namespace remote::testing;
using namespace rprint::testing;

rprint::Remote remote(const std::string& id, int localPort) {
  rprint::Remote r;
  r.ID = id;
  r.HostName = "办公室";
  r.Addrs = std::vector<std::string>{"127.0.0.1"};
  r.Port = DeadPort();
  r.Printer = "HP";
  r.LocalName = "Printer " + id;
  r.LocalPort = localPort;
  r.Driver = "HP Universal";
  r.AddedAt = "2024-03-05 14:07";
  return r;
}

struct RuntimeEnv {
  IoRunner io{2};
  TempDir dir;
  LogCapture logs;
  std::string cfg = dir.path() + "/config.json";
  Runtime rt;
  bool started = false;

  RuntimeEnv() {
    rt.CfgPath = cfg;
    rt.Spool = std::make_shared<FakeSpooler>();
    rt.Log = std::make_shared<rprint::JobLog>(dir.path() + "/jobs.log", 300);
    rt.Name = "Mac";
    rt.Version = "1.0.0";
    rt.Executor = io.executor();
    rt.HeldDir = dir.path() + "/held";
    rt.PollInterval = std::chrono::milliseconds(100);
  }
  ~RuntimeEnv() {
    if (started) rt.Stop();
  }
  void Start() {
    rt.Start();
    started = true;
  }
  void Save(std::vector<rprint::Remote> remotes) {
    rprint::Config c;
    c.Remotes = std::move(remotes);
    ASSERT_TRUE(rprint::SaveConfig(cfg, c));
  }
  // Runs the supervisor's next checks: one full poll interval and a bit.
  std::map<std::string, std::shared_ptr<delivery::Forwarder>> AfterPoll() {
    std::this_thread::sleep_for(rt.PollInterval * 3);
    return rt.Forwarders();
  }
};

// Free loopback ports for forwarders.
int freePort() { return DeadPort(); }

TEST(Runtime, StartsWrapsTheSpoolerAndAppliesTheFile) {
  RuntimeEnv env;
  int p = freePort();
  env.Save({remote("aaaaaaaaaaaa", p)});
  env.Start();
  EXPECT_NE(std::dynamic_pointer_cast<cachedSpool>(env.rt.Spool), nullptr);
  auto f = env.rt.Forwarders();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f.begin()->second->Port(), p);
  EXPECT_EQ(env.logs.With(fmt::format("远程打印机「Printer aaaaaaaaaaaa」→ 办公室「HP」已就绪（本机端口 {}）", p)).size(),
            1u);
}

TEST(Runtime, WhichChangesReplaceAForwarder) {
  static const struct {
    const char* name;
    void (*change)(rprint::Remote&);
    bool replaced;
  } cases[] = {
      {"driver", [](rprint::Remote& r) { r.Driver = "other"; }, false},
      {"added at", [](rprint::Remote& r) { r.AddedAt = "2025-01-01 00:00"; }, false},
      {"key", [](rprint::Remote& r) { r.Key = "new"; }, true},
      // New addresses alone go to the running forwarder.
      {"address order", [](rprint::Remote& r) { r.Addrs = std::vector<std::string>{"127.0.0.2", "127.0.0.1"}; }, false},
      {"addresses", [](rprint::Remote& r) { r.Addrs = std::vector<std::string>{"127.0.0.3"}; }, false},
      {"mode", [](rprint::Remote& r) { r.Mode = "pdf"; }, true},
      // A trusted new identity goes to the running forwarder too (its held
      // jobs are released at once).
      {"identity", [](rprint::Remote& r) { r.Identity = "sha256:" + std::string(64, 'b'); }, false},
  };
  for (const auto& c : cases) {
    RuntimeEnv env;
    int p = freePort();
    rprint::Remote r = remote("bbbbbbbbbbbb", p);
    r.Addrs = std::vector<std::string>{"127.0.0.1", "127.0.0.2"};
    env.Save({r});
    env.Start();
    auto before = env.rt.Forwarders().at(r.ID);
    c.change(r);
    env.Save({r});
    ASSERT_TRUE(WaitUntil([&] { return env.rt.Forwarders().at(r.ID) != before || !c.replaced; }));
    auto after = env.AfterPoll().at(r.ID);
    EXPECT_EQ(after != before, c.replaced) << c.name;
    EXPECT_EQ(after->Port(), p) << c.name;  // the same port, re-bound at once
    EXPECT_EQ(ConnectLoopback(p) >= 0, true) << c.name;
    EXPECT_EQ(after->Addrs(), r.AddrList()) << c.name;
    EXPECT_EQ(after->Identity(), r.Identity) << c.name;
  }
}

TEST(Runtime, NewAddressesDoNotCutAJobInFlight) {
  RuntimeEnv env;
  ShareStandin host;
  int p = freePort();
  rprint::Remote r = remote("cccccccccccc", p);
  r.Port = host.Port();
  env.Save({r});
  env.Start();
  auto before = env.rt.Forwarders().at(r.ID);
  // The print system has sent half of the job when the addresses change.
  int fd = ConnectLoopback(p);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "first half, ", 12, MSG_NOSIGNAL), 12);
  ASSERT_TRUE(host.WaitConnections(1));
  // The runtime counts the job in flight, as its forwarder does.
  ASSERT_TRUE(WaitUntil([&] { return env.rt.Busy() == 1; }));
  r.Addrs = std::vector<std::string>{"127.0.0.1", "127.0.0.5"};
  env.Save({r});
  ASSERT_TRUE(WaitUntil([&] { return before->Addrs().size() == 2; }));
  ASSERT_EQ(::send(fd, "second half", 11, MSG_NOSIGNAL), 11);
  ::shutdown(fd, SHUT_WR);
  char buf[16];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // the forwarder's normal close
  ::close(fd);
  EXPECT_EQ(n, 0);
  // Besides the job, the host may be asked for its information.
  std::vector<std::string> jobs;
  ASSERT_TRUE(WaitUntil([&] {
    jobs.clear();
    for (const auto& q : host.Requests()) {
      if (q.method == "POST") jobs.push_back(q.data);
    }
    return !jobs.empty();
  }));
  EXPECT_EQ(jobs, std::vector<std::string>{"first half, second half"});
  EXPECT_EQ(env.rt.Forwarders().at(r.ID), before);
  EXPECT_TRUE(WaitUntil([&] { return before->Busy() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return env.rt.Busy() == 0; }));
}

TEST(Runtime, UnchangedModificationTimeReadsNothing) {
  RuntimeEnv env;
  env.Save({});
  env.Start();
  auto m = base::ModTime(env.cfg);
  ASSERT_TRUE(m);
  // Broken content with the old time: not read, so nothing is reported.
  ASSERT_TRUE(base::WriteFileAtomic(env.cfg, "{broken", 0600));
  auto secs = std::chrono::duration_cast<std::chrono::nanoseconds>(m->time_since_epoch()).count();
  timespec ts[2] = {{secs / 1000000000, secs % 1000000000}, {secs / 1000000000, secs % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, env.cfg.c_str(), ts, 0), 0);
  env.AfterPoll();
  EXPECT_TRUE(env.logs.With("读设置失败").empty());
}

TEST(Runtime, BrokenFileIsReportedEveryPollAndRecovers) {
  RuntimeEnv env;
  ASSERT_TRUE(base::WriteFileAtomic(env.cfg, "{broken", 0600));
  env.Start();
  EXPECT_TRUE(env.rt.Forwarders().empty());
  ASSERT_TRUE(WaitUntil([&] { return env.logs.With("读设置失败: ").size() >= 3; }));
  int p = freePort();
  env.Save({remote("cccccccccccc", p)});
  ASSERT_TRUE(WaitUntil([&] { return env.rt.Forwarders().size() == 1; }));
  EXPECT_GE(ConnectLoopback(p), 0);
}

TEST(Runtime, TwoRemotesOnOnePortAndDeletingTheFile) {
  RuntimeEnv env;
  int p = freePort();
  env.Save({remote("dddddddddddd", p), remote("eeeeeeeeeeee", p)});
  env.Start();
  EXPECT_EQ(env.rt.Forwarders().size(), 1u);
  auto failed = env.logs.With("转发启动失败: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(fmt::format("本机端口 {} 被占用: ", p)), std::string::npos) << failed[0];

  // A deleted file stops every forwarder within a poll.
  std::filesystem::remove(env.cfg);
  ASSERT_TRUE(WaitUntil([&] { return env.rt.Forwarders().empty(); }));
  EXPECT_LT(ConnectLoopback(p), 0);
}

TEST(Runtime, StopEndsEverything) {
  RuntimeEnv env;
  int p = freePort();
  env.Save({remote("ffffffffffff", p)});
  env.Start();
  ASSERT_GE(ConnectLoopback(p), 0);
  env.rt.Stop();
  env.started = false;
  EXPECT_TRUE(env.rt.Forwarders().empty());
  EXPECT_LT(ConnectLoopback(p), 0);
}

// A print system whose question about the current document does not come
// back until the test opens the gate: a job stays in progress as long as
// the test wants.
struct GatedSpool : FakeJobInfo {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  rprint::CurrentDocInfo CurrentDoc(const std::string&) override {
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    return {};
  }
  bool WaitEntered() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return waiting > 0; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// A stop with a job in progress: a job that ends within the grace period
// is delivered normally and the stop returns as soon as it ended; a job
// that never ends does not hold the stop past its bound, and its
// connection is reset, so that the print system keeps the job.
TEST(Runtime, StopWaitsForJobsInProgressWithinItsBound) {
  using namespace std::chrono_literals;
  static const struct {
    const char* name;
    std::chrono::milliseconds openAfter;  // when the job may go on, from the stop
    Ending ending;                        // what the print system sees
    bool delivered;
  } cases[] = {
      {"ends within the grace period", 300ms, Ending::Close, true},
      {"never ends", 1h, Ending::Reset, false},
  };
  for (const auto& c : cases) {
    RuntimeEnv env;
    auto spool = std::make_shared<GatedSpool>();
    env.rt.CurrentJobs = spool;
    env.rt.StopGrace = 2s;
    env.rt.HandBackWait = 1s;
    ShareStandin host;
    int p = freePort();
    rprint::Remote r = remote("a0a0a0a0a0a0", p);
    r.Port = host.Port();
    env.Save({r});
    env.Start();

    std::string job = RandomBytes(300 << 10, 7);
    int fd = ConnectLoopback(p);
    ASSERT_GE(fd, 0) << c.name;
    std::thread sender([&] {
      SendAll(fd, job);
      ::shutdown(fd, SHUT_WR);
    });
    ASSERT_TRUE(spool->WaitEntered()) << c.name;

    std::thread opener;
    if (c.openAfter < 1min) {
      opener = std::thread([&] {
        std::this_thread::sleep_for(c.openAfter);
        spool->Open();
      });
    }
    auto running = env.rt.Forwarders();
    ASSERT_EQ(running.size(), 1u) << c.name;
    auto t0 = std::chrono::steady_clock::now();
    env.rt.Stop();
    env.started = false;
    auto took = std::chrono::steady_clock::now() - t0;
    Ending seen = AwaitEnd(fd, 10s);
    spool->Open();
    if (opener.joinable()) opener.join();
    sender.join();
    ::close(fd);
    // The job goes on once the gate is open; it ends before its runner goes.
    auto& f = running.begin()->second;
    ASSERT_TRUE(WaitUntil([&] { return f->Busy() == 0; }, 10s)) << c.name;

    EXPECT_EQ(seen, c.ending) << c.name << ": " << EndingName(seen);
    if (c.delivered) {
      EXPECT_GE(took, c.openAfter) << c.name;
      EXPECT_LT(took, env.rt.StopGrace) << c.name << ": the stop waited past the job's end";
      ASSERT_TRUE(host.WaitRequests(1)) << c.name;
      auto got = host.Requests();
      EXPECT_TRUE(got[0].complete && got[0].data == job) << c.name;
      auto recs = rprint::readJobs(env.rt.Log->path());
      ASSERT_EQ(recs.size(), 1u) << c.name;
      EXPECT_TRUE(recs[0].OK) << c.name << ": " << recs[0].Error;
    } else {
      EXPECT_GE(took, env.rt.StopGrace) << c.name;
      EXPECT_LT(took, env.rt.StopGrace + env.rt.HandBackWait + 500ms) << c.name << ": the stop outlived its bound";
      EXPECT_EQ(env.logs.With("停止服务: 1 个作业没有按时完成").size(), 1u) << c.name;
      EXPECT_EQ(host.Requests().size(), 0u) << c.name;
    }
  }
}

}  // namespace
}  // namespace runtime
