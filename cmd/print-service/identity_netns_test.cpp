// Two computers, each in a network and mount namespace of its own with its
// own CUPS daemon and the real service: the office one shares a queue, the
// other adds it and keeps the office computer's identity. Then other
// computers take the office computer's address (a test share host in plain
// mode, then one with TLS and a key pair of its own): they get neither the
// key nor a job, the jobs wait, and print once each when the office
// computer is back. A share host of another edition (plain, no identity) is
// added and printed to as before.
// ctest: labels=netns,cups timeout=900 wrap=scripts/sandbox.sh needs=print-service,rvz-test-share-host
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "cmd/print-service/testing/child.h"
#include "cmd/print-service/testing/netns_computer.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/testing/scratch.h"
#include "internal/macprint/run.h"
#include "internal/macprint/testpage.h"
#include "internal/tlsid/identity.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr auto kJobLimit = 180s;
constexpr const char* kKey = "k3y-of-the-office";

std::string testShareHost() { return std::string(RVZ_BINARY_DIR) + "/rvz-test-share-host"; }

// A test share host inside a computer's network namespace, at its address.
class Stranger {
 public:
  Stranger(pid_t computer, const std::string& dir, std::vector<std::string> flags) : dir_(dir) {
    std::vector<std::string> argv{"/usr/bin/nsenter", "--net=/proc/" + std::to_string(computer) + "/ns/net",
                                  testShareHost(), "-dir", dir, "-printer", "Office_Laser", "-port", "9640",
                                  "-key", kKey, "-name", "OFFICE"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    child_ = std::make_unique<Child>(argv);
    auto listening = [&] { return child_->Stdout().find("listening on 9640") != std::string::npos; };
    // It ends at once when the port is still taken.
    waitFor([&] { return listening() || child_->Wait(0ms).has_value(); }, kStartLimit);
    ok_ = listening();
  }
  ~Stranger() {
    child_->Signal(SIGTERM);
    if (!child_->Wait(20s)) child_->Signal(SIGKILL);
  }
  bool ok() const { return ok_; }
  std::string log() { return child_->Stdout() + child_->Stderr(); }
  // The jobs it stored, and its history: both must stay empty.
  std::vector<std::string> jobs() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      auto name = e.path().filename().string();
      if (name.starts_with("job-")) out.push_back(name);
    }
    return out;
  }
  std::string history() const { return readFile(dir_ + "/jobs.log"); }

 private:
  std::string dir_;
  bool ok_ = false;
  std::unique_ptr<Child> child_;
};

// A stranger at the office computer's port once the office computer's own
// share host has let go of it (its stop may still be closing connections).
std::unique_ptr<Stranger> takePort(pid_t computer, const std::string& dir, std::vector<std::string> flags) {
  auto until = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    auto s = std::make_unique<Stranger>(computer, dir, flags);
    if (s->ok() || std::chrono::steady_clock::now() > until) return s;
    s.reset();
    std::this_thread::sleep_for(500ms);
  }
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

base::json::Value parse(const std::string& text) {
  auto v = base::json::Parse(text);
  return v ? *v : base::json::Value();
}

