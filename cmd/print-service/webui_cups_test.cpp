// Adding, checking and removing remote printers through the API against a
// real CUPS daemon and a real share host (the test share host), inside a
// network and mount namespace of the test's own with a private cupsd.
// ctest: labels=cups timeout=300 wrap=scripts/sandbox.sh needs=print-service,rvz-test-share-host
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <filesystem>
#include <optional>
#include <thread>

#include "cmd/print-service/launcher.h"
#include "cmd/print-service/testing/child.h"
#include "cmd/print-service/testing/webui_harness.h"
#include "cmd/print-service/webui.h"
#include "internal/base/file.h"
#include "internal/base/testing/scratch.h"
#include "internal/macprint/run.h"
#include "internal/rprint/config.h"
#include "internal/runtime/runtime.h"
#include "internal/rprint/joblog.h"

namespace {

namespace fs = std::filesystem;
using webui_test::Action;

constexpr int kRawHostPort = 9650;

bool lpstat(const std::vector<std::string>& args, std::string* out = nullptr) {
  auto r = macprint::run(macprint::kLpstatTimeout, macprint::kLpstat, args);
  if (out) *out = r.output;
  return r.ok();
}

// Waits until something accepts connections on 127.0.0.1:port.
bool waitListening(int port, std::chrono::seconds limit = testing_support::kStartLimit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (launcher::uiAlive(port, std::chrono::milliseconds(200))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits until the test share host `host` accepts connections on `port`;
// false at once when it has ended.
bool hostListening(testing_support::Child& host, int port) {
  return host.WaitReady([port] { return launcher::uiAlive(port, std::chrono::milliseconds(200)); });
}

// This computer shares no printers of its own here.
class NoPrinters : public rprint::Spooler {
 public:
  base::Result<std::vector<rprint::PrinterInfo>> Printers() override { return std::vector<rprint::PrinterInfo>{}; }
  base::Result<int64_t> PrintRaw(const std::string&, const std::string&, base::Reader&, const std::string&) override {
    return base::Fail("no printers");
  }
  base::Result<rprint::DriverPkg> DriverPackage(const std::string&) override { return base::Fail("no printers"); }
};

class WebUICups : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::getenv("RVZ_IN_SANDBOX"), std::string("1")) << "run through scripts/sandbox.sh";
    dir = scratch.path();
    ::setenv("RVZ_DATA_DIR", dir.c_str(), 1);
    std::string bin = std::string(RVZ_BINARY_DIR) + "/rvz-test-share-host";
    ASSERT_TRUE(fs::exists(bin)) << bin;
    office = std::make_unique<testing_support::Child>(std::vector<std::string>{
        bin, "-dir", dir + "/office-jobs", "-printer", "Office Laser", "-printer", "Color", "-port", "9640", "-key",
        "k3y", "-name", "OFFICE-PC", "-duplex", "-color"});
    old = std::make_unique<testing_support::Child>(std::vector<std::string>{
        bin, "-dir", dir + "/old-jobs", "-printer", "Laser", "-port", std::to_string(kRawHostPort), "-name", "OLD-PC",
        "-raw-only"});
    ASSERT_TRUE(hostListening(*office, 9640)) << office->Stderr();
    ASSERT_TRUE(hostListening(*old, kRawHostPort)) << old->Stderr();

    webui::Settings s;
    s.cfgPath = dir + "/config.json";
    s.jobsPath = dir + "/jobs.log";
    server = std::make_unique<webui_test::Server>(s, "测试 Mac");
    s.sharePort = kRawHostPort;
    oldServer = std::make_unique<webui_test::Server>(s, "测试 Mac");

    // The service's supervisor, which starts a forwarder for each remote
    // that the configuration file lists.
    work.emplace(io.get_executor());
    ioThread = std::thread([this] { io.run(); });
    rt.CfgPath = dir + "/config.json";
    rt.Spool = std::make_shared<NoPrinters>();
    rt.Log = std::make_shared<rprint::JobLog>(dir + "/jobs.log", 300);
    rt.Name = "测试 Mac";
    rt.Version = "1.0.0";
    rt.Executor = io.get_executor();
    rt.Start();
  }
  void TearDown() override {
    rt.Stop();
    work.reset();
    io.stop();
    if (ioThread.joinable()) ioThread.join();
    server.reset();
    oldServer.reset();
    for (const char* q : {"Viri_Office_Laser", "Viri_Color"}) {
      (void)macprint::run(macprint::kLpadminTimeout, macprint::kLpadmin, {"-x", q});
    }
    office.reset();
    old.reset();
  }
  std::string add(const std::string& body, webui_test::Server* via = nullptr) {
    return Action((via ? via : server.get())->port(), "/api/add", body).body;
  }
  rprint::Config config() {
    auto c = rprint::LoadConfig(dir + "/config.json");
    EXPECT_TRUE(c);
    return c ? *c : rprint::Config{};
  }

  base::testing::TempDir scratch;
  std::string dir;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread ioThread;
  runtime::Runtime rt;
  std::unique_ptr<testing_support::Child> office, old;
  std::unique_ptr<webui_test::Server> server, oldServer;
};

