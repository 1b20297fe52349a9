// A share host that changes its address, inside two network namespaces made
// for the test: "client" is this computer with one LAN link (a /24), "hosts"
// holds the share host stand-ins at the link's other end. The supervisor,
// its forwarders and the search run in the client namespace; nothing leaves
// the two namespaces.
// ctest: labels=netns timeout=300
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "internal/base/json.h"
#include "internal/delivery/forward.h"
#include "internal/remote/relocate.h"
#include "internal/runtime/runtime.h"
#include "internal/rprint/testing/fake_spooler.h"
#include "internal/delivery/testing/forward_env.h"
#include "internal/remote/testing/share_standin.h"
#include "internal/winsys/testing/netns.h"

namespace runtime {
namespace {

using namespace delivery::testing;
using namespace remote::testing;
using namespace rprint::testing;

constexpr int kSharePort = 9640;  // the namespaces' own port space
// Each stored remote listens on its own local port, so a scene with two printers of one host needs
// two of them.
constexpr int kLocalA = 19640;
constexpr int kLocalB = 19641;
// The tests decide whether a host accepts this key through the Authorized flag in its info reply;
// the key itself stays the same throughout.
constexpr const char* kKey = "s3cret";

std::string infoText(const std::string& name, bool authorized, std::vector<std::string> printers,
                     std::vector<std::string> addrs) {
  rprint::HostInfo h;
  h.Name = name;
  h.Version = "1.0.0";
  h.NeedKey = true;
  h.Authorized = authorized;
  h.Addrs = std::move(addrs);
  std::vector<rprint::PrinterInfo> list;
  for (auto& p : printers) list.push_back(rprint::PrinterInfo{p, "HP Universal", "USB001", "就绪", true, 0, true});
  // A host that refuses the key doesn't tell its printers, so the list is dropped even when the
  // caller passed one.
  if (authorized) h.Printers = std::move(list);
  h.PDF = true;
  return base::json::Dump(ToJSON(h)) + "\n";
}

rprint::Remote remote(const std::string& id, const std::string& printer, int localPort) {
  rprint::Remote r;
  r.ID = id;
  r.HostName = "办公室";
  r.Addrs = std::vector<std::string>{"10.77.0.20"};
  r.Port = kSharePort;
  r.Key = kKey;
  r.Printer = printer;
  r.Driver = "HP Universal";
  r.LocalName = printer + " 办公室";
  r.LocalPort = localPort;
  r.AddedAt = "2026-12-01 09:00";
  return r;
}

// Gives one comparable text: {"a", "b"} becomes "[a b]" and an empty list "[]", so an empty result
// stays visible in the expected output.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return "[" + out + "]";
}

// Runs in the client namespace, in a child of the test.
struct scene {
  std::string hostsNs, clientNs;
  // Members are destroyed in reverse order: rt goes before holder, dir and io, which it uses. dir
  // must also stay above cfg, whose initializer reads its path.
  IoRunner io{2};
  TempDir dir;
  LogCapture logs;
  std::string cfg = dir.path() + "/config.json";
  std::shared_ptr<FakeHolder> holder = std::make_shared<FakeHolder>();
  std::unique_ptr<Runtime> rt;

  scene(std::string h, std::string c) : hostsNs(std::move(h)), clientNs(std::move(c)) {}
  // rt is still null when a test returns before start(), for example after a failed ip command.
  // The explicit stop comes before the replays are joined, while the executor and the directory
  // still exist.
  ~scene() {
    if (rt) rt->Stop();
    holder->JoinReplays();
  }

