// The configuration's operations: each one a whole read-change-save under
// one lock, handed to the runtime, which applies it without reading the
// file again. (The page's tests run them through the API; adding at once
// is seen in config_ops_netns_test.cpp, where the product's ports are free.)
#include "internal/runtime/config_ops.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include "internal/base/file.h"
#include "internal/delivery/forward.h"
#include "internal/delivery/testing/forward_env.h"
#include "internal/runtime/runtime.h"
#include "internal/rprint/testing/fake_spooler.h"

namespace runtime {
namespace {

using namespace base::testing;
using namespace remote::testing;
using namespace rprint::testing;
using namespace std::chrono_literals;

// The print system's queues: names as macprint makes them, each queue a
// little slow to make (as lpadmin is), and how many were being made at once.
struct fakeQueues : rprint::RemoteQueues {
  std::mutex mu;
  std::set<std::string> queues;
  int making = 0;
  int mostAtOnce = 0;

  std::string NewQueueName(const std::string& printer, const std::function<bool(const std::string&)>& taken) override {
    std::string c = "Viri_" + printer;
    for (int n = 2; taken(c) || has(c); ++n) c = "Viri_" + printer + "_" + std::to_string(n);
    return c;
  }
  Result<void> AddQueue(const std::string& queue, const std::string&, const std::string&, int, const std::string&,
                        const std::optional<rprint::PrinterCaps>&) override {
    {
      std::lock_guard lk(mu);
      mostAtOnce = std::max(mostAtOnce, ++making);
    }
    std::this_thread::sleep_for(2ms);
    std::lock_guard lk(mu);
    --making;
    queues.insert(queue);
    return base::Ok();
  }
  Result<void> RemoveQueue(const std::string& queue) override {
    std::lock_guard lk(mu);
    queues.erase(queue);
    return base::Ok();
  }
  bool has(const std::string& q) {
    std::lock_guard lk(mu);
    return queues.count(q) > 0;
  }
};

rprint::Remote remoteOf(const std::string& id, const std::string& host, const std::string& printer, int localPort) {
  rprint::Remote r;
  r.ID = id;
  r.HostName = host;
  r.Addrs = std::vector<std::string>{"10.0.0.5"};
  r.Port = 9640;
  r.Key = "k";
  r.Printer = printer;
  r.LocalName = printer + " " + host;
  r.LocalPort = localPort;
  r.Queue = "Viri_" + printer;
  return r;
}

rprint::HostInfo hostOf(const std::string& name, std::vector<std::string> printers) {
  rprint::HostInfo h;
  h.Name = name;
  h.Authorized = true;
  h.PDF = true;
  std::vector<rprint::PrinterInfo> list;
  for (auto& p : printers) list.push_back(rprint::PrinterInfo{p, "Driver " + p, "", "就绪", true, 0, true});
  h.Printers = std::move(list);
  return h;
}

NewRemote newRemote(const std::string& host, const std::string& printer) {
  NewRemote n;
  n.Addr = "10.0.0.9";
  n.Key = "k";
  n.Host = hostOf(host, {printer});
  n.Printer = n.Host.Printers->front();
  return n;
}

rprint::Config load(const std::string& path) {
  auto c = rprint::LoadConfig(path);
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : rprint::Config{};
}

// Adds, the share settings and a host's new addresses at the same time:
// none saves over another, no two adds get the same port or queue, and
// no two queues are made at once.
TEST(ConfigOps, ConcurrentChangesLoseNothing) {
  TempDir dir;
  const std::string cfg = dir.path() + "/config.json";
  rprint::Config c;
  c.Remotes = std::vector<rprint::Remote>{remoteOf("first", "OFFICE", "Laser", rprint::kFirstLocalPort)};
  ASSERT_TRUE(rprint::SaveConfig(cfg, c));
  auto queues = std::make_shared<fakeQueues>();
  ConfigOps ops(cfg, queues);

  constexpr int kAdds = 6;
  std::vector<std::thread> threads;
  std::vector<Result<std::string>> added(kAdds, base::Fail("not run"));
  for (int i = 0; i < kAdds; ++i) {
    threads.emplace_back([&, i] { added[i] = ops.AddRemote(newRemote("PC-" + std::to_string(i % 2), "Color")); });
  }
  threads.emplace_back([&] {
    ShareChange share;
    share.Enabled = true;
    share.Port = 9650;
    share.Printers = {"Local"};
    EXPECT_TRUE(ops.SetShare(share));
  });
  threads.emplace_back([&] {
    auto old = ops.AdoptAddrs(c.RemoteList()[0], hostOf("OFFICE", {"Laser"}), {"10.0.0.6"});
    ASSERT_TRUE(old);
    EXPECT_EQ(*old, std::vector<std::string>{"10.0.0.5"});
  });
  for (auto& t : threads) t.join();

  // PC-0 and PC-1 each once; the other adds of the same printer are refused.
  int ok = 0;
  for (const auto& a : added) {
    if (a) {
      ++ok;
    } else {
      EXPECT_TRUE(a.error().message().starts_with("这台打印机已经添加过了")) << a.error().message();
    }
  }
  EXPECT_EQ(ok, 2);
  auto after = load(cfg);
  ASSERT_EQ(after.RemoteList().size(), 3u);
  std::set<int> ports;
  std::set<std::string> names;
  for (const auto& r : after.RemoteList()) {
    ports.insert(r.LocalPort);
    names.insert(r.QueueName());
  }
  EXPECT_EQ(ports, (std::set<int>{rprint::kFirstLocalPort, rprint::kFirstLocalPort + 1, rprint::kFirstLocalPort + 2}));
  EXPECT_EQ(names, (std::set<std::string>{"Viri_Laser", "Viri_Color", "Viri_Color_2"}));
  EXPECT_EQ(queues->queues, (std::set<std::string>{"Viri_Color", "Viri_Color_2"}));
  EXPECT_EQ(queues->mostAtOnce, 1);
  EXPECT_TRUE(after.Share.Enabled);
  EXPECT_EQ(after.Share.Port, 9650);
  EXPECT_EQ(after.RemoteList()[0].AddrList(), std::vector<std::string>{"10.0.0.6"});
}

// A share host's new addresses go to every printer of this computer on that
// host that it reaches the same way, and to no other.
TEST(ConfigOps, AdoptMovesEveryPrinterOfTheHostAndNothingElse) {
  TempDir dir;
  const std::string cfg = dir.path() + "/config.json";
  auto a = remoteOf("a", "OFFICE", "Laser", 19640);
  auto b = remoteOf("b", "office", "Color", 19641);  // the same host, its name in another case
  auto otherKey = remoteOf("c", "OFFICE", "Laser", 19642);
  otherKey.Key = "other";
  auto otherHost = remoteOf("d", "BACK-PC", "Laser", 19643);
  auto pinned = remoteOf("e", "OFFICE", "Laser", 19644);
  pinned.Identity = "sha256:" + std::string(64, 'e');
  auto notShared = remoteOf("f", "OFFICE", "Old", 19645);  // the host no longer shares it
  rprint::Config c;
  c.Remotes = std::vector<rprint::Remote>{a, b, otherKey, otherHost, pinned, notShared};
  ASSERT_TRUE(rprint::SaveConfig(cfg, c));
  ConfigOps ops(cfg, nullptr);

  const std::vector<std::string> moved = {"192.168.1.30", "10.147.17.30"};
  auto old = ops.AdoptAddrs(a, hostOf("OFFICE", {"Laser", "Color"}), moved);
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(*old, std::vector<std::string>{"10.0.0.5"});
  std::vector<std::vector<std::string>> addrs;
  const rprint::Config after = load(cfg);
  for (const auto& r : after.RemoteList()) addrs.push_back(r.AddrList());
  const std::vector<std::string> before = {"10.0.0.5"};
  EXPECT_EQ(addrs, (std::vector<std::vector<std::string>>{moved, moved, before, before, before, before}));

  // The same addresses again (in another order): nothing to store, the
  // file is not written.
  const std::string text = base::ReadFile(cfg).value_or("");
  struct stat st1 {};
  ASSERT_EQ(::stat(cfg.c_str(), &st1), 0);
  old = ops.AdoptAddrs(a, hostOf("OFFICE", {"Laser", "Color"}), {"10.147.17.30", "192.168.1.30"});
  ASSERT_TRUE(old);
  EXPECT_FALSE(*old);
  struct stat st2 {};
  ASSERT_EQ(::stat(cfg.c_str(), &st2), 0);
  EXPECT_EQ(st1.st_ino, st2.st_ino) << "the file was replaced";
  EXPECT_EQ(base::ReadFile(cfg).value_or(""), text);
}

// A trust stores the new identity only over the one the user saw.
TEST(ConfigOps, TrustRefusesAnIdentityThatChangedMeanwhile) {
  TempDir dir;
  const std::string cfg = dir.path() + "/config.json";
  auto r = remoteOf("a", "OFFICE", "Laser", 19640);
  r.Identity = "sha256:" + std::string(64, 'a');
  rprint::Config c;
  c.Remotes = std::vector<rprint::Remote>{r};
  ASSERT_TRUE(rprint::SaveConfig(cfg, c));
  ConfigOps ops(cfg, nullptr);
  const std::string next = "sha256:" + std::string(64, 'b');
  const std::string before = base::ReadFile(cfg).value_or("");

  static const struct {
    const char* id;
    bool sawOld;
    const char* error;  // nullptr: stored
  } cases[] = {
      {"gone", true, kNoRemote},
      {"a", false, kIdentityChangedAgain},
      {"a", true, nullptr},
  };
  for (const auto& t : cases) {
    auto st = ops.Trust(t.id, t.sawOld ? r.Identity : "sha256:" + std::string(64, 'f'), next);
    if (t.error) {
      ASSERT_FALSE(st) << t.id;
      EXPECT_EQ(st.error().message(), t.error);
      EXPECT_EQ(base::ReadFile(cfg).value_or(""), before);
    } else {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(load(cfg).RemoteList()[0].Identity, next);
    }
  }
}

// The runtime applies an operation's change at once, and its poll does not
// read the file again for it: content put there afterwards under the same
// modification time is never read.
TEST(ConfigOps, TheRuntimeAppliesTheChangeWithoutReadingTheFileAgain) {
  IoRunner io{2};
  TempDir dir;
  LogCapture logs;
  const std::string cfg = dir.path() + "/config.json";
  rprint::Remote r = remoteOf("aaaaaaaaaaaa", "OFFICE", "Laser", DeadPort());
  r.Addrs = std::vector<std::string>{"127.0.0.1"};
  r.Port = DeadPort();
  rprint::Config c;
  c.Remotes = std::vector<rprint::Remote>{r};
  ASSERT_TRUE(rprint::SaveConfig(cfg, c));
  Runtime rt;
  rt.CfgPath = cfg;
  rt.Spool = std::make_shared<FakeSpooler>();
  rt.Log = std::make_shared<rprint::JobLog>(dir.path() + "/jobs.log", 300);
  rt.Name = "Mac";
  rt.Executor = io.executor();
  rt.HeldDir = dir.path() + "/held";
  rt.PollInterval = 50ms;
  rt.Start();
  struct stopped {
    Runtime& rt;
    ~stopped() { rt.Stop(); }
  } stopAtEnd{rt};
  auto f = rt.Forwarders().at(r.ID);

  auto old = rt.Changes->AdoptAddrs(r, hostOf("OFFICE", {"Laser"}), {"127.0.0.2"});
  ASSERT_TRUE(old && *old);
  EXPECT_EQ(f->Addrs(), std::vector<std::string>{"127.0.0.2"});

  // Broken content with the time of the operation's save.
  auto m = base::ModTime(cfg);
  ASSERT_TRUE(m);
  ASSERT_TRUE(base::WriteFileAtomic(cfg, "{broken", 0600));
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(m->time_since_epoch()).count();
  timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, cfg.c_str(), times, 0), 0);
  std::this_thread::sleep_for(rt.PollInterval * 6);
  EXPECT_EQ(logs.Count("读设置失败"), 0) << logs.All();
  EXPECT_EQ(rt.Forwarders().at(r.ID), f);
  EXPECT_EQ(f->Addrs(), std::vector<std::string>{"127.0.0.2"});
}

}  // namespace
}  // namespace runtime