TEST_F(WebUICups, AddCheckAndRemoveThroughTheAPI) {
  // Refusals that leave everything as it was.
  EXPECT_EQ(add(R"({"addr":"127.0.0.1","key":"wrong","printer":"Office Laser"})"), "{\"error\":\"访问口令不对\"}\n");
  EXPECT_EQ(add(R"({"addr":"127.0.0.1","key":"k3y","printer":"office laser"})"),
            "{\"error\":\"对方没有共享打印机「office laser」\"}\n");
  EXPECT_EQ(add(R"({"addr":"127.0.0.1","printer":"Laser"})", oldServer.get()),
            "{\"error\":\"对方电脑上的 Dazozazu 版本太旧，不支持 Mac 打印。请在对方电脑上安装最新的安装版后再添加。\"}\n");
  EXPECT_FALSE(fs::exists(dir + "/config.json"));

  // A real add: the queue with its description file, then the record.
  ASSERT_EQ(add(R"({"addr":"127.0.0.1","key":" k3y ","printer":"Office Laser","name":"前台激光"})"),
            "{\"ok\":true,\"name\":\"前台激光\"}\n");
  // The supervisor notices the saved file and the forwarder listens.
  EXPECT_TRUE(waitListening(19640));
  std::string out;
  EXPECT_TRUE(lpstat({"-p", "Viri_Office_Laser"}));
  ASSERT_TRUE(lpstat({"-v", "Viri_Office_Laser"}, &out));
  EXPECT_THAT(out, ::testing::HasSubstr("socket://127.0.0.1:19640"));
  std::string ppdPath = dir + "/ppd/Viri_Office_Laser.ppd";
  auto ppd = base::ReadFile(ppdPath);
  ASSERT_TRUE(ppd);
  // Built from the host's capabilities: its two papers, not the common six.
  EXPECT_THAT(*ppd, ::testing::HasSubstr("*PageSize A4/"));
  EXPECT_THAT(*ppd, ::testing::HasSubstr("*PageSize Letter/"));
  EXPECT_THAT(*ppd, ::testing::Not(::testing::HasSubstr("*PageSize Legal/")));
  struct stat st;
  ASSERT_EQ(::stat(ppdPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto cfg = config();
  ASSERT_EQ(cfg.RemoteList().size(), 1u);
  const auto& rec = cfg.RemoteList()[0];
  EXPECT_EQ(rec.HostName, "OFFICE-PC");
  ASSERT_FALSE(rec.AddrList().empty());
  EXPECT_EQ(rec.AddrList()[0], "127.0.0.1");
  EXPECT_EQ(rec.Port, 9640);
  EXPECT_EQ(rec.Key, "k3y");
  EXPECT_EQ(rec.Printer, "Office Laser");
  EXPECT_EQ(rec.LocalName, "前台激光");
  EXPECT_EQ(rec.LocalPort, 19640);
  EXPECT_EQ(rec.Mode, "pdf");
  EXPECT_EQ(rec.Queue, "Viri_Office_Laser");
  struct stat cst;
  ASSERT_EQ(::stat((dir + "/config.json").c_str(), &cst), 0);
  EXPECT_EQ(cst.st_mode & 0777, 0600u);

  // The same printer again.
  EXPECT_EQ(add(R"({"addr":"127.0.0.1","key":"k3y","printer":"Office Laser"})"),
            "{\"error\":\"这台打印机已经添加过了（本机名字「前台激光」）\"}\n");

  // A failed save takes the new queue away again.
  std::string before = *base::ReadFile(dir + "/config.json");
  ASSERT_TRUE(fs::create_directory(dir + "/config.json.tmp"));
  EXPECT_THAT(add(R"({"addr":"127.0.0.1","key":"k3y","printer":"Color"})"),
              ::testing::StartsWith("{\"error\":\"保存设置失败: "));
  EXPECT_FALSE(lpstat({"-p", "Viri_Color"}));
  EXPECT_FALSE(fs::exists(dir + "/ppd/Viri_Color.ppd"));
  EXPECT_EQ(*base::ReadFile(dir + "/config.json"), before);
  fs::remove(dir + "/config.json.tmp");

  // State and the test page through the real queue.
  auto state = webui_test::Send(server->port(), "GET", "/api/state");
  EXPECT_THAT(state.body, ::testing::HasSubstr("\"queue\":\"Viri_Office_Laser\""));
  EXPECT_THAT(state.body, ::testing::HasSubstr("\"queueOK\":true,\"needKey\":true"));
  EXPECT_EQ(state.body.find("k3y"), std::string::npos);
  EXPECT_EQ(Action(server->port(), "/api/test", "{\"id\":\"" + rec.ID + "\"}").body, "{\"ok\":true}\n");
  // The job may already have gone through to the share host: completed
  // jobs count too.
  ASSERT_TRUE(lpstat({"-W", "all", "-o", "Viri_Office_Laser"}, &out));
  EXPECT_THAT(out, ::testing::HasSubstr("Viri_Office_Laser-"));

  // The queue deleted behind the service's back.
  ASSERT_TRUE(macprint::run(macprint::kLpadminTimeout, macprint::kLpadmin, {"-x", "Viri_Office_Laser"}).ok());
  state = webui_test::Send(server->port(), "GET", "/api/state");
  EXPECT_THAT(state.body, ::testing::HasSubstr("\"queueOK\":false"));
  EXPECT_THAT(state.body, ::testing::HasSubstr("\"localName\":\"前台激光\""));

  // Removing it anyway succeeds and deletes the record and the description file.
  EXPECT_EQ(Action(server->port(), "/api/remove", "{\"id\":\"" + rec.ID + "\"}").body, "{\"ok\":true}\n");
  EXPECT_TRUE(config().RemoteList().empty());
  EXPECT_FALSE(fs::exists(ppdPath));
}

}  // namespace