  // "ip" in the hosts namespace; "" or what failed.
  std::string hostIp(std::vector<std::string> args) {
    // "-n" makes the tool itself work in the hosts namespace, so the calling thread stays in the
    // client one.
    std::vector<std::string> argv = {nstest::IpTool(), "-n", hostsNs};
    argv.insert(argv.end(), args.begin(), args.end());
    auto o = nstest::Run(argv);
    return o.status == 0 ? "" : o.text;
  }
  // A stand-in listening in the hosts namespace.
  std::unique_ptr<ShareStandin> standin(const std::string& addr, const std::string& info) {
    // A socket belongs to the namespace its thread is in when it is created. The thread therefore
    // enters the hosts namespace just to open the listener, then returns, or the runtime's later
    // sockets would start from the wrong side. A specific addr must already be on the link, as
    // binding to it fails otherwise.
    std::string why;
    if (!nstest::EnterNetns(hostsNs, &why)) throw std::runtime_error(why);
    auto s = std::make_unique<ShareStandin>(kSharePort, addr);
    if (!nstest::EnterNetns(clientNs, &why)) throw std::runtime_error(why);
    s->SetGet("/v1/info", 200, info);
    return s;
  }
  // The file is saved first because Runtime::Start reads it at once and starts the forwarders from
  // it. Relocate is left unset, so Start creates a real Relocator with its default settings and
  // the tests exercise the true search.
  void start(std::vector<rprint::Remote> remotes) {
    rprint::Config c;
    c.Remotes = std::move(remotes);
    if (!rprint::SaveConfig(cfg, c)) throw std::runtime_error("save");
    rt = std::make_unique<Runtime>();
    rt->CfgPath = cfg;
    rt->Spool = std::make_shared<FakeSpooler>();
    rt->Log = std::make_shared<rprint::JobLog>(dir.path() + "/jobs.log", 300);
    rt->Name = "Mac";
    rt->Version = "1.0.0";
    rt->Executor = io.executor();
    rt->HeldDir = dir.path() + "/held";
    rt->Holder = holder;
    rt->PollInterval = std::chrono::milliseconds(100);
    rt->Start();
  }
  // Reads the file rather than the runtime's memory, so it shows what was really saved. The
  // placeholder has one entry, so a wait for two addresses can't be satisfied by an unreadable
  // file.
  std::vector<std::string> stored(size_t i = 0) {
    auto c = rprint::LoadConfig(cfg);
    if (!c || c->RemoteList().size() <= i) return {"<unreadable>"};
    return c->RemoteList()[i].AddrList();
  }
  // Print jobs that reached a stand-in.
  static std::vector<std::string> printed(ShareStandin& s) {
    // Info requests are GETs and are left out. A job cut off midway still counts as an entry, but
    // its marker makes the comparison fail.
    std::vector<std::string> out;
    for (const auto& r : s.Requests()) {
      if (r.method == "POST") out.push_back(r.complete ? r.data : "<incomplete>");
    }
    return out;
  }
};

// Builds the two namespaces and their link; the client is 10.77.0.1/24.
struct world {
  std::unique_ptr<nstest::Netns> client, hosts;
  std::string why;

