#include "daemon.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "cli.h"
#include "left_queues.h"
#include "waiting_summary.h"
#include "internal/base/dirlock.h"
#include "internal/base/file.h"
#include "internal/base/fold.h"
#include "internal/base/log.h"
#include "internal/base/openfiles.h"
#include "internal/base/platform.h"
#include "internal/base/task.h"
#include "internal/macprint/cups.h"
#include "internal/macprint/hold.h"
#include "internal/macprint/ipp.h"
#include "internal/macprint/pdf_printer.h"
#include "internal/macprint/queues.h"
#include "internal/macprint/run.h"
#include "internal/macprint/share_spooler.h"
#include "internal/macprint/spooler.h"
#include "internal/rprint/config.h"
#include "internal/runtime/runtime.h"
#include "internal/rprint/joblog.h"
#include "webui.h"

#include <boost/asio.hpp>

#include <atomic>
#include <future>
#include <thread>

namespace daemon_ {

// The forwarders' private spool folder (job copies and held jobs).
constexpr const char* kHeldDirName = "held";

namespace {
constexpr std::chrono::seconds kComputerNameTimeout{10};
constexpr const char* kFallbackName = "Mac";
constexpr const char* kLocalSuffix = ".local";
// Threads that run the network tasks (forwarders, share host, web UI).
constexpr int kNetworkThreads = 4;
// How long the stop waits for the web UI's server to close, counted from
// the signal; the runtime's stop (jobs finishing and handed back) runs
// meanwhile and is bounded on its own, so that the service ends well
// within 30 seconds.
constexpr std::chrono::seconds kUIStopWait{10};
// Test-only: the service's acceptance tests shorten the forwarders' wait
// for a share host's answer (whole seconds) through this variable, so that
// a host that never answers is seen within the test's time.
constexpr const char* kTestReplyWaitVar = "RVZ_TEST_REPLY_WAIT";

std::chrono::milliseconds testReplyWait() {
  const char* v = std::getenv(kTestReplyWaitVar);
  if (v == nullptr || *v == '\0') return std::chrono::milliseconds(0);
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n <= 0 || n > 3600) {
    base::Logf("忽略 {}={}（应为 1～3600 的秒数）", kTestReplyWaitVar, v);
    return std::chrono::milliseconds(0);
  }
  base::Logf("测试设置: 等共享端回答最多 {} 秒", n);
  return std::chrono::seconds(n);
}
// One line on the limit of open files the service runs with.
void logOpenFiles(const base::OpenFileLimit& files) {
  if (files.now > files.before) {
    base::Logf("最多同时打开 {} 个文件（启动时 {} 个）", files.now, files.before);
  } else if (files.err != 0) {
    base::Logf("最多同时打开 {} 个文件（无法提高: {}）", files.now, std::strerror(files.err));
  } else {
    base::Logf("最多同时打开 {} 个文件", files.now);
  }
}
}  // namespace

std::string computerName() { return computerName(base::platform::ComputerNameCommand()); }

std::string computerName(const std::vector<std::string>& cmd) {
  if (!cmd.empty()) {
    std::vector<std::string> args(cmd.begin() + 1, cmd.end());
    // A warning on standard error is no part of the name.
    auto r = macprint::run(kComputerNameTimeout, cmd[0], args, macprint::Streams::OutputOnly);
    if (r.ok() && !r.output.empty()) return r.output;
  }
  std::string name = base::platform::HostName();
  if (name.empty()) return kFallbackName;
  if (name.size() >= 6 && name.compare(name.size() - 6, 6, kLocalSuffix) == 0) {
    name.resize(name.size() - 6);
  }
  return name;
}

int removeQueues(std::ostream& out, std::ostream& err) {
  auto cfg = rprint::LoadConfig(base::platform::DataPath(rprint::kConfigFileName));
  if (!cfg) return 0;
  // Before the queues go (and their jobs with them): how many jobs still
  // wait, and where.
  auto waiting = countWaiting(macprint::DefaultIppClient(), cfg->RemoteList(),
                              base::platform::DataPath(kHeldDirName));
  out << waitingText(waiting);
  out.flush();
  for (const auto& r : cfg->RemoteList()) {
    std::string q = r.QueueName();
    if (auto st = macprint::RemoveQueue(q); !st) {
      err << "删除打印队列 " << q << " 失败: " << st.error().message() << "\n";
    } else {
      out << "已删除打印队列 " << q << "（" << r.LocalName << "）\n";
    }
    out.flush();
    err.flush();
  }
  return 0;
}

