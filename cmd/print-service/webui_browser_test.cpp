// The page in headless Chromium, driven by playwright-core: hostile texts
// render literally, the job table's formats, and the search, add, remove,
// test and trust flows. The service runs in a network namespace of its own
// because the page calls the scan endpoint.
// ctest: labels=browser timeout=300 wrap=scripts/sandbox.sh
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <filesystem>
#include <mutex>

#include "cmd/print-service/testing/child.h"
#include "cmd/print-service/testing/webui_harness.h"
#include "internal/base/testing/scratch.h"
#include "cmd/print-service/webui.h"
#include "internal/rprint/config.h"
#include "internal/rprint/joblog.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Runs the real web service on a temporary configuration and job log, with PageOps in place of the
// network and the print system, and lets a Node script drive the page in the browser. PageOps
// notes scans, queue changes and test pages in a shared Calls list. After the script ends, the
// test checks its exit status, the screenshots, that list and the saved configuration. The files
// must be written before the server starts, and the list is read only after the script has
// finished.
constexpr const char* kHostile = "<img src=x onerror=\"window.__pwned=1\">\"'&amp;";
// Each script payload sets window.__pwned to its own number, so a value found there tells which
// text was run: 1 the printer name, 2 the host name, 3 the status.
constexpr const char* kHostileHost = "<script>window.__pwned=2</script>PC";
constexpr const char* kHostileStatus = "<b onmouseover=\"window.__pwned=3\">就绪</b>";
constexpr const char* kHostileError = "<i>卡纸</i> & \"破损\"";
constexpr const char* kOldIdentity = "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// Must pass tlsid::ValidIdentity, or handleTrust would refuse it and the trust flow could not
// finish.
constexpr const char* kNewIdentity = "sha256:1234567890abcdefeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";

// The service may add entries from other threads than the one the test reads on, hence the mutex.
// get() returns a copy, so no lock is held while the test compares.
struct Calls {
  std::mutex mu;
  std::vector<std::string> list;
  void add(std::string s) {
    std::lock_guard lock(mu);
    list.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return list;
  }
};

rprint::PrinterInfo printer(std::string name, std::string status, bool online) {
  rprint::PrinterInfo p;
  p.Name = std::move(name);
  p.Status = std::move(status);
  p.Online = online;
  p.Driver = "Generic";
  return p;
}

// One printer is online and carries hostile texts, the other is offline with plain ones, so the
// page meets both states in one reply.
rprint::HostInfo office() {
  rprint::HostInfo h;
  h.Name = kHostileHost;
  h.Version = "2.3.0";
  h.Authorized = true;
  h.PDF = true;
  h.Addrs = std::vector<std::string>{"127.0.0.1"};
  h.Printers = std::vector<rprint::PrinterInfo>{printer(kHostile, kHostileStatus, true), printer("Color", "脱机", false)};
  return h;
}

// The share hosts and the print system as the page meets them here.
class PageOps : public webui::ShareHosts,
                public webui::Networks,
                public webui::PrintQueues,
                public rprint::RemoteQueues,
                public webui::Identities {
 public:
  explicit PageOps(std::shared_ptr<Calls> c) : calls(std::move(c)) {}

  std::vector<std::string> ztAddrs() override { return {}; }
  std::vector<std::string> lanAddrs() override { return {"192.168.1.5"}; }
  bool ztInstalled() override { return true; }
  // Viri_Lost's queue was deleted outside the service.
  base::Result<std::vector<std::string>> queues() override {
    // With these names r1 and r3 have their queue, while r2, whose queue is Viri_Lost, gets
    // queueOK false.
    return std::vector<std::string>{"Viri_Hostile", "Viri_Added"};
  }
  // Answers the same for any address, key or identity, so the configuration decides how a ping
  // ends. r1 finds its printer; r3 is online, but its "Laser" is not in the list, so it is
  // reported as not shared; r2 has no address, so this is not called for it and it is offline.
  asio::awaitable<base::Result<remote::InfoReply>> fetchInfo(std::string, int, std::string, std::string,
                                                             std::chrono::milliseconds) override {
    remote::InfoReply r;
    r.Info = office();
    co_return r;
  }
  asio::awaitable<base::Result<rprint::PrinterCaps>> fetchCaps(std::string, int, std::string, std::string,
                                                               std::string, std::chrono::milliseconds) override {
    co_return rprint::PrinterCaps{};
  }
  asio::awaitable<std::vector<remote::FoundHost>> scan(int port, std::string key,
                                                       std::vector<std::string> extra) override {
    std::string e;
    for (auto& a : extra) e += a + ";";
    calls->add("scan " + std::to_string(port) + " key=" + key + " extra=" + e);
    remote::FoundHost a{"127.0.0.1", office()};
    // This host sets neither Authorized nor Printers, which gives the page a second result that
    // differs from the open office host.
    rprint::HostInfo locked;
    locked.Name = "LOCKED-PC";
    locked.Version = "2.3.0";
    remote::FoundHost b{"127.0.0.2", locked};
    co_return std::vector<remote::FoundHost>{a, b};
  }
  // A fixed name, whatever the printer is called, lets the expected call list spell it out.
  std::string NewQueueName(const std::string&, const std::function<bool(const std::string&)>&) override {
    return "Viri_Added";
  }
  base::Result<void> AddQueue(const std::string& q, const std::string& name, const std::string&, int,
                              const std::string&, const std::optional<rprint::PrinterCaps>&) override {
    calls->add("add " + q + " " + name);
    return base::Ok();
  }
  base::Result<void> RemoveQueue(const std::string& q) override {
    calls->add("remove " + q);
    return base::Ok();
  }
  base::Result<void> printTestPage(const std::string& q, const std::string& from) override {
    calls->add("test " + q + " " + from);
    return base::Ok();
  }
  // What the page's pings learn changes nothing here.
  void identity(const rprint::Remote&, bool, const std::string&) override {}
  // Another computer showed kNewIdentity at the pinned remote's address.
  std::optional<std::string> identityShown(const rprint::Remote& r) override {
    // Only r3 has a changed identity, and only until the new one is stored. After the trust action
    // this returns nothing, so the next state no longer reports a change.
    if (r.ID != "r3" || r.Identity == kNewIdentity) return std::nullopt;
    return std::string(kNewIdentity);
  }

 private:
  std::shared_ptr<Calls> calls;
};

