// The web UI over real HTTP on a loopback port: guards, routes, the common
// reply rules, and the JSON API with the other modules' operations stood in.
#include "cmd/print-service/webui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/print-service/testing/webui_harness.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/testing/scratch.h"
#include "internal/delivery/follow.h"
#include "internal/macprint/cups.h"
#include "internal/rprint/config.h"
#include "internal/rprint/joblog.h"
#include "internal/remote/client.h"
#include "internal/tlsid/identity.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using webui_test::Action;
using webui_test::Reply;
using webui_test::Send;

// A data directory of the test's own.
struct DataDir : base::testing::TempDir {
  std::string file(const std::string& name) const { return path() + "/" + name; }
};

// What the stand-in operations saw and what they answer.
struct World {
  // note() takes this mutex itself, and a std::mutex can't be locked twice by one thread. An
  // operation therefore calls note() first and locks afterwards for the other fields.
  std::mutex mu;
  // One line for each noted call, in the order they came. Tests compare the whole list, so an
  // extra, missing or reordered call fails them.
  std::vector<std::string> calls;
  std::map<std::string, rprint::HostInfo> hosts;        // addr -> answer
  std::map<std::string, std::string> identities;        // addr -> the identity its certificate proves
  // An address listed here fails with a timeout after its delay, even if `hosts` has an answer for
  // it.
  std::map<std::string, std::chrono::milliseconds> slow;  // addr -> delay before failing
  std::set<std::string> throwing;                          // addrs whose lookup throws
  // While unset, fetchCaps fails as a share host does that answers 404.
  std::optional<rprint::PrinterCaps> caps;
  std::set<std::string> queues;  // queues the print system has
  bool queuesFail = false;       // the print system can't list its queues
  std::string addQueueError, removeQueueError, testPageError;
  // Goes along with the error text in RemoveQueue. The remove handler behaves differently for
  // macprint::kCupsNoAnswer than for the 0 kept here.
  int removeQueueCode = 0;  // the code of removeQueueError
  std::string lastPPD;
  std::map<std::string, std::string> searchOf;  // remote id -> search state
  std::vector<std::string> contacts;            // what pings told the service
  // remote id -> the identity a host at its address showed instead of its
  // own ("" for plain only), as the service last saw it
  std::map<std::string, std::string> shown;
  // What became of the jobs on their share hosts, by history key.
  std::map<std::string, rprint::JobStatus> remoteJobs;