void clearLeftovers(const std::string& heldDir, const rprint::Config& cfg) {
  std::set<std::string> ids;
  for (const auto& r : cfg.RemoteList()) ids.insert(r.ID);
  auto known = [&](std::string_view name) {
    // "<id>.json" is a remote's waiting list; "job-<id>-…" its copies,
    // "kept-<id>-…" the copies of its delivered jobs kept to be sent again.
    if (name.ends_with(".json") && ids.count(std::string(name.substr(0, name.size() - 5)))) return true;
    for (const auto& id : ids) {
      if (name.starts_with("job-" + id + "-") || name.starts_with("kept-" + id + "-")) return true;
    }
    return false;
  };
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(heldDir, ec)) {
    const std::string name = e.path().filename().string();
    bool ours = name.ends_with(".json") || name.starts_with("job-") || name.starts_with("kept-");
    if (!ours || known(name)) continue;
    std::error_code rmEc;
    if (std::filesystem::remove(e.path(), rmEc)) {
      base::Logf("删除已删打印机留下的文件 {}", e.path().string());
    } else if (rmEc) {
      base::Logf("删除已删打印机留下的文件 {} 失败: {}", e.path().string(), rmEc.message());
    }
  }
}

int runDaemon() {
  // SIGTERM and SIGINT are taken by sigwait below; block them before any
  // thread starts so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Before anything opens files: the forwarders' sockets, the scan's
  // probes and the share host's connections (whose number follows from
  // this limit) need more than a launch daemon's 256.
  const base::OpenFileLimit files = base::RaiseOpenFileLimit();

  if (::geteuid() != 0) base::Log("提示：后台服务没有以 root 运行，添加 / 删除打印机会失败");

  std::string dataDir = base::platform::DataDir();
  if (auto st = base::MkdirAll(dataDir, 0755); !st) {
    base::Logf("建数据目录失败: {}", st.error().message());
    return 1;
  }
  // A second service on the same directory would overwrite the first
  // one's files: it does not start.
  auto dirLock = base::LockDir(dataDir);
  if (!dirLock) {
    base::Logf("服务没有启动: {}", dirLock.error().message());
    return 1;
  }
  base::Logf("Dazozazu Mac 版 {} 启动", cli::kVersion);
  logOpenFiles(files);

  // Queues that the print system lost come back before any forwarder listens.
  std::string cfgPath = base::platform::DataPath(rprint::kConfigFileName);
  if (auto cfg = rprint::LoadConfig(cfgPath)) {
    macprint::RestoreQueues(cfg->RemoteList());
    clearLeftovers(base::platform::DataPath(kHeldDirName), *cfg);
  }
  // Queues of remotes removed while CUPS did not answer: now, and then
  // every few seconds until CUPS lets them go.
  leftQueues left(cfgPath);
  left.Once();
  std::thread leftSweeper([&left] { left.Run(); });

  auto ipp = std::make_shared<const macprint::ippClient>(macprint::DefaultIppClient());
  auto spooler = std::make_shared<macprint::Spooler>(ipp);
  auto jobLog = std::make_shared<rprint::JobLog>(base::platform::DataPath(rprint::kJobLogFileName),
                                                 rprint::kJobLogMax);

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < kNetworkThreads; ++i) {
    threads.emplace_back([&io] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          base::Logf("内部错误: {}", e.what());
        }
      }
    });
  }

  runtime::Runtime rt;
  rt.CfgPath = cfgPath;
  // The share host offers this computer's own queues; the forwarders ask
  // the client-side spooler about their jobs.
  rt.Spool = std::make_shared<macprint::ShareSpooler>(ipp);
  rt.CurrentJobs = spooler;
  rt.PDF = std::make_shared<macprint::PDFPrinter>(ipp);
  rt.Log = jobLog;
  rt.Name = computerName();
  rt.Version = cli::kVersion;
  rt.JobOptions = [spooler](const std::string& queue) { return spooler->JobOptions(queue); };
  rt.Executor = io.get_executor();
  rt.Holder = std::make_shared<macprint::Holder>();
  rt.Queues = std::make_shared<macprint::Queues>();
  rt.HeldDir = base::platform::DataPath(kHeldDirName);
  rt.FollowPath = base::platform::DataPath(delivery::kFollowFileName);
  rt.ReplyWait = testReplyWait();
  rt.Start();
  // Jobs that a stop or a crash of the service cut are sent again now that
  // the forwarders listen, rather than after the print system's retry delay.
  std::atomic<bool> stopping{false};
  std::thread retryCut([&stopping, ipp, cfgPath] {
    auto cfg = rprint::LoadConfig(cfgPath);
    if (!cfg) return;
    (void)macprint::RetryCutJobs(*ipp, cfg->RemoteList(), macprint::kCutJobSettle,
                                     [&stopping] { return stopping.load(); });
  });

  // The page is served once the forwarders listen.
  base::StopSignal uiStop;
  std::promise<void> uiDone;
  auto uiEnded = uiDone.get_future();
  auto serving = webui::serveUI(rt, uiStop);
  base::Spawn(io.get_executor(), std::move(serving),
              base::TaskEnd("设置网页异常结束", [&uiDone] { uiDone.set_value(); }));

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  base::Log("收到退出信号，停止服务");
  stopping = true;
  auto uiDeadline = std::chrono::steady_clock::now() + kUIStopWait;
  uiStop.Fire();
  // Stops taking jobs, lets the running ones finish or hands them back,
  // and keeps the waiting list on disk.
  rt.Stop();
  uiEnded.wait_until(uiDeadline);
  retryCut.join();
  left.Stop();
  leftSweeper.join();

  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace daemon_