  // On failure why holds the reason, which NETNS_WORLD prints when it skips the test.
  bool make() {
    client = nstest::Netns::Make("relc", &why);
    if (!client) return false;
    hosts = nstest::Netns::Make("relh", &why);
    if (!hosts) return false;
    // Creates both ends of the link in one step, with "hl" placed straight into the hosts
    // namespace. That end gets no address here: each test adds and removes them to place or move
    // the host.
    why = client->IpAll({
        {"link", "add", "eth0", "type", "veth", "peer", "name", "hl", "netns", hosts->name()},
        {"addr", "add", "10.77.0.1/24", "dev", "eth0"},
        {"link", "set", "eth0", "up"},
    });
    // Runs only if the client side succeeded, so the first error isn't overwritten.
    if (why.empty()) why = hosts->IpAll({{"link", "set", "hl", "up"}});
    return why.empty();
  }
  // The scene runs in a child process, where a failed EXPECT would not reach the parent's test
  // result. So fn returns what it saw as text, and the parent compares it.
  nstest::ChildResult run(const std::function<std::string(scene&)>& fn) {
    std::string h = hosts->name(), c = client->name();
    return nstest::InNetns(
        c, [&] {
          // Built inside the child, so the runtime's threads and sockets belong to the client
          // namespace; it is torn down before the child ends.
          scene s(h, c);
          return fn(s);
        },
        std::chrono::seconds(120));
  }
};

// Declares w in the caller's scope, and GTEST_SKIP returns from the enclosing function, so this
// belongs directly in a test body.
#define NETNS_WORLD(w)                                                            \
  world w;                                                                        \
  if (!w.make()) GTEST_SKIP() << "can't build the test's networks: " << w.why;

TEST(RelocateNetns, HostThatMovedIsFoundAndTheHeldJobPrintsOnce) {
  NETNS_WORLD(w);
  auto r = w.run([](scene& s) {
    std::ostringstream out;
    if (auto e = s.hostIp({"addr", "add", "10.77.0.20/24", "dev", "hl"}); !e.empty()) return "ip: " + e;
    // One stand-in on every address of the hosts side: moving the address
    // moves the host.
    auto host = s.standin("0.0.0.0", infoText("办公室", true, {"HP LaserJet"}, {"10.77.0.20"}));
    s.start({remote("a1", "HP LaserJet", kLocalA)});
    s.holder->replayPort = kLocalA;
    // Kept to compare pointers later: a change of address alone must update the running forwarder,
    // not replace it.
    auto before = s.rt->Forwarders()["a1"];

    SendJob(kLocalA, "job one");
    // A timeout needs no check of its own here, since the text printed next would then differ from
    // the expected one.
    WaitUntil([&] { return scene::printed(*host).size() == 1; });
    out << "before the move: " << join(scene::printed(*host)) << " stored " << join(s.stored()) << "\n";

    s.hostIp({"addr", "del", "10.77.0.20/24", "dev", "hl"});
    s.hostIp({"addr", "add", "10.77.0.30/24", "dev", "hl"});
    // The reply must name the new address too, because addresses reported by the host also end up
    // in the stored list.
    host->SetGet("/v1/info", 200, infoText("办公室", true, {"HP LaserJet"}, {"10.77.0.30"}));

    SendJob(kLocalA, "job two");
    bool done = WaitUntil([&] { return scene::printed(*host).size() >= 2; }, std::chrono::seconds(60));
    // A second copy would come right after the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    out << "after the move: " << (done ? "" : "(timed out) ") << join(scene::printed(*host)) << " stored "
        << join(s.stored()) << "\n";
    out << "holds " << s.holder->Holds() << " releases " << s.holder->Releases() << " searches "
        << s.rt->Relocate->Searches() << " state '" << s.rt->Relocate->State("办公室") << "'\n";
    auto after = s.rt->Forwarders()["a1"];
    out << "same forwarder " << (after == before) << " dials " << join(after->Addrs()) << "\n";
    // The first 20 characters of a log line precede the message, so they are cut to keep the
    // expected text independent of them.
    for (const auto& l : s.logs.With("换了地址")) out << l.substr(20);
    return out.str();
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out,
            "before the move: [job one] stored [10.77.0.20]\n"
            "after the move: [job one job two] stored [10.77.0.30]\n"
            "holds 1 releases 1 searches 1 state ''\n"
            "same forwarder 1 dials [10.77.0.30]\n"
            "共享端「办公室」换了地址: 10.77.0.20 → 10.77.0.30\n");
}

TEST(RelocateNetns, ExtraAddressReportedByTheHostIsLearnt) {
  NETNS_WORLD(w);
  auto r = w.run([](scene& s) {
    std::ostringstream out;
    if (auto e = s.hostIp({"addr", "add", "10.77.0.20/24", "dev", "hl"}); !e.empty()) return "ip: " + e;
    // Its ZeroTier address first, then this LAN's; public and IPv6 ones are not kept.
    auto host = s.standin("0.0.0.0", infoText("办公室", true, {"HP LaserJet"},
                                              {"10.147.17.9", "10.77.0.20", "fe80::1", "203.0.113.7"}));
    s.start({remote("a1", "HP LaserJet", kLocalA)});
    SendJob(kLocalA, "job one");
    // The file and the forwarder are awaited separately, as the saved list can be visible before
    // the forwarder dials it.
    WaitUntil([&] { return s.stored().size() == 2; });
    WaitUntil([&] { return s.rt->Forwarders()["a1"]->Addrs().size() == 2; });
    out << "printed " << join(scene::printed(*host)) << " stored " << join(s.stored()) << " dials "
        << join(s.rt->Forwarders()["a1"]->Addrs()) << " searches " << s.rt->Relocate->Searches() << "\n";
    return out.str();
  });
  ASSERT_TRUE(r.ok) << r.error;
  // The address already stored stays first although the host lists the other one first. No search
  // was needed, since the host answered where it was expected.
  EXPECT_EQ(r.out, "printed [job one] stored [10.77.0.20 10.147.17.9] dials [10.77.0.20 10.147.17.9] searches 0\n");
}

TEST(RelocateNetns, StrangerWithTheSameNameIsNotAdopted) {
  // Each case breaks one condition for adoption, and why is the reason the log must give. In the
  // first case the stranger is given the right printer name, but infoText drops the list because
  // the key is refused.
  static constexpr struct {
    const char* what;
    bool authorized;
    const char* printer;
    const char* why;
  } cases[] = {
      {"another key", false, "HP LaserJet", "它不接受本机保存的访问口令"},
      {"not sharing the printer", true, "Canon", "它没有共享打印机「HP LaserJet」"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets fresh namespaces, so no address or listener carries over. A skip here ends
    // the whole test, not just the case.
    NETNS_WORLD(w);
    auto r = w.run([&c](scene& s) {
      std::ostringstream out;
      if (auto e = s.hostIp({"addr", "add", "10.77.0.20/24", "dev", "hl"}); !e.empty()) return "ip: " + e;
      auto host = s.standin("10.77.0.20", infoText("办公室", true, {"HP LaserJet"}, {"10.77.0.20"}));
      s.start({remote("a1", "HP LaserJet", kLocalA)});
      s.holder->replayPort = kLocalA;
      // The share host is gone; another computer of the same name took an address.
      s.hostIp({"addr", "del", "10.77.0.20/24", "dev", "hl"});
      s.hostIp({"addr", "add", "10.77.0.30/24", "dev", "hl"});
      auto stranger = s.standin("10.77.0.30", infoText("办公室", c.authorized, {c.printer}, {"10.77.0.30"}));
      SendJob(kLocalA, "job one");
      // Waiting for the final state means the stranger has been examined and refused before the
      // counts are read.
      bool ended = WaitUntil([&] { return s.rt->Relocate->State("办公室") == remote::kNotFound; }, std::chrono::seconds(60));
      out << (ended ? "" : "(timed out) ") << "stored " << join(s.stored()) << " holds " << s.holder->Holds()
          << " releases " << s.holder->Releases() << " printed " << join(scene::printed(*stranger))
          << join(scene::printed(*host)) << "\n";
      for (const auto& l : s.logs.With("同名电脑")) out << l.substr(20);
      out << s.logs.Count("没找到共享端「办公室」") << "\n";
      return out.str();
    });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, std::string("stored [10.77.0.20] holds 1 releases 0 printed [][]\n") +
                         "共享端「办公室」: 10.77.0.30 上的同名电脑不是它，不用这个地址: " + c.why + "\n1\n");
  }
}

TEST(RelocateNetns, OneSearchPerHostAndNoneAgainWithinTheGap) {
  NETNS_WORLD(w);
  auto r = w.run([](scene& s) {
    std::ostringstream out;
    if (auto e = s.hostIp({"addr", "add", "10.77.0.30/24", "dev", "hl"}); !e.empty()) return "ip: " + e;
    // Both printers of the host are stored at its old address.
    auto host = s.standin("0.0.0.0", infoText("办公室", true, {"HP LaserJet", "Canon"}, {"10.77.0.30"}));
    s.start({remote("a1", "HP LaserJet", kLocalA), remote("b2", "Canon", kLocalB)});
    // Sent from a second thread so both remotes miss the host at about the same time and each
    // reports it lost; the two reports must share one search.
    std::thread other([] { SendJob(kLocalB, "job b"); });
    SendJob(kLocalA, "job a");
    other.join();
    // Both held jobs are released once the host is found.
    WaitUntil([&] { return s.holder->Releases() == 2; }, std::chrono::seconds(60));
    out << "searches " << s.rt->Relocate->Searches() << " holds " << s.holder->Holds() << " releases "
        << s.holder->Releases() << " stored " << join(s.stored(0)) << " " << join(s.stored(1)) << "\n";

    // It moves again within the gap: no search, the job waits.
    s.hostIp({"addr", "del", "10.77.0.30/24", "dev", "hl"});
    s.hostIp({"addr", "add", "10.77.0.40/24", "dev", "hl"});
    SendJob(kLocalA, "job a2");
    WaitUntil([&] { return s.holder->Holds() == 3; });
    out << "again: searches " << s.rt->Relocate->Searches() << " holds " << s.holder->Holds() << " releases "
        << s.holder->Releases() << " stored " << join(s.stored(0)) << "\n";
    return out.str();
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out,
            "searches 1 holds 2 releases 2 stored [10.77.0.30] [10.77.0.30]\n"
            "again: searches 1 holds 3 releases 2 stored [10.77.0.30]\n");
}

}  // namespace
}  // namespace runtime