  void note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so the caller can compare it while the server goes on
  // working.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// The print system, the share hosts and the service as the world of these
// tests.
class FakeOps : public webui::ShareHosts,
                public webui::Networks,
                public webui::PrintQueues,
                public rprint::RemoteQueues,
                public webui::Following,
                public webui::Identities,
                public webui::RemoteJobs {
 public:
  explicit FakeOps(std::shared_ptr<World> world) : w(std::move(world)) {}

  // The call is noted before its outcome is chosen, so failed attempts appear in the log too. The
  // outcomes are tried in this order: a slow address, a throwing one, an unknown one, and then a
  // host whose identity is checked against the pin.
  asio::awaitable<base::Result<remote::InfoReply>> fetchInfo(std::string addr, int port, std::string key,
                                                             std::string pin,
                                                             std::chrono::milliseconds limit) override {
    // The pin that accepts any identity is logged as it is, which gives "pin=*". Other pins are
    // logged in their short form, such as "pin=aaaa:aaaa:aaaa:aaaa". Without a pin the log line
    // has no such part.
    std::string pinText = pin == remote::kAnyIdentity ? pin : tlsid::ShortIdentity(pin);
    w->note("info " + addr + ":" + std::to_string(port) + " key=" + key + (pin.empty() ? "" : " pin=" + pinText) +
            " limit=" + std::to_string(limit.count()));
    if (auto it = w->slow.find(addr); it != w->slow.end()) {
      // Waits with a timer on the coroutine's own executor instead of sleeping, so the thread that
      // runs it stays free for other work.
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer t(ex, it->second);
      co_await t.async_wait(asio::use_awaitable);
      co_return base::Fail("连接超时");
    }
    // An exception, unlike a failed Result, is not something the handlers get as a return value;
    // this path tests what the server makes of it.
    if (w->throwing.count(addr)) throw std::runtime_error("boom");
    auto it = w->hosts.find(addr);
    if (it == w->hosts.end()) co_return base::Fail("dial tcp " + addr + ": connection refused");
    // A host with an identity says so in every reply, and proves it over TLS.
    remote::InfoReply rep;
    rep.Info = it->second;
    auto id = w->identities.find(addr);
    if (id != w->identities.end()) rep.Identity = id->second;
    // With a pin the host has to prove itself. No identity at all fails, even for kAnyIdentity; a
    // different one fails and is named in the error; kAnyIdentity accepts whichever identity is
    // there.
    if (!pin.empty()) {
      std::string where = addr + ":" + std::to_string(port);
      if (rep.Identity.empty()) co_return base::Fail(remote::IdentityError(where, pin, ""));
      if (pin != remote::kAnyIdentity && pin != rep.Identity) {
        co_return base::Fail(remote::IdentityError(where, pin, rep.Identity));
      }
      // Identity is what the host says about itself, Shown is what it proved. Shown stays empty
      // when the request had no pin.
      rep.Shown = rep.Identity;
    }
    co_return rep;
  }
  // The port and the key have no names here and are not logged, so the tests can check the
  // address, the printer, the pin and the time limit of this call, but not those two.
  asio::awaitable<base::Result<rprint::PrinterCaps>> fetchCaps(std::string addr, int, std::string, std::string pin,
                                                               std::string printer,
                                                               std::chrono::milliseconds limit) override {
    w->note("caps " + addr + " " + printer + (pin.empty() ? "" : " pin=" + tlsid::ShortIdentity(pin)) +
            " limit=" + std::to_string(limit.count()));
    if (!w->caps) co_return base::Fail("共享端返回 HTTP 404");
    co_return *w->caps;
  }
  std::map<std::string, rprint::JobStatus> remoteJobs() override {
    std::lock_guard lock(w->mu);
    return w->remoteJobs;
  }
  // The same address twice: the expected state reply also has it twice, so the list has to be
  // passed on as it is.
  std::vector<std::string> ztAddrs() override { return {"10.147.17.5", "10.147.17.5"}; }
  std::vector<std::string> lanAddrs() override { return {}; }
  bool ztInstalled() override { return true; }
  // Not part of an interface, but the helper with which NewQueueName asks the print system. It is
  // logged as "lpstat", apart from the "queues" line of the full listing.
  bool queueExists(const std::string& q) {
    w->note("lpstat " + q);
    std::lock_guard lock(w->mu);
    return w->queues.count(q) > 0;
  }
  base::Result<std::vector<std::string>> queues() override {
    w->note("queues");
    std::lock_guard lock(w->mu);
    if (w->queuesFail) return base::Fail("lpstat: scheduler is not running");
    return std::vector<std::string>(w->queues.begin(), w->queues.end());
  }
  // Tries the plain name, then the suffixes _2, _3 and so on. `taken` is asked first, and a name
  // it claims is not looked up in the print system, so no "lpstat" line appears for that one.
  std::string NewQueueName(const std::string& printer,
                           const std::function<bool(const std::string&)>& taken) override {
    std::string base = "Viri_" + printer;
    std::string c = base;
    for (int n = 2; taken(c) || queueExists(c); ++n) c = base + "_" + std::to_string(n);
    return c;
  }
  // The PPD text and the call are recorded before the error is returned. A failed add can
  // therefore be seen in the log although no queue was inserted.
  base::Result<void> AddQueue(const std::string& q, const std::string& name, const std::string& hostName, int port,
                              const std::string& printer, const std::optional<rprint::PrinterCaps>& caps) override {
    std::string ppd = "PPD " + printer + (caps ? " caps" : " common");
    w->lastPPD = ppd;
    w->note("add " + q + " | " + name + " | " + macprint::QueueLocation(hostName) + " | " + std::to_string(port) +
            " | " + ppd);
    if (!w->addQueueError.empty()) return base::Fail(w->addQueueError);
    std::lock_guard lock(w->mu);
    w->queues.insert(q);
    return base::Ok();
  }
  // On an error the queue stays in the set, as it would in a print system that refused or did not
  // answer.
  base::Result<void> RemoveQueue(const std::string& q) override {
    w->note("remove " + q);
    if (!w->removeQueueError.empty()) return base::Fail(w->removeQueueError, w->removeQueueCode);
    std::lock_guard lock(w->mu);
    w->queues.erase(q);
    return base::Ok();
  }
  base::Result<void> printTestPage(const std::string& q, const std::string& sender) override {
    w->note("test " + q + " from " + sender);
    if (!w->testPageError.empty()) return base::Fail(w->testPageError);
    return base::Ok();
  }
  asio::awaitable<std::vector<remote::FoundHost>> scan(int, std::string, std::vector<std::string>) override {
    // ADD_FAILURE marks the test as failed but does not leave the function, so the coroutine still
    // has to return a list.
    ADD_FAILURE() << "scan must not be called from these tests";
    co_return std::vector<remote::FoundHost>{};
  }
  void answered(const rprint::Remote& r, const std::string& addr, const rprint::HostInfo& info) override {
    std::lock_guard lock(w->mu);
    w->contacts.push_back("answered " + r.ID + " " + addr + " " + info.Name);
  }
  void lost(const rprint::Remote& r) override {
    std::lock_guard lock(w->mu);
    w->contacts.push_back("lost " + r.ID);
  }
  std::string search(const rprint::Remote& r) override {
    std::lock_guard lock(w->mu);
    // An id without an entry yields "", which is what the state reply then shows as "search":"".
    return w->searchOf[r.ID];
  }
  void identity(const rprint::Remote& r, bool proved, const std::string& shown) override {
    std::lock_guard lock(w->mu);
    w->contacts.push_back("identity " + r.ID + (proved ? " proved" : " shown=" + tlsid::ShortIdentity(shown)));
    // A proved identity clears what was shown before. Otherwise the shown text is kept, and it may
    // be "" for a host that answered without any identity.
    if (proved) {
      w->shown.erase(r.ID);
    } else {
      w->shown[r.ID] = shown;
    }
  }
  // No value and "" mean different things: nothing unexpected was seen, or a host was seen that
  // showed no identity. The state and trust tests depend on the difference.
  std::optional<std::string> identityShown(const rprint::Remote& r) override {
    std::lock_guard lock(w->mu);
    auto it = w->shown.find(r.ID);
    if (it == w->shown.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Shared with the fixture, so a test can change the answers while the server is running.
  std::shared_ptr<World> w;
};

rprint::PrinterInfo printer(std::string name, std::string status = "就绪", bool online = true,
                            std::string driver = "HP Universal") {
  rprint::PrinterInfo p;
  p.Name = std::move(name);
  p.Status = std::move(status);
  p.Online = online;
  p.Driver = std::move(driver);
  return p;
}

// `authorized` and `pdf` are what the add handler checks before it looks at the printers; a test
// turns them off to reach those refusals.
rprint::HostInfo host(std::string name, std::vector<rprint::PrinterInfo> printers,
                      std::vector<std::string> addrs = {}, bool authorized = true, bool pdf = true) {
  rprint::HostInfo h;
  h.Name = std::move(name);
  h.Version = "2.3.0";
  h.Authorized = authorized;
  h.PDF = pdf;
  h.Addrs = std::move(addrs);
  h.Printers = std::move(printers);
  return h;
}

// The queue name follows the local name, so "Back" gets "Viri_Back". Tests that need an older
// record or a clash of names change Queue afterwards.
rprint::Remote remote(std::string id, std::string local, int port, std::vector<std::string> addrs = {"10.0.0.9"},
                      std::string printerName = "Laser", std::string hostName = "OFFICE-PC") {
  rprint::Remote r;
  r.ID = std::move(id);
  r.HostName = std::move(hostName);
  r.Addrs = std::move(addrs);
  r.Port = 9640;
  r.Printer = std::move(printerName);
  r.Driver = "HP";
  r.LocalName = std::move(local);
  r.LocalPort = port;
  r.AddedAt = "2025-03-07 09:05";
  r.Mode = "pdf";
  r.Queue = "Viri_" + r.LocalName;
  return r;
}

// Runs one server per test on a fresh directory, with FakeOps in place of the print system, the
// share hosts and the service.
class WebUITest : public ::testing::Test {
 protected:
  void SetUp() override {
    world = std::make_shared<World>();
    start();
  }
  void start() {
    webui::Settings s;
    s.cfgPath = dir.file("config.json");
    s.jobsPath = dir.file("jobs.log");
    webui_test::Use(s, std::make_shared<FakeOps>(world));
    server = std::make_unique<webui_test::Server>(std::move(s));
    ASSERT_GT(server->port(), 0);
  }
  int port() const { return server->port(); }
  // Tests call this while the server is already running, so they rely on the handlers reading the
  // file again for a request. A failed ASSERT returns from this helper, not from the test that
  // called it.
  void saveRemotes(std::vector<rprint::Remote> list) {
    rprint::Config c;
    c.Remotes = std::move(list);
    ASSERT_TRUE(rprint::SaveConfig(dir.file("config.json"), c));
  }
  // ASSERT needs a function that returns void, so this one uses EXPECT and falls back to an empty
  // configuration. The message is built only on failure, so error() is not asked of a good result.
  rprint::Config load() {
    auto c = rprint::LoadConfig(dir.file("config.json"));
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : rprint::Config{};
  }
  // A missing file gives "", which lets a test compare the text before and after without asking
  // whether the file exists.
  std::string configText() {
    auto t = base::ReadFile(dir.file("config.json"));
    return t ? *t : "";
  }
  Reply post(const std::string& path, const std::string& body) { return Action(port(), path, body); }

  DataDir dir;
  std::shared_ptr<World> world;
  // Declared after the directory and the world and so destroyed before them.
  std::unique_ptr<webui_test::Server> server;
};

// ---- guards and routes ----------------------------------------------------

TEST(LocalHost, AcceptsOnlyLoopbackNamesOnTheUIPort) {
  static constexpr struct {
    const char* host;
    bool ok;
  } cases[] = {
      {"localhost", true},        {"LOCALHOST:9641", true},  {"127.0.0.1", true},
      {"127.0.0.1:9641", true},   {"LocalHost:9641", true},  {"[::1]:9641", false},
      {"127.0.0.1:8080", false},  {"", false},               {"evil.example:9641", false},
      {"localtest.me", false},    {"127.0.0.2:9641", false}, {"localhost:96410", false},
      {"127.0.0.1:9641:9641", false}, {"[127.0.0.1]:9641", true}, {"localhost.:9641", false},
  };
  for (const auto& c : cases) EXPECT_EQ(webui::localHost(c.host, webui::kUIPort), c.ok) << c.host;
}

TEST_F(WebUITest, HostGuardRefusesWithoutCacheControl) {
  for (const std::string& h :
       std::vector<std::string>{"evil.example", "-", "[::1]:" + std::to_string(port()), "127.0.0.1:1"}) {
    Reply r = Send(port(), "GET", "/api/state", "", {}, h);
    EXPECT_EQ(r.status, 403) << h;
    EXPECT_EQ(r.body, "forbidden\n");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    // The missing header tells the two guards apart: this refusal comes before the common reply
    // headers are set, while the refusal in PostGuardOnActions has them.
    EXPECT_FALSE(r.has("cache-control")) << h;
  }
  // Accepted forms, with and without the server's own port.
  for (const std::string& h :
       std::vector<std::string>{"localhost", "LOCALHOST:" + std::to_string(port()), "127.0.0.1"}) {
    Reply r = Send(port(), "GET", "/api/state", "", {}, h);
    // The request is the same as the refused one except for the Host header, so the different
    // status is the guard's doing.
    EXPECT_EQ(r.status, 200) << h;
    EXPECT_EQ(r.header("cache-control"), "no-store");
  }
}

TEST_F(WebUITest, PostGuardOnActions) {
  // An action needs both the method POST, in capitals, and the header with exactly the value "1".
  // Each row breaks one of the two conditions.
  static constexpr struct {
    const char* method;
    const char* ui;  // nullptr: header absent
  } refused[] = {{"GET", "1"}, {"POST", nullptr}, {"POST", "2"}, {"POST", "true"}, {"PUT", "1"}, {"post", "1"}};
  for (const char* path :
       {"/api/ping", "/api/scan", "/api/add", "/api/remove", "/api/test", "/api/release", "/api/cancel",
        "/api/trust"}) {
    for (const auto& c : refused) {
      std::vector<std::pair<std::string, std::string>> h;
      // A null entry sends no header at all, which is a different case from a header with a wrong
      // value.
      if (c.ui) h.emplace_back("X-VeziZadud-UI", c.ui);
      Reply r = Send(port(), c.method, path, "{}", h);
      EXPECT_EQ(r.status, 403) << path << " " << c.method;
      EXPECT_EQ(r.body, "forbidden\n");
      EXPECT_EQ(r.header("cache-control"), "no-store");
    }
  }
  // The 403 alone would not show that the guard ran first; the empty log shows that no noted
  // operation was reached.
  EXPECT_TRUE(world->seen().empty());
}

TEST_F(WebUITest, StateServesAnyMethod) {
  // The state request changes nothing, so it is served without the X-VeziZadud-UI header that the
  // actions require.
  for (const char* m : {"GET", "POST"}) {
    Reply r = Send(port(), m, "/api/state");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_THAT(r.body, ::testing::StartsWith("{\"version\":\"1.0.0\""));
  }
}

TEST_F(WebUITest, PageIconAndNotFound) {
  Reply page = Send(port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  EXPECT_EQ(page.body, webui::pageHTML());
  EXPECT_THAT(page.body, ::testing::HasSubstr("<title>Dazozazu</title>"));

  Reply icon = Send(port(), "GET", "/icon.png");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header("content-type"), "image/png");
  EXPECT_EQ(icon.body, webui::iconPNG());

  // Paths are compared whole: a trailing slash, something after a known path or a doubled slash
  // makes it an unknown one.
  for (const char* path : {"/index.html", "/api/", "/api/unknown", "/api/state/", "/icon.png/x", "//"}) {
    Reply r = Send(port(), "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("cache-control"), "no-store");
  }
  // The query is not part of the path.
  EXPECT_EQ(Send(port(), "GET", "/?x=1").status, 200);
}

TEST_F(WebUITest, BadBodiesAreRefusedWithStatus200) {
  // The JSON around the filler is 32 characters long, 30 before it and 2 after, so the body has
  // exactly 70000. It is well-formed and its address is valid, so it is refused for its length and
  // not for its content.
  std::string big = "{\"addr\":\"10.0.0.9\",\"printer\":\"" + std::string(70000 - 32, 'x') + "\"}";
  ASSERT_EQ(big.size(), 70000u);
  const std::string bodies[] = {"", "null", "[]", "\"x\"", "{\"addr\":5}", "{\"addr\":\"10.0.0.9\"", "not json", big};
  for (const auto& b : bodies) {
    Reply r = post("/api/add", b);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"error\":\"请求不对\"}\n") << b.substr(0, 40);
  }
  // Several of these bodies name a host. No call in the log means that they were refused before
  // that host was asked.
  EXPECT_TRUE(world->seen().empty());
}

TEST(ReadJSON, OneValueFromTheLimitedBody) {
  // Calls the reader directly, without a server. It gives the id that was read, or "ERR:" and the
  // message, so that both outcomes can be compared as text.
  auto read = [](std::string body, bool truncated = false) {
    webui::Request r;
    r.body = std::move(body);
    r.truncated = truncated;
    std::string id;
    auto st = webui::readJSONValue(r, [&](const base::json::Value& v) {
      base::json::Reader rd(v, "request");
      rd.Field("id", id);
      return rd.Done();
    });
    return st ? id : "ERR:" + st.error().message();
  };
  EXPECT_EQ(read("{\"id\":\"a1\",\"other\":[1,2]}"), "a1");
  EXPECT_EQ(read("  {\"id\":\"a1\"} trailing text"), "a1");  // one value is read
  EXPECT_EQ(read("null"), "ERR:请求不对");
  // A field that is absent is no error and leaves the variable as it was, here "". A handler has
  // to check for itself that it got what it needs.
  EXPECT_EQ(read("{}"), "");
  EXPECT_EQ(read("{\"id\":1}"), "ERR:请求不对");
  EXPECT_EQ(read("{\"id\":\"a"), "ERR:请求不对");
  EXPECT_EQ(read(" "), "ERR:请求不对");
}

TEST_F(WebUITest, AnInternalErrorIsNotCachedEither) {
  // The exception leaves the coroutine that asks the host. The server has to turn it into a normal
  // JSON reply, with the same status and headers as other refusals.
  world->throwing.insert("10.0.0.66");
  Reply r = post("/api/add", "{\"addr\":\"10.0.0.66\",\"printer\":\"Laser\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"error\":\"内部错误: boom\"}\n");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
}

// ---- state ------------------------------------------------------------------

TEST_F(WebUITest, StateReplyBytes) {
  auto a = remote("aaaaaaaaaaaa", "前台 <激光>", 19640, {"10.147.17.20", "192.168.1.20"});
  // The key may show up in the reply only as "needKey":true; the last checks look for its text in
  // the whole body.
  a.Key = "s3cret-key";
  auto b = remote("bbbbbbbbbbbb", "Back", 19641, {});
  b.Queue.clear();  // older record: the queue is named after the local name
  auto c = remote("cccccccccccc", "Never", 19642);
  c.Addrs.reset();  // never set: null, not []
  saveRemotes({a, b, c});
  // Only the first remote's queue exists, so "queueOK" has to be true for that one and false for
  // the other two.
  world->queues = {"Viri_前台 <激光>"};
  rprint::JobLog log(dir.file("jobs.log"), 300);
  // More records than the page gets: of the 45, the reply holds the newest 30.
  for (int i = 0; i < 45; ++i) {
    rprint::JobRecord j;
    j.Time = "2025-03-07 09:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00";
    j.Dir = i % 2 ? "in" : "out";
    j.Printer = "P" + std::to_string(i);
    j.Bytes = i;
    j.OK = true;
    log.Add(j);
  }

  world->searchOf["aaaaaaaaaaaa"] = "searching";
  world->searchOf["bbbbbbbbbbbb"] = "notFound";
  Reply r = Send(port(), "GET", "/api/state");
  ASSERT_EQ(r.status, 200);
  std::string jobs;
  // From 44 down to 15, which is 30 records with the newest first. JobLine gives each the same
  // bytes as in the history file.
  for (int i = 44; i >= 15; --i) {
    if (!jobs.empty()) jobs += ",";
    jobs += rprint::JobLine([&] {
      rprint::JobRecord j;
      j.Time = "2025-03-07 09:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00";
      j.Dir = i % 2 ? "in" : "out";
      j.Printer = "P" + std::to_string(i);
      j.Bytes = i;
      j.OK = true;
      return j;
    }());
  }
  std::string want =
      "{\"version\":\"1.0.0\",\"machine\":\"TEST-MAC\",\"ztAddrs\":[\"10.147.17.5\",\"10.147.17.5\"],"
      "\"lanAddrs\":[],\"ztInstalled\":true,\"remotes\":["
      "{\"id\":\"aaaaaaaaaaaa\",\"localName\":\"前台 \\u003c激光\\u003e\",\"queue\":\"Viri_前台 \\u003c激光\\u003e\","
      "\"hostName\":\"OFFICE-PC\",\"printer\":\"Laser\",\"addrs\":[\"10.147.17.20\",\"192.168.1.20\"],"
      "\"queueOK\":true,\"needKey\":true,\"search\":\"searching\"},"
      "{\"id\":\"bbbbbbbbbbbb\",\"localName\":\"Back\",\"queue\":\"Back\",\"hostName\":\"OFFICE-PC\","
      "\"printer\":\"Laser\",\"addrs\":[],\"queueOK\":false,\"needKey\":false,\"search\":\"notFound\"},"
      "{\"id\":\"cccccccccccc\",\"localName\":\"Never\",\"queue\":\"Viri_Never\",\"hostName\":\"OFFICE-PC\","
      "\"printer\":\"Laser\",\"addrs\":null,\"queueOK\":false,\"needKey\":false,\"search\":\"\"}],"
      "\"jobs\":[" + jobs + "],\"download\":\"" + webui::kDownloadURL + "\",\"waiting\":[]}\n";
  // The whole body is compared, so a renamed, moved or added member fails here. The third remote
  // has no entry in searchOf and shows an empty search state.
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
  // One question to the print system for all queues.
  EXPECT_EQ(world->seen(), (std::vector<std::string>{"queues"}));
}

// A job that went out to a share host that tells what became of it carries
// the share host's last answer under "remote"; any other record (a job
// received here with the same time, printer and name included) has no such
// key, and the history file keeps its bytes.
TEST_F(WebUITest, StateJobsCarryTheShareHostsAnswer) {
  rprint::JobLog log(dir.file("jobs.log"), 300);
  // The records share the time, printer, peer and size and differ only in direction and document,
  // so nothing else can tell them apart.
  auto record = [](const char* dir, const char* doc) {
    rprint::JobRecord j;
    j.Time = "2025-03-07 09:00:00";
    j.Dir = dir;
    j.Printer = "Office";
    j.Doc = doc;
    j.Peer = "OFFICE-PC";
    j.Bytes = 10;
    j.OK = true;
    return j;
  };
  log.Add(record("out", "a.pdf"));
  log.Add(record("in", "a.pdf"));
  log.Add(record("out", "b <1>.pdf"));
  log.Add(record("out", "c.pdf"));
  // Kept to compare at the end: the answers of the share hosts are added to the reply, not to the
  // stored history.
  auto history = base::ReadFile(dir.file("jobs.log"));
  ASSERT_TRUE(history);
  {
    std::lock_guard lock(world->mu);
    // Stored under the key of the outgoing a.pdf. The received a.pdf has the same values apart
    // from its direction and has to stay without an answer.
    world->remoteJobs[delivery::JobFollower::HistoryKey(record("out", "a.pdf"))] =
        rprint::JobStatus{"completed", 3, {}, "stale"};
    world->remoteJobs[delivery::JobFollower::HistoryKey(record("out", "b <1>.pdf"))] =
        rprint::JobStatus{"processing", 0, {"media-empty", "cover-open"}, "缺纸 & 开盖"};
  }
  Reply r = Send(port(), "GET", "/api/state");
  ASSERT_EQ(r.status, 200);
  const std::string common = "\"time\":\"2025-03-07 09:00:00\",";
  const std::string want =
      "\"jobs\":["
      "{" + common + "\"dir\":\"out\",\"printer\":\"Office\",\"doc\":\"c.pdf\",\"peer\":\"OFFICE-PC\","
      "\"bytes\":10,\"wire\":0,\"ms\":0,\"ok\":true},"
      "{" + common + "\"dir\":\"out\",\"printer\":\"Office\",\"doc\":\"b \\u003c1\\u003e.pdf\","
      "\"peer\":\"OFFICE-PC\",\"bytes\":10,\"wire\":0,\"ms\":0,\"ok\":true,"
      "\"remote\":{\"state\":\"processing\",\"pages\":0,\"reasons\":[\"media-empty\",\"cover-open\"],"
      "\"message\":\"缺纸 \\u0026 开盖\"}},"
      "{" + common + "\"dir\":\"in\",\"printer\":\"Office\",\"doc\":\"a.pdf\",\"peer\":\"OFFICE-PC\","
      "\"bytes\":10,\"wire\":0,\"ms\":0,\"ok\":true},"
      "{" + common + "\"dir\":\"out\",\"printer\":\"Office\",\"doc\":\"a.pdf\",\"peer\":\"OFFICE-PC\","
      "\"bytes\":10,\"wire\":0,\"ms\":0,\"ok\":true,"
      "\"remote\":{\"state\":\"completed\",\"pages\":3,\"reasons\":[],\"message\":\"stale\"}}],";
  // The newest record comes first, so c.pdf leads. It was sent out as well but has no entry in
  // remoteJobs, and so gets no "remote" member. A job with no reasons shows an empty list.
  EXPECT_THAT(r.body, ::testing::HasSubstr(want));
  EXPECT_EQ(*base::ReadFile(dir.file("jobs.log")), *history);
}

// The print system names its queues regardless of letter case, as lpstat
// finds them; when it can't list them, no queue counts as there and the
// state is still sent.
TEST_F(WebUITest, StateQueueChecks) {
  saveRemotes({remote("aaaaaaaaaaaa", "Office", 19640), remote("bbbbbbbbbbbb", "Gone", 19641)});
  // The first remote's queue is "Viri_Office", which matches "viri_OFFICE" when case is ignored.
  // "Viri_Gone" matches nothing here.
  world->queues = {"viri_OFFICE", "Viri_Other"};
  auto queueOK = [&] {
    auto v = base::json::Parse(Send(port(), "GET", "/api/state").body);
    std::vector<bool> ok;
    for (const auto& r : (*v)["remotes"]) ok.push_back(r["queueOK"].get<bool>());
    return ok;
  };
  EXPECT_EQ(queueOK(), (std::vector<bool>{true, false}));
  world->queuesFail = true;
  EXPECT_EQ(queueOK(), (std::vector<bool>{false, false}));
  // One listing for each of the two state requests; the failed one is not tried again.
  EXPECT_EQ(world->seen(), (std::vector<std::string>{"queues", "queues"}));
}

TEST_F(WebUITest, StateWithoutConfigurationOrWithABrokenOne) {
  // No configuration file and no history yet: both count as empty, not as an error.
  Reply r = Send(port(), "GET", "/api/state");
  EXPECT_THAT(r.body, ::testing::HasSubstr("\"remotes\":[],\"jobs\":[],"));
  EXPECT_TRUE(world->seen().empty());  // no question to the print system without remotes

  // Well-formed JSON of the wrong shape: "remotes" has to be a list. Unlike a missing file, this
  // is reported.
  ASSERT_TRUE(base::WriteFileAtomic(dir.file("config.json"), "{\"remotes\": 5}", 0600));
  r = Send(port(), "GET", "/api/state");
  EXPECT_THAT(r.body, ::testing::StartsWith("{\"error\":\"读设置失败: "));
  // The error stands alone; no part of the normal state goes with it.
  EXPECT_EQ(base::json::Parse(r.body)->size(), 1u);
}

// ---- ping -------------------------------------------------------------------

TEST_F(WebUITest, PingReportsTheAddressThatAnswered) {
  // The stored name is "laser" while the host reports "LASER" and "Laser", so an exact comparison
  // would find neither.
  auto r = remote("id1", "Front", 19640, {"10.0.0.1", "10.0.0.2"}, "laser");
  r.Key = "k";
  saveRemotes({r});
  // The first address fails after 400 ms, so the ping has to go on to the second. That delay is
  // also the bound for the latency check below.
  world->slow["10.0.0.1"] = std::chrono::milliseconds(400);
  // Matched without regard to case; the last match counts.
  world->hosts["10.0.0.2"] = host("OFFICE-PC", {printer("LASER", "first", true), printer("Laser", "脱机", false)});

  Reply p = post("/api/ping", "{\"id\":\"id1\"}");
  auto v = base::json::Parse(p.body);
  ASSERT_TRUE(v) << p.body;
  EXPECT_EQ((*v)["via"], "10.0.0.2");
  EXPECT_LT((*v)["latency"].get<int>(), 400);  // the failed first attempt is not counted
  // The latency differs from run to run, so the measured value is put into the expected text and
  // the rest is still compared exactly.
  EXPECT_EQ(p.body, "{\"online\":true,\"via\":\"10.0.0.2\",\"latency\":" + std::to_string((*v)["latency"].get<int>()) +
                        ",\"authorized\":true,\"pdf\":true,\"status\":\"脱机\",\"printerOnline\":false}\n");
  EXPECT_EQ(world->seen(), (std::vector<std::string>{"info 10.0.0.1:9640 key=k limit=4000",
                                                     "info 10.0.0.2:9640 key=k limit=4000"}));
  // The service learns from the answer, without asking again.
  EXPECT_EQ(world->contacts, (std::vector<std::string>{"answered id1 10.0.0.2 OFFICE-PC"}));
}

TEST_F(WebUITest, PingOutcomes) {
  // One remote for each outcome: the host answers without the printer, the host rejects the key,
  // none of the addresses answers, and there is no address to ask.
  saveRemotes({remote("gone", "A", 19640, {"10.0.0.3"}), remote("nokey", "B", 19641, {"10.0.0.4"}),
               remote("down", "C", 19642, {"10.0.0.5", "10.0.0.6"}), remote("noaddr", "D", 19643, {})});
  world->hosts["10.0.0.3"] = host("OFFICE-PC", {printer("Other")});
  world->hosts["10.0.0.4"] = host("OFFICE-PC", {}, {}, /*authorized=*/false);
  static constexpr struct {
    const char* body;
    const char* want;
  } cases[] = {
      {"{\"id\":\"gone\"}", "\"status\":\"对方没有共享这台打印机了\"}\n"},
      {"{\"id\":\"nokey\"}", "\"authorized\":false,\"pdf\":true,\"status\":\"对方没有共享这台打印机了\"}\n"},
      {"{\"id\":\"down\"}", "{\"online\":false}\n"},
      {"{\"id\":\"noaddr\"}", "{\"online\":false}\n"},
      {"{\"id\":\"removed\"}", "{\"error\":\"找不到这台远程打印机，请刷新页面\"}\n"},
      {"{\"id\":7}", "{\"error\":\"请求不对\"}\n"},
  };
  for (const auto& c : cases) {
    Reply r = post("/api/ping", c.body);
    // Only the end is compared, because a reply from a host that answered has a varying latency in
    // the middle.
    EXPECT_THAT(r.body, ::testing::EndsWith(c.want)) << c.body;
    // "printerOnline" describes a printer that was found; in these cases there is none, so the
    // member is left out and not set to false.
    EXPECT_EQ(r.body.find("printerOnline"), std::string::npos) << c.body;
  }
  // A host that answered is a contact, a remote without an answer is lost.
  EXPECT_EQ(world->contacts, (std::vector<std::string>{"answered gone 10.0.0.3 OFFICE-PC",
                                                       "answered nokey 10.0.0.4 OFFICE-PC", "lost down",
                                                       "lost noaddr"}));
}

// ---- add ----------------------------------------------------------------------

TEST_F(WebUITest, AddCreatesTheQueueThenSavesTheRecord) {
  world->hosts["192.168.1.20"] =
      host("OFFICE-PC", {printer("HP LaserJet", "就绪", true, "HP Universal Printing PCL 6")},
           // Only private IPv4 addresses of those it reports are kept.
           {"10.147.17.20", "192.168.1.20", "8.8.8.8", "fe80::1", "192.168.2.7", "192.168.2.8 x", "10.1.2.300"});
  world->caps = rprint::PrinterCaps{};
  std::vector<std::string> logs;
  std::mutex logMu;
  // The line can come from another thread than the test's, hence the mutex around the list.
  base::SetLogSink([&](const std::string& line) {
    std::lock_guard lock(logMu);
    logs.push_back(line);
  });
  Reply r = post("/api/add",
                 "{\"addr\":\"192.168.1.20\",\"key\":\"  pass \",\"printer\":\"HP LaserJet\",\"name\":\"   \"}");
  // Removed before the first ASSERT, which may leave the function: the sink refers to `logs` and
  // `logMu`, and these end with it.
  base::SetLogSink({});
  ASSERT_EQ(r.body, "{\"ok\":true,\"name\":\"HP LaserJet\"}\n");

  // The order matters: what the host offers is settled before a queue name is looked for, and the
  // queue is made last. The blanks around the typed key are gone in the second request.
  EXPECT_EQ(world->seen(),
            (std::vector<std::string>{
                // Asked without the key first: a host with an identity gets it over TLS only.
                "info 192.168.1.20:9640 key= limit=8000",
                "info 192.168.1.20:9640 key=pass limit=8000",
                "caps 192.168.1.20 HP LaserJet limit=15000",
                "lpstat Viri_HP LaserJet",
                "add Viri_HP LaserJet | HP LaserJet | Dazozazu · OFFICE-PC | 19640 | PPD HP LaserJet caps",
            }));
  auto cfg = load();
  ASSERT_EQ(cfg.RemoteList().size(), 1u);
  const auto& rec = cfg.RemoteList()[0];
  EXPECT_THAT(rec.ID, ::testing::MatchesRegex("[0-9a-f]{12}"));
  EXPECT_EQ(rec.HostName, "OFFICE-PC");
  EXPECT_EQ(rec.AddrList(), (std::vector<std::string>{"192.168.1.20", "10.147.17.20", "192.168.2.7"}));
  EXPECT_EQ(rec.Port, 9640);
  EXPECT_EQ(rec.Key, "pass");
  EXPECT_EQ(rec.Printer, "HP LaserJet");
  EXPECT_EQ(rec.Driver, "HP Universal Printing PCL 6");
  // The name sent was all blanks, which counts as none, so the printer's own name is used.
  EXPECT_EQ(rec.LocalName, "HP LaserJet");
  EXPECT_EQ(rec.LocalPort, 19640);
  EXPECT_THAT(rec.AddedAt, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(rec.Mode, "pdf");
  EXPECT_EQ(rec.Queue, "Viri_HP LaserJet");
  bool logged = false;
  // Other lines may be logged as well; one match among them is enough.
  for (const auto& l : logs) {
    logged |= l.find("已添加远程打印机「HP LaserJet」→ OFFICE-PC「HP LaserJet」（队列 Viri_HP LaserJet，本机端口 19640）\n") !=
              std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(WebUITest, AddChoosesTheLowestFreePortAndAnUnusedQueueName) {
  world->hosts["10.0.0.9"] = host("OFFICE-PC", {printer("Laser"), printer("Color")});
  world->queues = {"Viri_Color"};  // CUPS has a queue of that name already
  // Ports 19640 and 19642 are taken, so the new remote has to get the gap at 19641 and not the
  // number after the highest.
  auto a = remote("a", "A", 19640);
  auto c = remote("c", "C", 19642);
  c.Queue = "Viri_Color_2";  // and a configured remote holds the next one
  saveRemotes({a, c});
  Reply r = post("/api/add", "{\"addr\":\"10.0.0.9\",\"printer\":\"Color\",\"name\":\" 彩色 \"}");
  ASSERT_EQ(r.body, "{\"ok\":true,\"name\":\"彩色\"}\n");
  auto cfg = load();
  ASSERT_EQ(cfg.RemoteList().size(), 3u);
  EXPECT_EQ(cfg.RemoteList()[2].LocalPort, 19641);
  // "Viri_Color" exists in the print system and "Viri_Color_2" is held by a configured remote
  // although the print system does not have it. Both sources have to be checked to arrive at _3.
  // The name comes from the printer, not from the local name typed.
  EXPECT_EQ(cfg.RemoteList()[2].Queue, "Viri_Color_3");
  EXPECT_EQ(cfg.RemoteList()[2].Key, "");
  // Without capabilities the PPD offers the common options.
  EXPECT_EQ(world->lastPPD, "PPD Color common");
}

TEST_F(WebUITest, AddRefusalsInTheirOrder) {
  world->hosts["10.0.0.9"] = host("OFFICE-PC", {printer("Laser")}, {"10.0.0.9"});
  // This host would fail for its version too, so the reply about the key shows which check comes
  // first.
  world->hosts["10.0.0.10"] = host("LOCKED-PC", {}, {}, /*authorized=*/false, /*pdf=*/false);
  world->hosts["10.0.0.11"] = host("OLD-PC", {printer("Laser")}, {}, true, /*pdf=*/false);
  // Already added through another address of the same host.
  saveRemotes({remote("first", "前台", 19640, {"10.147.0.9"}, "Laser", "OFFICE-PC")});
  // Its address is not among those of the stored remote. The add is recognised as a repeat by the
  // host's name and the printer.
  world->hosts["10.0.0.12"] = host("OFFICE-PC", {printer("Laser")});

  // The rows follow the checks: the form of the request, the key's characters, whether the host
  // answers, its key, its version, the printer and last the repeat. The printer's name has to
  // match in case here, so "laser" is refused, while a ping would accept it.
  static constexpr struct {
    const char* body;
    const char* error;
  } cases[] = {
      {"{\"addr\":\"office-pc\",\"printer\":\"Laser\"}", "请求不对"},
      {"{\"addr\":\"10.0.0.9:9640\",\"printer\":\"Laser\"}", "请求不对"},
      {"{\"addr\":\"10.0.0.9\",\"printer\":\"\"}", "请求不对"},
      // A key with a line break would add a line to the request header.
      {"{\"addr\":\"10.0.0.9\",\"printer\":\"Laser\",\"key\":\"k\\r\\nX-Other: 1\"}", "访问口令里不能有换行"},
      {"{\"addr\":\"10.0.0.9\",\"printer\":\"Laser\",\"key\":\"k\\n1\"}", "访问口令里不能有换行"},
      {"{\"addr\":\"10.0.0.99\",\"printer\":\"Laser\"}", "连不上对方电脑：dial tcp 10.0.0.99: connection refused"},
      {"{\"addr\":\"10.0.0.10\",\"printer\":\"Laser\",\"key\":\"wrong\"}", "访问口令不对"},
      {"{\"addr\":\"10.0.0.11\",\"printer\":\"Laser\"}",
       "对方电脑上的 Dazozazu 版本太旧，不支持 Mac 打印。请在对方电脑上安装最新的安装版后再添加。"},
      {"{\"addr\":\"10.0.0.9\",\"printer\":\"laser\"}", "对方没有共享打印机「laser」"},
      {"{\"addr\":\"10.0.0.12\",\"printer\":\"Laser\"}", "这台打印机已经添加过了（本机名字「前台」）"},
  };
  std::string before = configText();
  for (const auto& c : cases) {
    Reply r = post("/api/add", c.body);
    EXPECT_EQ(r.body, "{\"error\":\"" + std::string(c.error) + "\"}\n") << c.body;
  }
  EXPECT_EQ(configText(), before);
  // No refused request got as far as making a queue, so there was none to take back.
  for (const auto& call : world->seen()) EXPECT_THAT(call, ::testing::Not(::testing::StartsWith("add ")));
}

TEST_F(WebUITest, AddWithEveryLocalPortTaken) {
  std::vector<rprint::Remote> list;
  // Takes each local port from the first to the last. Each remote has a printer name of its own,
  // so the new "Laser" does not count as added already.
  for (int p = rprint::kFirstLocalPort; p <= rprint::kLastLocalPort; ++p) {
    list.push_back(remote("r" + std::to_string(p), "R" + std::to_string(p), p, {}, "P" + std::to_string(p)));
  }
  ASSERT_EQ(list.size(), 260u);
  saveRemotes(list);
  world->hosts["10.0.0.9"] = host("OFFICE-PC", {printer("Laser")});
  Reply r = post("/api/add", "{\"addr\":\"10.0.0.9\",\"printer\":\"Laser\"}");
  EXPECT_EQ(r.body, "{\"error\":\"远程打印机太多了，请先删掉不用的\"}\n");
  // The host was asked for its information and capabilities first.
  EXPECT_EQ(world->seen().size(), 2u);
}

TEST_F(WebUITest, AddQueueFailureAndSaveFailure) {
  world->hosts["10.0.0.9"] = host("OFFICE-PC", {printer("Laser")});
  world->addQueueError = "添加本机打印机失败: lpadmin: 没有权限";
  Reply r = post("/api/add", "{\"addr\":\"10.0.0.9\",\"printer\":\"Laser\"}");
  EXPECT_EQ(r.body, "{\"error\":\"添加本机打印机失败: lpadmin: 没有权限\"}\n");
  // The queue is made before the record is saved, so a queue that can't be made leaves no
  // configuration behind.
  EXPECT_FALSE(fs::exists(dir.file("config.json")));

  // A directory where the temporary file of the save goes makes the save fail.
  world->addQueueError.clear();
  ASSERT_TRUE(fs::create_directory(dir.file("config.json.tmp")));
  r = post("/api/add", "{\"addr\":\"10.0.0.9\",\"printer\":\"Laser\"}");
  EXPECT_THAT(r.body, ::testing::StartsWith("{\"error\":\"保存设置失败: "));
  // By the time the save fails the queue exists already. It has to be removed again, or the
  // computer would keep a queue that no record knows about.
  EXPECT_THAT(world->seen(), ::testing::Contains("remove Viri_Laser"));
  EXPECT_TRUE(world->queues.empty());
  EXPECT_FALSE(fs::exists(dir.file("config.json")));
}

// ---- identities ---------------------------------------------------------------

const std::string kOffice = "sha256:" + std::string(64, 'a');
// Has the same form as kOffice: 16 digits and 48 more make the 64 hexadecimal digits after
// "sha256:". The short form shows the first 16, here 1234:5678:90ab:cdef, so the two are easy to
// tell apart in a log line.
const std::string kOther = "sha256:1234567890abcdef" + std::string(48, 'e');

TEST_F(WebUITest, AddPinsTheIdentityItsHandshakeShowed) {
  world->hosts["10.0.0.9"] = host("OFFICE-PC", {printer("Laser")});
  world->identities["10.0.0.9"] = kOffice;
  world->caps = rprint::PrinterCaps{};
  Reply r = post("/api/add", "{\"addr\":\"10.0.0.9\",\"key\":\"k\",\"printer\":\"Laser\",\"name\":\"前台\"}");
  ASSERT_EQ(r.body, "{\"ok\":true,\"name\":\"前台\"}\n");
  // The key goes only over TLS; the capabilities are asked with the pin.
  EXPECT_EQ(world->seen()[0], "info 10.0.0.9:9640 key= limit=8000");
  // The first answer said that the host has an identity. The request with the key therefore asks
  // for a proof of identity, and any one will do, because nothing is stored yet to compare it
  // with.
  EXPECT_EQ(world->seen()[1], "info 10.0.0.9:9640 key=k pin=* limit=8000");
  EXPECT_EQ(world->seen()[2], "caps 10.0.0.9 Laser pin=aaaa:aaaa:aaaa:aaaa limit=15000");
  // The record keeps the identity in full; the short form is for reading only.
  EXPECT_EQ(load().RemoteList()[0].Identity, kOffice);
  EXPECT_NE(configText().find("\"identity\": \"" + kOffice + "\""), std::string::npos) << configText();
}

TEST_F(WebUITest, StateShowsIdentitiesAndWhatAHostShowedInstead) {
  auto plain = remote("plain", "A", 19640);
  auto fine = remote("fine", "B", 19641);
  fine.Identity = kOffice;
  auto other = remote("other", "C", 19642);
  other.Identity = kOffice;
  auto noTLS = remote("notls", "D", 19643);
  noTLS.Identity = kOffice;
  saveRemotes({plain, fine, other, noTLS});
  // Three situations for remotes with a stored identity: nothing unexpected was seen for "fine",
  // another identity for "other", and none at all for "notls".
  world->shown["other"] = kOther;
  world->shown["notls"] = "";
  world->shown["plain"] = kOther;  // a remote without identity has nothing to lose
  auto v = base::json::Parse(Send(port(), "GET", "/api/state").body);
  ASSERT_TRUE(v);
  const auto& list = (*v)["remotes"];
  // In the order of the configuration. A changed identity adds "identityChanged" and
  // "newIdentity". A host that showed none gets only the first of these, as there is no new
  // identity to offer.
  static const struct {
    const char* tail;  // the end of the remote's view, as written
  } cases[] = {
      {",\"search\":\"\"}"},
      {",\"search\":\"\",\"identity\":\"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"}"},
      {",\"search\":\"\",\"identity\":\"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\","
       "\"identityChanged\":true,\"newIdentity\":\"sha256:1234567890abcdefeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\"}"},
      {",\"search\":\"\",\"identity\":\"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\","
       "\"identityChanged\":true}"},
  };
  ASSERT_EQ(list.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // Compares the end of each entry, so it also notices a member that follows the identity.
    EXPECT_THAT(base::json::Dump(list[i]), ::testing::EndsWith(cases[i].tail)) << i;
  }
}

TEST_F(WebUITest, PingAsksWithThePinAndTellsTheService) {
  auto r = remote("id1", "Front", 19640, {"10.0.0.1", "10.0.0.2"});
  r.Identity = kOffice;
  saveRemotes({r});
  // Another computer of this product at the first address, the office at the second.
  world->hosts["10.0.0.1"] = host("OFFICE-PC", {printer("Laser")});
  // Name and printer are the same at both addresses; the identity is the only thing that tells the
  // right computer from the other.
  world->identities["10.0.0.1"] = kOther;
  world->hosts["10.0.0.2"] = host("OFFICE-PC", {printer("Laser")});
  world->identities["10.0.0.2"] = kOffice;
  Reply p = post("/api/ping", "{\"id\":\"id1\"}");
  EXPECT_THAT(p.body, ::testing::StartsWith("{\"online\":true,\"via\":\"10.0.0.2\""));
  EXPECT_EQ(world->seen(), (std::vector<std::string>{"info 10.0.0.1:9640 key= pin=aaaa:aaaa:aaaa:aaaa limit=4000",
                                                     "info 10.0.0.2:9640 key= pin=aaaa:aaaa:aaaa:aaaa limit=4000"}));
  // Only the other one there: not online, and the service learns what it showed.
  world->hosts.erase("10.0.0.2");
  p = post("/api/ping", "{\"id\":\"id1\"}");
  // The page learns why the remote is offline: something answered, but not the computer whose
  // identity is stored.
  EXPECT_EQ(p.body, "{\"online\":false,\"identityChanged\":true}\n");
  // Both pings in order. The identity is reported before the contact or the loss that follows from
  // it.
  EXPECT_EQ(world->contacts, (std::vector<std::string>{"identity id1 proved", "answered id1 10.0.0.2 OFFICE-PC",
                                                       "identity id1 shown=1234:5678:90ab:cdef", "lost id1"}));
}

TEST_F(WebUITest, TrustStoresTheIdentityTheHostShowed) {
  auto pinned = remote("pinned", "前台", 19640);
  pinned.Identity = kOffice;
  pinned.Key = "k";
  auto plain = remote("plain", "后台", 19641);
  saveRemotes({pinned, plain});
  std::string before = configText();
  // Unlike the other actions, trust answers a refusal with a status of its own: 400 for a
  // malformed request, 404 for an unknown remote, 409 when there is nothing suitable to trust.
  static const struct {
    const char* body;
    const char* shown;  // what the service saw at the pinned remote's address; nullptr: nothing
    int status;
    const char* error;
  } refused[] = {
      {"{\"id\":7}", nullptr, 400, "请求不对"},
      {"{\"id\":\"gone\"}", nullptr, 404, "找不到这台远程打印机，请刷新页面"},
      {"{\"id\":\"plain\"}", nullptr, 409, "这台远程打印机没有记下身份，没有要信任的"},
      {"{\"id\":\"pinned\"}", nullptr, 409, "没有可以信任的新身份：对方电脑这次没有出示新的身份，请刷新页面"},
      {"{\"id\":\"pinned\"}", "", 409, "没有可以信任的新身份：对方电脑这次没有出示新的身份，请刷新页面"},
      // The user confirmed another identity than the one shown now.
      {"{\"id\":\"pinned\",\"identity\":\"sha256:ffff\"}", "other", 409, "对方电脑出示的身份又变了，请刷新页面后重新确认"},
  };
  for (const auto& c : refused) {
    {
      std::lock_guard lock(world->mu);
      // Cleared for each row, so that what one case showed does not carry over into the next.
      world->shown.clear();
      // The table can hold only C strings, so "other" is replaced by kOther here. An empty text is
      // stored as it is and means that the host showed no identity.
      if (c.shown) world->shown["pinned"] = std::string(c.shown) == "other" ? kOther : c.shown;
    }
    Reply r = post("/api/trust", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + std::string(c.error) + "\"}\n") << c.body;
  }
  // Checked once after all the refusals: none of them may have touched the file.
  EXPECT_EQ(configText(), before);

  std::vector<std::string> logs;
  std::mutex logMu;
  base::SetLogSink([&](const std::string& line) {
    std::lock_guard lock(logMu);
    logs.push_back(line);
  });
  world->shown["pinned"] = kOther;
  // The request repeats the identity the user confirmed. It is accepted because it equals the one
  // the service has seen at this moment.
  Reply r = post("/api/trust", "{\"id\":\"pinned\",\"identity\":\"" + kOther + "\"}");
  base::SetLogSink({});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"identity\":\"" + kOther + "\"}\n");
  // Only the identity changed, byte for byte.
  std::string want = before;
  // Only the pinned remote has kOffice in the file, so replacing the first match gives the
  // complete expected text.
  want.replace(want.find(kOffice), kOffice.size(), kOther);
  EXPECT_EQ(configText(), want);
  // Exactly one line, which has to name both the old and the new identity in short form, so the
  // change can be followed later.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("1234:5678:90ab:cdef"), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find("aaaa:aaaa:aaaa:aaaa"), std::string::npos) << logs[0];
}

// ---- remove and test ----------------------------------------------------------

TEST_F(WebUITest, RemoveDeletesQueueAndRecordKeepingTheOrder) {
  saveRemotes({remote("a", "A", 19640), remote("b", "B", 19641), remote("c", "C", 19642)});
  world->queues = {"Viri_A", "Viri_B", "Viri_C"};
  EXPECT_EQ(post("/api/remove", "{\"id\":\"b\"}").body, "{\"ok\":true}\n");
  auto cfg = load();
  ASSERT_EQ(cfg.RemoteList().size(), 2u);
  // The remaining two keep their places; the last one is not moved into the gap.
  EXPECT_EQ(cfg.RemoteList()[0].ID, "a");
  EXPECT_EQ(cfg.RemoteList()[1].ID, "c");
  EXPECT_EQ(world->queues, (std::set<std::string>{"Viri_A", "Viri_C"}));

  // The next add takes the freed port again.
  world->hosts["10.0.0.9"] = host("OFFICE-PC", {printer("New")});
  ASSERT_EQ(post("/api/add", "{\"addr\":\"10.0.0.9\",\"printer\":\"New\"}").body, "{\"ok\":true,\"name\":\"New\"}\n");
  // Port 19641 belonged to the removed remote. The new record is added at the end of the list even
  // though its port is the one in the middle.
  EXPECT_EQ(load().RemoteList()[2].LocalPort, 19641);
}

TEST_F(WebUITest, RemoveFailures) {
  saveRemotes({remote("a", "A", 19640)});
  std::string before = configText();
  EXPECT_EQ(post("/api/remove", "{\"id\":\"zz\"}").body, "{\"error\":\"找不到这台远程打印机，请刷新页面\"}\n");
  // The code stays 0 here, so this is a plain failure and not a print system that gave no answer.
  // The record has to stay, as its queue does.
  world->removeQueueError = "删除本机打印机失败: lpadmin: 忙";
  EXPECT_EQ(post("/api/remove", "{\"id\":\"a\"}").body, "{\"error\":\"删除本机打印机失败: lpadmin: 忙\"}\n");
  EXPECT_EQ(configText(), before);
  EXPECT_EQ(post("/api/remove", "{\"id\":[]}").body, "{\"error\":\"请求不对\"}\n");
}

// CUPS did not answer: the record goes, the page is told that the queue
// follows later; a save that fails then keeps the record after all.
TEST_F(WebUITest, RemoveWhileCupsDoesNotAnswer) {
  saveRemotes({remote("a", "A", 19640), remote("b", "B", 19641)});
  world->removeQueueError = "删除本机打印机失败: 打印系统（CUPS）没有回答: connect: Connection refused";
  // This code makes the difference to RemoveFailures: with it the record is deleted although the
  // queue could not be.
  world->removeQueueCode = macprint::kCupsNoAnswer;
  EXPECT_EQ(post("/api/remove", "{\"id\":\"a\"}").body,
            "{\"error\":\"已删除「A」，但打印系统（CUPS）现在没有回答，本机打印队列 Viri_A 还在；"
            "打印系统恢复后会自动删除它\"}\n");
  // The reply was an error text, but the removal of the record did take place.
  ASSERT_EQ(load().RemoteList().size(), 1u);
  EXPECT_EQ(load().RemoteList()[0].ID, "b");

  std::string before = configText();
  // The save goes through this temporary name, and a directory there makes it fail, as in the test
  // of a failing add.
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("config.json") + ".tmp"));
  EXPECT_THAT(post("/api/remove", "{\"id\":\"b\"}").body, ::testing::StartsWith("{\"error\":\"保存设置失败: "));
  EXPECT_EQ(configText(), before);
}

TEST_F(WebUITest, TestPageGoesToTheQueueWithTheMachineName) {
  auto old = remote("old", "Old Name", 19641);
  // A record without a queue name prints to the queue named after its local name, here "Old Name".
  old.Queue.clear();
  saveRemotes({remote("a", "A", 19640), old});
  EXPECT_EQ(post("/api/test", "{\"id\":\"a\"}").body, "{\"ok\":true}\n");
  EXPECT_EQ(post("/api/test", "{\"id\":\"old\"}").body, "{\"ok\":true}\n");
  world->testPageError = "打印测试页失败: lp: 目标不存在";
  EXPECT_EQ(post("/api/test", "{\"id\":\"a\"}").body, "{\"error\":\"打印测试页失败: lp: 目标不存在\"}\n");
  EXPECT_EQ(post("/api/test", "{\"id\":\"x\"}").body, "{\"error\":\"找不到这台远程打印机，请刷新页面\"}\n");
  // Three lines for four requests: the failed test page did reach the print system, the unknown id
  // did not.
  EXPECT_EQ(world->seen(), (std::vector<std::string>{"test Viri_A from TEST-MAC", "test Old Name from TEST-MAC",
                                                     "test Viri_A from TEST-MAC"}));
}

// ---- server life ------------------------------------------------------------------

TEST(ServeUI, RetriesWhileThePortIsTakenAndStopsCleanly) {
  // Another program holds a port.
  asio::io_context other;
  // Port 0 lets the system choose a free port. The acceptor then keeps it, so the server's own
  // attempt to listen on it fails.
  asio::ip::tcp::acceptor holder(other, {asio::ip::make_address("127.0.0.1"), 0});
  int port = holder.local_endpoint().port();

  std::mutex mu;
  std::vector<std::string> logs;
  base::SetLogSink([&](const std::string& line) {
    std::lock_guard lock(mu);
    logs.push_back(line);
  });
  webui::Settings s;
  s.retryDelay = std::chrono::milliseconds(100);
  DataDir dir;
  s.cfgPath = dir.file("config.json");
  s.jobsPath = dir.file("jobs.log");
  // The port is taken, so waiting here for the server to listen would lead nowhere; the test waits
  // for it later, once the port is free.
  webui_test::Server server(s, "M", port, /*waitListening=*/false);
  auto failures = [&] {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : logs) {
      if (l.find("设置网页启动失败（端口 " + std::to_string(port) + "）: ") != std::string::npos &&
          l.find("，30 秒后重试\n") != std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Two failures are needed: the first could be the only attempt, the second shows that the server
  // tries again.
  while (failures() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_GE(failures(), 2);
  holder.close();  // the other program leaves; the next attempt succeeds
  ASSERT_TRUE(server.WaitListening(1, std::chrono::seconds(10)));
  EXPECT_EQ(Send(port, "GET", "/api/state").status, 200);
  base::SetLogSink({});

  // An idle open connection is dropped at stop, and the port is free again.
  asio::io_context ioc;
  asio::ip::tcp::socket idle(ioc);
  // Sends nothing at all, so the server is still waiting for a request on this connection when it
  // is told to stop.
  idle.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  ASSERT_TRUE(server.Stop());
  char c;
  boost::system::error_code ec;
  idle.read_some(asio::buffer(&c, 1), ec);
  // Depending on how the connection ends, the client sees an end of stream or a reset; both mean
  // that the server let go of it.
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  asio::ip::tcp::socket probe(ioc);
  probe.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  // Refused, not just closed after connecting: nothing listens on the port any more.
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(ServeUI, StopDuringTheRetryWaitEndsAtOnce) {
  asio::io_context other;
  asio::ip::tcp::acceptor holder(other, {asio::ip::make_address("127.0.0.1"), 0});
  // The delay is left at its default on purpose: a stop that waited for it to pass would exceed
  // the five seconds allowed below.
  webui::Settings s;  // the product's 30-second delay
  webui_test::Server server(s, "M", holder.local_endpoint().port(), false);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.Stop(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(ServeUI, HeaderReadIsTimeLimited) {
  webui::Settings s;
  s.headerLimit = std::chrono::milliseconds(200);
  DataDir dir;
  s.cfgPath = dir.file("config.json");
  webui_test::Server server(s);
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
  // The blank line that ends the headers is missing, so the server can't start on the request and
  // has to wait for more.
  asio::write(sock, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")));  // never finished
  char c;
  boost::system::error_code ec;
  auto t0 = std::chrono::steady_clock::now();
  // Blocks until the server sends something or closes. An error without data is the expected
  // result; a reply would clear the error code and fail the check.
  sock.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec) << "the server should close the connection";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// A client that sends the headers and then stalls the body, or sends it a
// byte at a time, is cut once the body's time is up.
TEST(ServeUI, BodyReadIsTimeLimited) {
  webui::Settings s;
  s.bodyTimeout = std::chrono::milliseconds(300);
  DataDir dir;
  s.cfgPath = dir.file("config.json");
  webui_test::Server server(s);
  // The stalled client shows that there is a limit, the slow one that each arriving byte does not
  // extend it.
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "a byte at a time" : "stalled");
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
    // Announces 200 bytes and sends the first one. With the 100 blanks sent at most later, that
    // makes 101, so the body can't become complete.
    std::string head = "POST /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                       "\r\nX-VeziZadud-UI: 1\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n{";
    auto t0 = std::chrono::steady_clock::now();
    asio::write(sock, asio::buffer(head));
    std::atomic<bool> closed{false};
    // For the stalled case the loop condition is false at once and the thread ends without
    // sending. For the other, 100 bytes at 50 ms each would last 5 seconds, longer than the 3
    // allowed below, so a limit renewed by each byte would fail the test.
    std::thread sender([&] {
      // At most 100 bytes, 50 ms apart: well within the declared length.
      for (int i = 0; trickle && i < 100 && !closed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        boost::system::error_code ec;
        // The server may close the connection between two bytes. The form with an error code
        // reports that; an exception leaving the thread would end the whole program.
        asio::write(sock, asio::buffer(std::string(" ")), ec);
        if (ec) break;
      }
    });
    char c;
    boost::system::error_code ec;
    size_t n = sock.read_some(asio::buffer(&c, 1), ec);
    // Set before the join, so the sender stops after its current step and does not send the rest.
    closed = true;
    // Taken before the join, so the sender's last pause is not counted.
    auto took = std::chrono::steady_clock::now() - t0;
    sender.join();
    EXPECT_TRUE(ec) << "the server should close the connection";
    EXPECT_EQ(n, 0u) << "no reply to a request whose body never came";
    // The lower bound shows that the body's time limit closed the connection, and not an immediate
    // refusal of the request.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(3));
  }
}

}  // namespace