// The time and document name are fixed, so the text the page makes of a record can be compared
// exactly.
rprint::JobRecord job(std::string dir, std::string printer, int64_t bytes, int64_t ms, bool ok, std::string err = "") {
  rprint::JobRecord j;
  j.Time = "2025-03-07 09:05:00";
  j.Dir = std::move(dir);
  j.Printer = std::move(printer);
  j.Doc = "报告.pdf";
  j.Bytes = bytes;
  j.Millis = ms;
  j.OK = ok;
  j.Error = std::move(err);
  return j;
}

TEST(PageInBrowser, HostileTextsFormatsAndFlows) {
  std::string root = RVZ_SOURCE_DIR;
  ASSERT_TRUE(fs::exists(root + "/node_modules/playwright-core"))
      << "playwright-core is missing: run scripts/setup.sh (npm install)";
  ASSERT_TRUE(fs::exists("/usr/bin/chromium"));

  base::testing::TempDir scratch;
  const std::string& dir = scratch.path();

  rprint::Config cfg;
  rprint::Remote r;
  r.ID = "r1";
  r.HostName = kHostileHost;
  r.Addrs = std::vector<std::string>{"127.0.0.1"};
  r.Port = 9640;
  r.Printer = kHostile;
  r.LocalName = kHostile;
  r.LocalPort = 19640;
  r.Mode = "pdf";
  r.Queue = "Viri_Hostile";
  // Copied from r, so each field that must be unique (ID, local port and queue) has to be set
  // again here and for `pinned`.
  rprint::Remote lost = r;
  lost.ID = "r2";
  lost.HostName = "BACK-PC";
  lost.Printer = "Old";
  lost.LocalName = "后面的打印机";
  lost.LocalPort = 19641;
  lost.Queue = "Viri_Lost";
  lost.Addrs = std::vector<std::string>{};
  rprint::Remote pinned = r;
  pinned.ID = "r3";
  pinned.HostName = "PINNED-PC";
  pinned.Printer = "Laser";
  pinned.LocalName = "Pinned";
  pinned.LocalPort = 19642;
  pinned.Queue = "Viri_Added";
  pinned.Identity = kOldIdentity;
  cfg.Remotes = std::vector<rprint::Remote>{r, lost, pinned};
  ASSERT_TRUE(rprint::SaveConfig(dir + "/config.json", cfg));
  rprint::JobLog log(dir + "/jobs.log", 300);
  // The values sit near unit borders: 1536 bytes is 1.5 times 1024 and 999 ms is just under a
  // second, while the last record has exactly 2 times 1024 bytes and 1.5 seconds.
  log.Add(job("out", "前台", 1536, 999, true));
  log.Add(job("in", "INCOMING-JOB", 10, 10, true));
  log.Add(job("out", "后面", 2048, 1500, false, kHostileError));

  auto calls = std::make_shared<Calls>();
  webui::Settings s;
  s.cfgPath = dir + "/config.json";
  s.jobsPath = dir + "/jobs.log";
  webui_test::Use(s, std::make_shared<PageOps>(calls));
  webui_test::Server server(std::move(s), "测试 Mac");
  ASSERT_GT(server.port(), 0);

  std::string artifacts = std::string(RVZ_BINARY_DIR) + "/test-artifacts";
  fs::create_directories(artifacts);
  testing_support::Child node({"/usr/bin/node", root + "/cmd/print-service/testing/webui_browser.js",
                               "http://127.0.0.1:" + std::to_string(server.port()) + "/", artifacts, dir});
  // Shorter than the 300 seconds ctest allows, so a hanging script fails here with its output
  // printed before ctest ends the whole test.
  auto status = node.Wait(std::chrono::seconds(240));
  ASSERT_TRUE(status.has_value()) << "the browser script did not finish\n" << node.Stdout() << node.Stderr();
  EXPECT_EQ(*status, 0) << node.Stdout() << node.Stderr();
  // What a person looks at afterwards: the whole page and each card.
  for (const char* shot : {"webui-page.png", "webui-page-card-status.png", "webui-page-card-shareCard.png"}) {
    EXPECT_TRUE(fs::exists(artifacts + "/" + shot)) << shot;
  }

  // What the page made the service do: one scan with the typed fields, one
  // add, the test page, and exactly one remove (the cancelled one sent nothing).
  auto seen = calls->get();
  // Compares order and number as well as content, so a repeated scan or a remove sent after
  // cancelling would fail the test.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "scan 9640 key=k3y extra=127.0.0.1;10.0.0.5;",
                      "add Viri_Added 我的打印机",
                      "test Viri_Hostile 测试 Mac",
                      "remove Viri_Hostile",
                  }));
  // The trusted identity is the remote's now.
  auto after = rprint::LoadConfig(dir + "/config.json");
  ASSERT_TRUE(after);
  // Stays empty if r3 is gone from the file, so a lost record fails the comparison too.
  std::string trusted;
  for (const auto& x : after->RemoteList()) {
    if (x.ID == "r3") trusted = x.Identity;
  }
  EXPECT_EQ(trusted, kNewIdentity);
}

}  // namespace
