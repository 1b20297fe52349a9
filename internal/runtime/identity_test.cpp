// A share host set up again with a new key pair: the remote's jobs wait
// until the user trusts the new identity; from then on the forwarder and
// the search for the share host both use it.
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/testing/scratch.h"
#include "internal/delivery/forward.h"
#include "internal/remote/relocate.h"
#include "internal/delivery/testing/forward_env.h"
#include "internal/remote/testing/share_standin.h"
#include "internal/runtime/config_ops.h"
#include "internal/runtime/runtime.h"
#include "internal/rprint/testing/fake_spooler.h"
#include "internal/tlsid/identity.h"

namespace runtime {
namespace {

using namespace delivery::testing;
using namespace remote::testing;
using namespace rprint::testing;
using namespace std::chrono_literals;

// A key pair of a share host, and the server side of its TLS.
struct hostKeys {
  base::testing::TempDir dir;
  tlsid::HostIdentity id;
  std::shared_ptr<boost::asio::ssl::context> ctx;
  hostKeys() {
    auto made = tlsid::LoadOrCreateHostIdentity(dir.path());
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    if (made) id = *made;
    auto c = tlsid::ServerContext(id);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (c) ctx = *c;
  }
};

std::string officeInfo() {
  rprint::HostInfo h;
  h.Name = "办公室";
  h.Version = "1.0.0";
  h.Authorized = true;
  h.PDF = true;
  // It also has an address on another network of this computer.
  h.Addrs = std::vector<std::string>{"127.0.0.1", "192.168.77.5"};
  h.Printers = std::vector<rprint::PrinterInfo>{rprint::PrinterInfo{"HP", "HP Universal", "USB001", "就绪", true, 0, true}};
  return base::json::Dump(ToJSON(h)) + "\n";
}

// The office computer was set up again: at its address it proves `now`,
// while the remote still holds `before`. Once the user trusts `now` (on the
// page, or by editing the file), the held job prints; the search's next
// contact with the host asks with the new identity too, learns the host's
// other address, and never searches the network for a host that answers.
void trustAndPrint(bool onThePage) {
  hostKeys before, now;
  ShareStandin office(0, "127.0.0.1", now.ctx);
  office.SetGet("/v1/info", 200, officeInfo());

  IoRunner io{2};
  TempDir dir;
  LogCapture logs;
  const std::string cfg = dir.path() + "/config.json";
  rprint::Remote r;
  r.ID = "aaaaaaaaaaaa";
  r.HostName = "办公室";
  r.Addrs = std::vector<std::string>{"127.0.0.1"};
  r.Port = office.Port();
  r.Key = "k";
  r.Printer = "HP";
  r.LocalName = "前台";
  r.LocalPort = DeadPort();
  r.Identity = before.id.Identity;
  rprint::Config c;
  c.Remotes = std::vector<rprint::Remote>{r};
  ASSERT_TRUE(rprint::SaveConfig(cfg, c));

  auto holder = std::make_shared<FakeHolder>();
  holder->replayPort = r.LocalPort;
  std::atomic<int> searches{0};
  auto rel = std::make_shared<remote::Relocator>();
  rel->InfoRefresh = 0ms;  // every contact asks the host who it is
  rel->SearchGap = 0ms;
  rel->Search = [&searches](int, remote::AskFunc) -> boost::asio::awaitable<std::vector<remote::FoundHost>> {
    ++searches;
    co_return std::vector<remote::FoundHost>{};
  };
  Runtime rt;
  rt.CfgPath = cfg;
  rt.Spool = std::make_shared<FakeSpooler>();
  rt.Log = std::make_shared<rprint::JobLog>(dir.path() + "/jobs.log", 300);
  rt.Name = "Mac";
  rt.Version = "1.0.0";
  rt.Executor = io.executor();
  rt.HeldDir = dir.path() + "/held";
  rt.Holder = holder;
  rt.PollInterval = 100ms;
  rt.Relocate = rel;
  rt.Start();
  struct stopped {
    Runtime& rt;
    FakeHolder& h;
    ~stopped() {
      rt.Stop();
      h.JoinReplays();
    }
  } stopAtEnd{rt, *holder};

  // The job waits: the host at the address does not prove the identity.
  SendJob(r.LocalPort, "%PDF-1.4 report");
  ASSERT_TRUE(WaitUntil([&] { return holder->Holds() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return searches == 1; }));
  auto shown = rt.IdentityShown(r.ID);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, now.id.Identity);

  // The user trusts the new identity.
  if (onThePage) {
    ASSERT_TRUE(rt.Changes->Trust(r.ID, before.id.Identity, now.id.Identity));
    EXPECT_EQ(rt.Forwarders().at(r.ID)->Identity(), now.id.Identity);
  } else {
    c.Remotes->at(0).Identity = now.id.Identity;
    ASSERT_TRUE(rprint::SaveConfig(cfg, c));
  }

  // The job prints; the host's contact teaches its other address.
  std::vector<std::string> jobs;
  ASSERT_TRUE(WaitUntil([&] {
    jobs.clear();
    for (const auto& q : office.Requests()) {
      if (q.method == "POST") jobs.push_back(q.data);
    }
    return !jobs.empty();
  }));
  EXPECT_EQ(jobs, std::vector<std::string>{"%PDF-1.4 report"});
  bool learnt = WaitUntil([&] {
    auto now = rprint::LoadConfig(cfg);
    return now && now->RemoteList()[0].AddrList() == std::vector<std::string>{"127.0.0.1", "192.168.77.5"};
  }, 10s);
  EXPECT_TRUE(learnt) << logs.All();
  EXPECT_EQ(searches, 1) << logs.All();
}

TEST(TrustedIdentity, TheForwarderAndTheSearchUseItOnceTrustedOnThePage) { trustAndPrint(true); }

TEST(TrustedIdentity, TheForwarderAndTheSearchUseItOnceChangedInTheFile) { trustAndPrint(false); }

}  // namespace
}  // namespace runtime
