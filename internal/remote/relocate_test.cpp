#include "internal/remote/relocate.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <algorithm>
#include <mutex>
#include <map>

#include "internal/base/testing/scratch.h"
#include "internal/remote/client.h"
#include "internal/remote/testing/print_client.h"

namespace remote {
namespace {

namespace asio = boost::asio;
using namespace remote::testing;
using base::testing::LogCapture;
using base::testing::TempDir;
using base::testing::WaitUntil;

TEST(Relocate, LearnedAddrsPutTheAnsweringOneFirstAndKeepOnlyPrivateIPv4) {
  using L = std::vector<std::string>;
  static const struct {
    const char* answered;
    std::optional<L> reported;
    L want;
  } cases[] = {
      {"10.0.0.5", std::nullopt, {"10.0.0.5"}},
      {"10.0.0.5", L{}, {"10.0.0.5"}},
      {"192.168.1.9", L{"10.147.17.9", "192.168.1.9", "10.147.17.9"}, {"192.168.1.9", "10.147.17.9"}},
      // Public, loopback, link-local, IPv6 and malformed entries are not stored.
      {"172.20.0.2", L{"8.8.8.8", "127.0.0.1", "169.254.3.3", "fe80::1", "172.31.255.1", "172.32.0.1", "10.1.2",
                       "010.1.2.3", "<x>"},
       {"172.20.0.2", "172.31.255.1"}},
      // The answering address comes first even when it is not private.
      {"100.64.1.1", L{"192.168.0.3"}, {"100.64.1.1", "192.168.0.3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LearnedAddrs(c.answered, c.reported), c.want) << c.answered;
  }
  EXPECT_TRUE(SameAddrSet({"a", "b"}, {"b", "a"}));
  EXPECT_FALSE(SameAddrSet({"a"}, {"a", "b"}));
}

rprint::HostInfo hostInfo(std::string name, bool authorized, std::vector<std::string> printers) {
  rprint::HostInfo h;
  h.Name = std::move(name);
  h.Authorized = authorized;
  std::vector<rprint::PrinterInfo> list;
  for (auto& p : printers) list.push_back(rprint::PrinterInfo{p, "", "", "就绪", true, 0, true});
  h.Printers = std::move(list);
  return h;
}

TEST(Relocate, SameComputerNeedsNameKeyAndPrinter) {
  rprint::Remote r;
  r.HostName = "Office-PC";
  r.Printer = "HP LaserJet";
  static const struct {
    const char* name;
    bool authorized;
    const char* printer;
    const char* why;
  } cases[] = {
      {"office-pc", true, "hp laserjet", ""},
      {"Office-PC2", true, "HP LaserJet", "它是「Office-PC2」"},
      {"Office-PC", false, "HP LaserJet", "它不接受本机保存的访问口令"},
      {"OFFICE-PC", true, "Canon", "它没有共享打印机「HP LaserJet」"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NotTheHost(r, hostInfo(c.name, c.authorized, {c.printer})), c.why) << c.name;
  }
}

// New addresses go into the file at `path`, for the remote told of (the
// service's own Adopt is the configuration's operation, tested with it).
AdoptFunc adoptInto(const std::string& path) {
  return [path](const rprint::Remote& r, const rprint::HostInfo&,
                const std::vector<std::string>& addrs) -> Result<std::optional<std::vector<std::string>>> {
    auto cfg = rprint::LoadConfig(path);
    if (!cfg) return std::unexpected(cfg.error());
    std::optional<std::vector<std::string>> old;
    if (cfg->Remotes) {
      for (auto& x : *cfg->Remotes) {
        if (x.ID != r.ID) continue;
        old = x.AddrList();
        x.Addrs = addrs;
      }
    }
    if (auto st = rprint::SaveConfig(path, *cfg); !st) return std::unexpected(st.error());
    return old;
  };
}

// A relocator whose requests are counted, and whose search waits for the
// test's word.
struct counted {
  IoRunner io{2};
  TempDir dir;
  LogCapture logs;
  std::string cfgPath = dir.path() + "/config.json";
  std::shared_ptr<Relocator> rel = std::make_shared<Relocator>();
  std::atomic<int> fetches{0};
  std::atomic<int> searchesRun{0};
  std::atomic<bool> opened{false};
  std::string answersAs = "Office-PC";  // the name the fetched host reports
  std::atomic<bool> fetchFails{false};

  counted() {
    rel->Adopt = adoptInto(cfgPath);
    rel->Executor = io.executor();
    rel->Fetch = [this](std::string, int, std::string, std::string,
                        std::chrono::milliseconds) -> asio::awaitable<Result<InfoReply>> {
      ++fetches;
      if (fetchFails) co_return base::Fail("连接超时");
      co_return InfoReply{hostInfo(answersAs, true, {"HP LaserJet"}), "", false, ""};
    };
    rel->Search = [this](int, AskFunc) -> asio::awaitable<std::vector<FoundHost>> {
      ++searchesRun;
      asio::steady_timer look(co_await asio::this_coro::executor);
      while (!opened) {
        look.expires_after(std::chrono::milliseconds(5));
        co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_return std::vector<FoundHost>{};
    };
  }
  ~counted() {
    open();
    rel->Close();
    // The searches end before what they use goes.
    WaitUntil([&] { return rel->State("Office-PC") != kSearching && rel->State("Front-Desk") != kSearching; });
  }
  void open() { opened = true; }
};

rprint::Remote remoteOn(const std::string& host) {
  rprint::Remote r;
  r.ID = "r-" + host;
  r.HostName = host;
  r.Addrs = std::vector<std::string>{"10.0.0.5"};
  r.Port = 9640;
  r.Printer = "HP LaserJet";
  return r;
}

TEST(Relocate, InformationIsAskedAgainOnlyAfterTheRefreshTime) {
  counted t;
  t.rel->InfoRefresh = std::chrono::milliseconds(300);
  auto r = remoteOn("Office-PC");
  t.rel->Answered(r, "10.0.0.5");
  t.rel->Answered(r, "10.0.0.5");
  ASSERT_TRUE(WaitUntil([&] { return t.fetches == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  t.rel->Answered(r, "10.0.0.5");
  ASSERT_TRUE(WaitUntil([&] { return t.fetches == 2; }));
  // A request that got no answer is made again at the next contact.
  t.fetchFails = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  t.rel->Answered(r, "10.0.0.5");
  ASSERT_TRUE(WaitUntil([&] { return t.fetches == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  t.rel->Answered(r, "10.0.0.5");
  ASSERT_TRUE(WaitUntil([&] { return t.fetches == 4; }));
  // The stored list already holds what the host reports: the file is not written.
  EXPECT_FALSE(std::filesystem::exists(t.cfgPath));
  EXPECT_EQ(t.rel->Searches(), 0);
}

TEST(Relocate, AnotherComputerAtTheAddressMeansTheHostIsLost) {
  counted t;
  t.answersAs = "Front-Desk";
  t.rel->Answered(remoteOn("Office-PC"), "10.0.0.5");
  ASSERT_TRUE(WaitUntil([&] { return t.searchesRun == 1; }));
  EXPECT_EQ(t.rel->State("Office-PC"), kSearching);
}

TEST(Relocate, OneSearchAtATimeAndOncePerGapPerHost) {
  counted t;
  t.rel->SearchGap = std::chrono::milliseconds(500);
  t.rel->Lost(remoteOn("Office-PC"));
  ASSERT_TRUE(WaitUntil([&] { return t.searchesRun == 1; }));
  EXPECT_EQ(t.rel->State("office-pc"), kSearching);
  // Another host, while the first search runs: none.
  t.rel->Lost(remoteOn("Front-Desk"));
  EXPECT_EQ(t.rel->Searches(), 1);
  EXPECT_EQ(t.rel->State("Front-Desk"), "");
  t.open();
  ASSERT_TRUE(WaitUntil([&] { return t.rel->State("Office-PC") == kNotFound; }));
  // The same host within its gap: none; the other host now: one.
  t.rel->Lost(remoteOn("OFFICE-PC"));
  EXPECT_EQ(t.rel->Searches(), 1);
  t.rel->Lost(remoteOn("Front-Desk"));
  EXPECT_EQ(t.rel->Searches(), 2);
  ASSERT_TRUE(WaitUntil([&] { return t.rel->State("Front-Desk") == kNotFound; }));
  EXPECT_EQ(t.logs.Count("没找到共享端「Front-Desk」，它可能关机了"), 1);
  // After the gap the first host is searched for again; its answer clears "not found".
  std::this_thread::sleep_for(std::chrono::milliseconds(550));
  t.rel->Lost(remoteOn("Office-PC"));
  EXPECT_EQ(t.rel->Searches(), 3);
  ASSERT_TRUE(WaitUntil([&] { return t.rel->State("Office-PC") == kNotFound; }));
  t.rel->Answered(remoteOn("Office-PC"), "10.0.0.5");
  EXPECT_TRUE(WaitUntil([&] { return t.rel->State("Office-PC").empty(); }));
}

// Close ends what runs: an information request and a search that would
// wait for long are cut, Close returns once they ended, the cut search
// reports nothing and tells nobody, and nothing starts afterwards.
TEST(Relocate, CloseEndsTheRunningRequestsAndSearch) {
  IoRunner io{2};
  TempDir dir;
  LogCapture logs;
  auto rel = std::make_shared<Relocator>();
  rel->Adopt = adoptInto(dir.path() + "/config.json");
  rel->Executor = io.executor();
  std::atomic<int> running{0}, moved{0};
  auto hang = [&running]() -> asio::awaitable<void> {
    ++running;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    --running;
  };
  rel->Fetch = [hang](std::string, int, std::string, std::string,
                      std::chrono::milliseconds) -> asio::awaitable<Result<InfoReply>> {
    auto waiting = hang();
    co_await std::move(waiting);
    co_return base::Fail("连接超时");
  };
  rel->Search = [hang](int, AskFunc) -> asio::awaitable<std::vector<FoundHost>> {
    auto waiting = hang();
    co_await std::move(waiting);
    co_return std::vector<FoundHost>{};
  };
  rel->Moved = [&moved](const std::string&) { ++moved; };
  rel->Answered(remoteOn("Office-PC"), "10.0.0.5");
  rel->Lost(remoteOn("Front-Desk"));
  ASSERT_TRUE(WaitUntil([&] { return running == 2; }));
  ASSERT_EQ(rel->State("Front-Desk"), kSearching);

  auto t0 = std::chrono::steady_clock::now();
  rel->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kRelocateStopWait);
  EXPECT_EQ(running, 0) << "Close returned before its tasks ended";
  EXPECT_NE(rel->State("Front-Desk"), kSearching);
  EXPECT_EQ(logs.Count("没找到共享端"), 0) << logs.All();

  rel->Lost(remoteOn("Other-PC"));
  rel->Answered(remoteOn("Other-PC"), "10.0.0.7");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(running, 0);
  EXPECT_EQ(rel->Searches(), 1);
  EXPECT_EQ(moved, 0);
}

// The search asks every address without the key; only a computer of the
// host's name is asked with it, and for a pinned host only over TLS with
// the pin (a stand-in for the transport: a host proves a pin only when its
// identity is that pin). The one adopted is the one that proved it.
TEST(Relocate, SearchSendsTheKeyOnlyToTheHostsNameAndAdoptsOnlyAProvenPin) {
  const std::string pinned = "sha256:" + std::string(64, 'a');
  const std::string other = "sha256:" + std::string(64, 'b');
  struct host {
    const char* name;
    std::string identity;  // "" : plain only
  };
  const std::map<std::string, host> hosts = {
      {"10.9.0.1", {"Front-Desk", ""}},        // another computer
      {"10.9.0.2", {"Office-PC", other}},      // the host's name, another identity
      {"10.9.0.3", {"Office-PC", ""}},         // the host's name, plain only
      {"10.9.0.4", {"OFFICE-PC", pinned}},     // the host itself, moved
  };
  for (bool pin : {true, false}) {
    SCOPED_TRACE(pin ? "pinned" : "not pinned");
    IoRunner io{2};
    TempDir dir;
    LogCapture logs;
    const std::string cfgPath = dir.path() + "/config.json";
    auto rel = std::make_shared<Relocator>();
    rel->Adopt = adoptInto(cfgPath);
    rel->Executor = io.executor();
    rprint::Remote r = remoteOn("Office-PC");
    r.Key = "s3cret";
    if (pin) r.Identity = pinned;
    rprint::Config cfg;
    cfg.Remotes = std::vector<rprint::Remote>{r};
    ASSERT_TRUE(rprint::SaveConfig(cfgPath, cfg));

    std::mutex mu;
    std::vector<std::string> asked;  // "addr key pin"
    rel->Fetch = [&](std::string addr, int, std::string key, std::string p,
                     std::chrono::milliseconds) -> asio::awaitable<Result<InfoReply>> {
      {
        std::lock_guard lk(mu);
        asked.push_back(addr + " " + key + " " + p);
      }
      const host& h = hosts.at(addr);
      if (!p.empty() && p != h.identity) co_return std::unexpected(IdentityError(addr + ":9640", p, h.identity));
      co_return InfoReply{hostInfo(h.name, key == "s3cret", {"HP LaserJet"}), h.identity, false, p.empty() ? "" : h.identity};
    };
    rel->Search = [&](int port, AskFunc ask) -> asio::awaitable<std::vector<FoundHost>> {
      for (const auto& [addr, h] : hosts) (void)co_await ask(addr, port, std::chrono::seconds(1));
      co_return std::vector<FoundHost>{};
    };
    std::atomic<int> moved{0};
    rel->Moved = [&moved](const std::string&) { ++moved; };
    rel->Lost(r);
    ASSERT_TRUE(WaitUntil([&] { return rel->State("Office-PC") != kSearching; }));
    rel->Close();

    std::vector<std::string> got;
    {
      std::lock_guard lk(mu);
      got = asked;
    }
    std::sort(got.begin(), got.end());
    const std::string p = pin ? pinned : "";
    std::vector<std::string> want = {
        "10.9.0.1  ",  // asked who it is, nothing more
        "10.9.0.2  ", "10.9.0.2 s3cret " + p, "10.9.0.3  ", "10.9.0.3 s3cret " + p,
        "10.9.0.4  ", "10.9.0.4 s3cret " + p,
    };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    auto after = rprint::LoadConfig(cfgPath);
    ASSERT_TRUE(after);
    if (pin) {
      // Only the computer that proved the pin is the host.
      EXPECT_EQ(after->RemoteList()[0].AddrList(), std::vector<std::string>{"10.9.0.4"});
      EXPECT_EQ(moved, 1);
      EXPECT_EQ(logs.Count("10.9.0.2 上的同名电脑不是它"), 1) << logs.All();
      EXPECT_EQ(logs.Count("10.9.0.3 上的同名电脑不是它，不用这个地址: 它没有证明自己的身份"), 1) << logs.All();
    } else {
      // Without a pin every computer of the name that takes the key counts:
      // the fastest wins (the stand-ins answer at once, so any of them).
      EXPECT_EQ(after->RemoteList()[0].AddrList().size(), 1u);
      EXPECT_NE(after->RemoteList()[0].AddrList()[0], "10.9.0.1");
    }
  }
}

}  // namespace
}  // namespace remote
