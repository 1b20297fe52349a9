#include "internal/remote/relocate.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>

#include "internal/remote/testing/forward_env.h"

namespace rprint {
namespace {

namespace asio = boost::asio;
using namespace rprint::testing;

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

HostInfo hostInfo(std::string name, bool authorized, std::vector<std::string> printers) {
  HostInfo h;
  h.Name = std::move(name);
  h.Authorized = authorized;
  std::vector<PrinterInfo> list;
  for (auto& p : printers) list.push_back(PrinterInfo{p, "", "", "就绪", true, 0, true});
  h.Printers = std::move(list);
  return h;
}

TEST(Relocate, SameComputerNeedsNameKeyAndPrinter) {
  Remote r;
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

// A relocator whose requests are counted, and whose search waits for the
// test's word.
struct counted {
  IoRunner io{2};
  TempDir dir;
  LogCapture logs;
  std::shared_ptr<Relocator> rel = std::make_shared<Relocator>();
  std::atomic<int> fetches{0};
  std::atomic<int> searchesRun{0};
  std::atomic<bool> opened{false};
  std::string answersAs = "Office-PC";  // the name the fetched host reports
  std::atomic<bool> fetchFails{false};

  counted() {
    rel->CfgPath = dir.path() + "/config.json";
    rel->Executor = io.executor();
    rel->Fetch = [this](std::string, int, std::string, std::chrono::milliseconds) -> asio::awaitable<Result<HostInfo>> {
      ++fetches;
      if (fetchFails) co_return base::Fail("连接超时");
      co_return hostInfo(answersAs, true, {"HP LaserJet"});
    };
    rel->Search = [this](int, std::string, FetchInfoFunc) -> asio::awaitable<std::vector<FoundHost>> {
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

Remote remoteOn(const std::string& host) {
  Remote r;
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
  EXPECT_FALSE(std::filesystem::exists(t.rel->CfgPath));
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

}  // namespace
}  // namespace rprint