TEST(IdentityTwoComputers, OnlyTheOfficeComputerGetsTheKeyAndTheJobs) {
  ASSERT_EQ(std::getenv("RVZ_IN_SANDBOX"), std::string("1")) << "run through scripts/sandbox.sh";
  base::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string out = dir.path() + "/office-out.prn";

  Computer office("off", "10.78.0.1/24", dir.path() + "/office",
                  {"Office_Laser", source("internal/macprint/testdata/office_duplex_color.ppd"), "file://" + out});
  Computer mac("mac", "10.78.0.2/24", dir.path() + "/mac");
  ASSERT_TRUE(office.ok() && mac.ok());
  ASSERT_TRUE(ip({"link", "add", "rvzbr0", "type", "bridge"}));
  ASSERT_TRUE(ip({"link", "set", office.link(), "master", "rvzbr0"}));
  ASSERT_TRUE(ip({"link", "set", mac.link(), "master", "rvzbr0"}));
  for (const auto& l : {office.link(), mac.link(), std::string("rvzbr0")}) ASSERT_TRUE(ip({"link", "set", l, "up"}));
  struct BridgeGone {
    ~BridgeGone() { ip({"link", "del", "rvzbr0"}); }
  } bridgeGone;

  // Each page answers once its service has started; the office's names
  // its queue once its CUPS has answered.
  std::string reply;
  ASSERT_TRUE(office.waitPage(
      "/api/sharing", [](const std::string& b) { return b.find("Office_Laser") != std::string::npos; }, &reply))
      << reply << office.log();
  ASSERT_TRUE(mac.waitPage("/api/state", [](const std::string&) { return true; }, &reply)) << reply << mac.log();
  const std::string share =
      std::string(R"({"enabled":true,"port":9640,"key":")") + kKey + R"(","printers":["Office_Laser"]})";
  ASSERT_EQ(office.action("/api/share", share), "{\"ok\":true}\n");
  ASSERT_TRUE(office.waitLog("共享端已在端口 9640 监听")) << office.log();

  // The office computer's identity, as its own page shows it.
  auto sharing = parse(office.get("/api/sharing"));
  ASSERT_TRUE(sharing.is_object() && sharing.contains("identity")) << sharing.dump();
  const std::string officeId = sharing["identity"];
  ASSERT_TRUE(tlsid::ValidIdentity(officeId)) << officeId;

  // Added: the record keeps that identity, the page shows it.
  std::string added = mac.action("/api/add", std::string(R"({"addr":"10.78.0.1","key":")") + kKey +
                                                 R"(","printer":"Office_Laser","name":"Office Laser"})");
  ASSERT_EQ(added, "{\"ok\":true,\"name\":\"Office Laser\"}\n") << mac.log();
  auto cfg = parse(readFile(dir.path() + "/mac/config.json"));
  ASSERT_TRUE(cfg.is_object());
  EXPECT_EQ(cfg["remotes"][0]["identity"], officeId);
  const std::string id = cfg["remotes"][0]["id"];
  const std::string queue = cfg["remotes"][0]["queue"];
  EXPECT_EQ(parse(mac.get("/api/state"))["remotes"][0]["identity"], officeId);
  ASSERT_TRUE(mac.waitLog("本机端口 19640")) << mac.log();

  std::string page = dir.path() + "/page.pdf";
  ASSERT_TRUE(base::WriteFileAtomic(page, macprint::TestPagePDF("mac", std::chrono::system_clock::now()), 0644));
  auto print = [&](const std::string& title) {
    std::string r = mac.run(macprint::kLp, {"-d", queue, "-t", title, page});
    EXPECT_EQ(r.rfind("ok\n", 0), 0u) << r;
  };
  const std::string idChanged = "对方电脑的身份变了，作业没有发出";

  // The office computer stops sharing and a plain-only host takes its port.
  ASSERT_EQ(office.action("/api/share", R"({"enabled":false,"port":9640,"printers":[]})"), "{\"ok\":true}\n");
  ASSERT_TRUE(office.waitLog("共享已关闭")) << office.log();
  {
    auto strangerPlain = takePort(office.pid(), dir.path() + "/plain", {});
    Stranger& plain = *strangerPlain;
    ASSERT_TRUE(plain.ok()) << plain.log();
    print("first.pdf");
    ASSERT_TRUE(mac.waitLog("身份变了", kJobLimit)) << mac.log();
    ASSERT_TRUE(waitFor([&] { return mac.get("/api/state").find(idChanged) != std::string::npos; }, kStartLimit))
        << mac.get("/api/state");
    EXPECT_NE(mac.log().find(tlsid::ShortIdentity(officeId)), std::string::npos) << mac.log();
    // A ping sees it too; with no identity shown there is nothing to trust.
    auto ping = parse(mac.action("/api/ping", "{\"id\":\"" + id + "\"}"));
    EXPECT_EQ(ping["identityChanged"], true) << ping.dump();
    auto trust = parse(mac.action("/api/trust", "{\"id\":\"" + id + "\"}"));
    EXPECT_NE(trust.value("error", std::string()).find("没有可以信任的新身份"), std::string::npos) << trust.dump();
    EXPECT_TRUE(plain.jobs().empty());
    EXPECT_EQ(plain.history(), "");
  }

  // Another computer with TLS and a key pair of its own takes the port.
  std::string otherId;
  {
    auto strangerTLS = takePort(office.pid(), dir.path() + "/tls", {"-tls"});
    Stranger& tls = *strangerTLS;
    ASSERT_TRUE(tls.ok()) << tls.log();
    print("second.pdf");
    auto ping = parse(mac.action("/api/ping", "{\"id\":\"" + id + "\"}"));
    EXPECT_EQ(ping["identityChanged"], true) << ping.dump();
    ASSERT_TRUE(waitFor([&] { return parse(mac.get("/api/state"))["waiting"].size() == 2; }, kJobLimit))
        << mac.get("/api/state") << mac.log();
    auto st = parse(mac.get("/api/state"));
    for (const auto& w : st["waiting"]) EXPECT_EQ(w["error"], idChanged) << st.dump();
    EXPECT_EQ(st["remotes"][0]["identityChanged"], true) << st.dump();
    otherId = st["remotes"][0].value("newIdentity", std::string());
    EXPECT_TRUE(tlsid::ValidIdentity(otherId)) << st.dump();
    EXPECT_NE(otherId, officeId);
    // The log names both identities in one line.
    bool both = false;
    std::string log = mac.log();
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
      std::string line = log.substr(at, end - at);
      both |= line.find(tlsid::ShortIdentity(officeId)) != std::string::npos &&
              line.find(tlsid::ShortIdentity(otherId)) != std::string::npos;
    }
    EXPECT_TRUE(both) << log;
    EXPECT_TRUE(tls.jobs().empty());
    EXPECT_EQ(tls.history(), "");
  }
  // Nothing reached the office computer meanwhile.
  EXPECT_EQ(readFile(dir.path() + "/office/jobs.log").find("\"dir\":\"in\""), std::string::npos);

  // The office computer is back with its identity: each job prints once.
  ASSERT_EQ(office.action("/api/share", share), "{\"ok\":true}\n");
  ASSERT_TRUE(waitFor([&] { return count(readFile(dir.path() + "/office/jobs.log"), "\"dir\":\"in\"") >= 2; },
                      kJobLimit))
      << mac.log() << office.log();
  ASSERT_TRUE(waitFor([&] { return parse(mac.get("/api/state"))["waiting"].empty(); }, kStartLimit))
      << mac.get("/api/state");
  std::this_thread::sleep_for(15s);  // a repeat would have come by now (a probe every 10 s)
  std::string officeJobs = readFile(dir.path() + "/office/jobs.log");
  EXPECT_EQ(count(officeJobs, "\"dir\":\"in\""), 2u) << officeJobs;
  EXPECT_EQ(count(officeJobs, "first.pdf"), 1u) << officeJobs;
  EXPECT_EQ(count(officeJobs, "second.pdf"), 1u) << officeJobs;
  auto st = parse(mac.get("/api/state"));
  EXPECT_FALSE(st["remotes"][0].contains("identityChanged")) << st.dump();
  EXPECT_EQ(st["remotes"][0]["identity"], officeId);

  // A share host of another edition (plain, no identity) at another address
  // of the office network: added without identity, printed to as before.
  ASSERT_EQ(office.action("/api/share", R"({"enabled":false,"port":9640,"printers":[]})"), "{\"ok\":true}\n");
  ASSERT_TRUE(office.waitLog("共享已关闭")) << office.log();
  auto strangerOld = takePort(office.pid(), dir.path() + "/old", {});
  Stranger& old = *strangerOld;
  ASSERT_TRUE(old.ok()) << old.log();
  ASSERT_EQ(mac.action("/api/remove", "{\"id\":\"" + id + "\"}"), "{\"ok\":true}\n");
  added = mac.action("/api/add", std::string(R"({"addr":"10.78.0.1","key":")") + kKey +
                                     R"(","printer":"Office_Laser","name":"Old Edition"})");
  ASSERT_EQ(added, "{\"ok\":true,\"name\":\"Old Edition\"}\n") << mac.log();
  std::string text = readFile(dir.path() + "/mac/config.json");
  EXPECT_EQ(text.find("\"identity\""), std::string::npos) << text;
  cfg = parse(text);
  const std::string oldQueue = cfg["remotes"][0]["queue"];
  ASSERT_TRUE(mac.waitLog("「Old Edition」→ OFFICE「Office_Laser」已就绪")) << mac.log();
  std::string r = mac.run(macprint::kLp, {"-d", oldQueue, "-t", "third.pdf", page});
  ASSERT_EQ(r.rfind("ok\n", 0), 0u) << r;
  ASSERT_TRUE(waitFor([&] { return old.jobs().size() == 2; }, kJobLimit)) << mac.log() << old.log();  // job and its .json
}

}  // namespace
