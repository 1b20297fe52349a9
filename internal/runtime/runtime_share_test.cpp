// The supervisor keeps the share host in step with the configuration file:
// started, reconfigured in place, restarted on a new port, stopped.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/rprint/config.h"
#include "internal/sharehost/testing/host_env.h"
#include "internal/runtime/runtime.h"

namespace runtime {
namespace {

using namespace sharehost::testing;

// A port that nothing listens on right now.
// A port the share host can listen on (on every address), below the range
// the system hands out to outgoing connections: a port from that range may
// be some other program's connection's own port a moment later, which
// makes the share host's bind fail.
int freePort() {
  static std::mt19937 pick(std::random_device{}());
  for (;;) {
    const int port = std::uniform_int_distribution<int>(20000, 32000)(pick);
    asio::io_context io;
    boost::system::error_code ec;
    tcp::acceptor a(io);
    a.open(tcp::v4(), ec);
    if (!ec) a.bind(tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)), ec);
    if (!ec) return port;
  }
}

struct RuntimeFixture {
  TempDir dir;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<rprint::testing::FakeSpooler> spool = std::make_shared<rprint::testing::FakeSpooler>();
  Runtime rt;
  base::testing::LogCapture logs;
  rprint::Config cfg;

  RuntimeFixture() {
    ::setenv("RVZ_DATA_DIR", dir.path().c_str(), 1);
    spool->SetPrinters({Printer("HP"), Printer("Canon")});
    rt.CfgPath = dir.path() + "/config.json";
    rt.Spool = spool;
    rt.Log = std::make_shared<rprint::JobLog>(dir.path() + "/jobs.log", rprint::kJobLogMax);
    rt.Name = "MAC";
    rt.Version = "1.0.0";
    rt.Executor = ioc.get_executor();
    rt.PollInterval = std::chrono::milliseconds(20);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~RuntimeFixture() {
    rt.Stop();
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
    ::unsetenv("RVZ_DATA_DIR");
  }
  void Save() {
    auto st = rprint::SaveConfig(rt.CfgPath, cfg);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  void Share(bool on, int port, std::string key, std::vector<std::string> printers) {
    cfg.Share.Enabled = on;
    cfg.Share.Port = port;
    cfg.Share.Key = std::move(key);
    cfg.Share.Printers = std::move(printers);
    Save();
  }
};

// Whether /v1/info on `port` answers with "authorized" true for `key`.
bool authorizedOn(int port, const std::string& key) {
  try {
    auto r = Get(port, "/v1/info", {{"X-VeziZadud-Key", key}});
    return r.status == 200 && r.body.find("\"authorized\":true") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

bool listening(int port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

TEST(RuntimeShare, FollowsTheFile) {
  RuntimeFixture f;
  const int port = freePort();
  f.Share(true, port, "k1", {"HP", "Canon"});
  f.rt.Start();
  const std::string started = "共享端已在端口 " + std::to_string(port) + " 监听，共享 [HP Canon]";
  EXPECT_EQ(f.logs.Count(started), 1) << f.logs.All();
  EXPECT_TRUE(authorizedOn(port, "k1"));

  // A new key and printer list: same host, settings apply to the next request.
  Client kept(port);
  ASSERT_EQ(kept.Do(http::verb::get, "/v1/info").status, 200);
  f.Share(true, port, "k2", {"HP"});
  ASSERT_TRUE(WaitFor([&] { return authorizedOn(port, "k2"); }));
  EXPECT_FALSE(authorizedOn(port, "k1"));
  auto again = kept.Do(http::verb::get, "/v1/info", {{"X-VeziZadud-Key", "k2"}});
  EXPECT_TRUE(again.complete) << "the host was restarted: " << again.error;
  EXPECT_NE(again.body.find("\"printers\":[{\"name\":\"HP\""), std::string::npos) << again.body;
  EXPECT_EQ(f.logs.Count("监听"), 1);

  // A new port: the old host goes, a new one listens.
  const int port2 = freePort();
  f.Share(true, port2, "k2", {"HP"});
  ASSERT_TRUE(WaitFor([&] { return f.logs.Count("共享端已在端口 " + std::to_string(port2)) == 1; }))
      << f.logs.All();
  EXPECT_FALSE(listening(port));
  EXPECT_TRUE(authorizedOn(port2, "k2"));

  // Off: stopped and said once; off again: nothing more.
  f.Share(false, port2, "k2", {"HP"});
  ASSERT_TRUE(WaitFor([&] { return f.logs.Count("共享已关闭") == 1; }));
  EXPECT_FALSE(listening(port2));
  // Another change while off; a remote added with it shows, through its
  // forwarder's log line, that the change has been applied.
  rprint::Remote r;
  r.ID = "r1";
  r.HostName = "OFFICE";
  r.Printer = "HP";
  r.LocalName = "HP_OFFICE";
  r.LocalPort = freePort();
  r.Addrs = std::vector<std::string>{"127.0.0.1"};
  f.cfg.Remotes = std::vector<rprint::Remote>{r};
  f.Share(false, port2, "k3", {});
  ASSERT_TRUE(WaitFor([&] { return f.logs.Count("「HP_OFFICE」→ OFFICE「HP」已就绪") == 1; })) << f.logs.All();
  EXPECT_EQ(f.logs.Count("共享已关闭"), 1);
}

// The share host started anew on another port while the old one still
// hands a job to the print system: the old one's token reaches the new
// one, whose answer to the sender's retry prints nothing.
TEST(RuntimeShare, ATokenOfAPrintInFlightReachesTheHostOnTheNewPort) {
  RuntimeFixture f;
  auto pdf = std::make_shared<rprint::testing::FakePDFPrinter>();
  f.rt.PDF = pdf;
  // The old host's stop gives up waiting for the print soon.
  f.rt.ShareLimits.StopWait = std::chrono::milliseconds(200);
  std::promise<void> entered;
  std::promise<void> go;
  auto goFuture = go.get_future().share();
  std::atomic<int> calls{0};
  pdf->OnPrint([&] {
    if (calls++ == 0) {
      entered.set_value();
      goFuture.wait();
    }
  });
  const std::string token = "0123456789abcdef0123456789abcdef";
  auto print = [&token](int port) {
    return Post(port, "/v1/print-pdf?printer=HP&doc=report", Gzip("%PDF-1.7 report"),
                {{"X-VeziZadud-Job", token}});
  };
  const int port = freePort();
  f.Share(true, port, "", {"HP"});
  f.rt.Start();
  ASSERT_TRUE(WaitFor([&] { return listening(port); }));
  auto first = std::async(std::launch::async, [&] { return print(port); });
  entered.get_future().wait();

  const int port2 = freePort();
  f.Share(true, port2, "", {"HP"});
  ASSERT_TRUE(WaitFor([&] { return f.logs.Count("共享端已在端口 " + std::to_string(port2)) == 1; }))
      << f.logs.All();
  go.set_value();
  (void)first.get();  // its answer may be lost with the old host's connection
  // The old host notes the token once the print system has the job.
  ASSERT_TRUE(WaitFor([&] {
    return base::ReadFile(f.dir.path() + "/delivered.log").value_or("").find(token) != std::string::npos;
  }));

  Reply retry = print(port2);
  EXPECT_EQ(retry.status, 200) << retry.body;
  EXPECT_EQ(retry.body, "{\"ok\":true,\"job\":0}\n");
  EXPECT_EQ(pdf->Jobs().size(), 1u) << "the retry printed the job a second time";
}

TEST(RuntimeShare, TakenPortIsLoggedAndRetriedAfterTheNextChange) {
  RuntimeFixture f;
  asio::io_context io;
  auto holder = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = holder->local_endpoint().port();
  f.Share(true, port, "", {"HP"});
  f.rt.Start();
  const std::string failed = "共享端启动失败: 监听端口 " + std::to_string(port) + " 失败（可能被占用）: ";
  EXPECT_EQ(f.logs.Count(failed), 1) << f.logs.All();

  // Once the port is free, the next change of the file starts the host.
  holder.reset();
  f.Share(true, port, "k", {"HP"});
  ASSERT_TRUE(WaitFor([&] { return f.logs.Count("共享端已在端口 " + std::to_string(port)) == 1; }))
      << f.logs.All();
  EXPECT_TRUE(authorizedOn(port, "k"));
}

TEST(RuntimeShare, StopStopsTheHostAndMissingFileMeansOff) {
  RuntimeFixture f;
  const int port = freePort();
  f.Share(true, port, "", {});
  f.rt.Start();
  ASSERT_TRUE(listening(port));
  std::filesystem::remove(f.rt.CfgPath);
  ASSERT_TRUE(WaitFor([&] { return f.logs.Count("共享已关闭") == 1; }));
  EXPECT_FALSE(listening(port));

  f.Share(true, port, "", {});
  ASSERT_TRUE(WaitFor([&] { return listening(port); }));
  f.rt.Stop();
  EXPECT_FALSE(listening(port));
}

TEST(RuntimeShare, IdentityMadeWhenSharingStartsAndKept) {
  RuntimeFixture f;
  const std::string cert = f.dir.path() + "/host-cert.pem";
  const std::string key = f.dir.path() + "/host-key.pem";
  const int port = freePort();
  f.Share(true, port, "", {"HP"});
  f.rt.Start();
  ASSERT_TRUE(WaitFor([&] { return listening(port); }));
  auto id = tlsid::LoadOrCreateHostIdentity(f.dir.path());
  ASSERT_TRUE(id);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Get(port, "/v1/info").headers[rprint::kIdentityHeader], id->Identity);

  // Off and on again on another port: the same identity.
  f.Share(false, port, "", {"HP"});
  ASSERT_TRUE(WaitFor([&] { return f.logs.Count("共享已关闭") == 1; }));
  const int port2 = freePort();
  f.Share(true, port2, "", {"HP"});
  ASSERT_TRUE(WaitFor([&] { return listening(port2); }));
  EXPECT_EQ(Get(port2, "/v1/info").headers[rprint::kIdentityHeader], id->Identity);

  // A damaged certificate: said once, left as it is, and the host still
  // shares over plain HTTP, without an identity.
  f.Share(false, port2, "", {"HP"});
  ASSERT_TRUE(WaitFor([&] { return f.logs.Count("共享已关闭") == 2; }));
  ASSERT_TRUE(base::WriteFileAtomic(cert, "damaged\n", 0644));
  const int port3 = freePort();
  f.Share(true, port3, "", {"HP"});
  ASSERT_TRUE(WaitFor([&] { return listening(port3); }));
  EXPECT_EQ(f.logs.Count("共享端证书不可用，只接受明文连接: 共享端证书 " + cert + " 已损坏"), 1) << f.logs.All();
  auto r = Get(port3, "/v1/info");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.count(rprint::kIdentityHeader), 0u);
  EXPECT_EQ(base::ReadFile(cert).value_or(""), "damaged\n");
}

}  // namespace
}  // namespace runtime
