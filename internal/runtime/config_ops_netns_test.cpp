// Every change of the configuration is applied when its operation returns,
// not at the runtime's next poll (which here never comes): inside a
// network namespace of its own, where the forwarders may take the
// product's local ports and the share host its port.
// ctest: labels=netns timeout=180 wrap=scripts/sandbox.sh
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "internal/delivery/forward.h"
#include "internal/delivery/testing/forward_env.h"
#include "internal/runtime/config_ops.h"
#include "internal/runtime/runtime.h"
#include "internal/rprint/testing/fake_spooler.h"

namespace runtime {
namespace {

using namespace base::testing;
using namespace remote::testing;
using namespace rprint::testing;
using namespace std::chrono_literals;

// Queues that are made and removed at once.
struct madeQueues : rprint::RemoteQueues {
  std::string NewQueueName(const std::string& printer, const std::function<bool(const std::string&)>&) override {
    return "Viri_" + printer;
  }
  Result<void> AddQueue(const std::string&, const std::string&, const std::string&, int, const std::string&,
                        const std::optional<rprint::PrinterCaps>&) override {
    return base::Ok();
  }
  Result<void> RemoveQueue(const std::string&) override { return base::Ok(); }
};

bool listening(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(ConfigOpsInSandbox, EveryChangeIsAppliedAtOnce) {
  ASSERT_EQ(std::getenv("RVZ_IN_SANDBOX"), std::string("1")) << "run through scripts/sandbox.sh";
  IoRunner io{2};
  TempDir dir;
  LogCapture logs;
  // The share host keeps its key pair in the data directory.
  ::setenv("RVZ_DATA_DIR", dir.path().c_str(), 1);
  struct unset {
    ~unset() { ::unsetenv("RVZ_DATA_DIR"); }
  } unsetAtEnd;
  Runtime rt;
  rt.CfgPath = dir.path() + "/config.json";
  rt.Spool = std::make_shared<FakeSpooler>();
  rt.Log = std::make_shared<rprint::JobLog>(dir.path() + "/jobs.log", 300);
  rt.Name = "Mac";
  rt.Version = "1.0.0";
  rt.Executor = io.executor();
  rt.HeldDir = dir.path() + "/held";
  rt.Queues = std::make_shared<madeQueues>();
  rt.PollInterval = 1h;
  rt.Start();
  struct stopped {
    Runtime& rt;
    ~stopped() { rt.Stop(); }
  } stopAtEnd{rt};
  ConfigOps& ops = *rt.Changes;

  const std::string pin = "sha256:" + std::string(64, 'a');
  NewRemote n;
  n.Addr = "10.0.0.9";
  n.Key = "k";
  n.Identity = pin;
  n.Host.Name = "OFFICE";
  n.Host.Authorized = true;
  n.Host.PDF = true;
  n.Host.Printers = std::vector<rprint::PrinterInfo>{rprint::PrinterInfo{"Laser", "HP", "", "就绪", true, 0, true}};
  n.Printer = n.Host.Printers->front();
  ASSERT_TRUE(ops.AddRemote(n));
  auto cfg = rprint::LoadConfig(rt.CfgPath);
  ASSERT_TRUE(cfg && cfg->RemoteList().size() == 1);
  const rprint::Remote r = cfg->RemoteList()[0];
  auto fwds = rt.Forwarders();
  ASSERT_EQ(fwds.count(r.ID), 1u) << logs.All();
  auto f = fwds.at(r.ID);
  EXPECT_EQ(f->Port(), rprint::kFirstLocalPort);
  EXPECT_TRUE(listening(rprint::kFirstLocalPort));

  auto old = ops.AdoptAddrs(r, n.Host, {"10.0.0.7"});
  ASSERT_TRUE(old && *old);
  EXPECT_EQ(f->Addrs(), std::vector<std::string>{"10.0.0.7"});

  const std::string next = "sha256:" + std::string(64, 'b');
  ASSERT_TRUE(ops.Trust(r.ID, pin, next));
  EXPECT_EQ(f->Identity(), next);
  EXPECT_EQ(rt.Forwarders().at(r.ID), f) << "the forwarder takes a new identity in place";

  ShareChange share;
  share.Enabled = true;
  share.Port = rprint::kDefaultSharePort;
  ASSERT_TRUE(ops.SetShare(share));
  EXPECT_TRUE(listening(rprint::kDefaultSharePort)) << logs.All();
  share.Enabled = false;
  ASSERT_TRUE(ops.SetShare(share));
  EXPECT_FALSE(listening(rprint::kDefaultSharePort));

  ASSERT_TRUE(ops.RemoveRemote(r.ID));
  EXPECT_TRUE(rt.Forwarders().empty());
  EXPECT_FALSE(listening(rprint::kFirstLocalPort));
}

}  // namespace
}  // namespace runtime
