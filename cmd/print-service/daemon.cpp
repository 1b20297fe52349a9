#include "daemon.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <ostream>

#include "cli.h"
#include "internal/base/file.h"
#include "internal/base/fold.h"
#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/macprint/run.h"
#include "internal/rprint/config.h"
#include "internal/rprint/spool.h"

namespace daemon_ {

namespace {
constexpr std::chrono::seconds kComputerNameTimeout{10};
constexpr const char* kFallbackName = "Mac";
constexpr const char* kLocalSuffix = ".local";
}  // namespace

std::string computerName() {
  auto cmd = base::platform::ComputerNameCommand();
  if (!cmd.empty()) {
    std::vector<std::string> args(cmd.begin() + 1, cmd.end());
    auto r = macprint::run(kComputerNameTimeout, cmd[0], args);
    if (r.ok() && !r.output.empty()) return r.output;
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return kFallbackName;
  std::string name = host;
  if (name.size() >= 6 && name.compare(name.size() - 6, 6, kLocalSuffix) == 0) {
    name.resize(name.size() - 6);
  }
  return name;
}

int removeQueues(std::ostream& out, std::ostream& err) {
  auto cfg = rprint::LoadConfig(base::platform::DataPath(rprint::kConfigFileName));
  if (!cfg) return 0;
  for (const auto& r : cfg->RemoteList()) {
    std::string q = r.QueueName();
    (void)q;
    // Queue removal joins here once the print-system adapter exists.
  }
  return 0;
}

int runDaemon() {
  // SIGTERM and SIGINT are taken by sigwait below; block them before any
  // thread starts so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  if (::geteuid() != 0) base::Log("提示：后台服务没有以 root 运行，添加 / 删除打印机会失败");

  std::string dataDir = base::platform::DataDir();
  if (auto st = base::MkdirAll(dataDir, 0755); !st) {
    base::Logf("建数据目录失败: {}", st.error().message());
    return 1;
  }
  base::Logf("Dazozazu Mac 版 {} 启动", cli::kVersion);

  std::string cfgPath = base::platform::DataPath(rprint::kConfigFileName);
  if (auto cfg = rprint::LoadConfig(cfgPath)) {
    // Queue restoration joins here once the print-system adapter exists.
  }

  auto jobLog = std::make_shared<rprint::JobLog>(base::platform::DataPath(rprint::kJobLogFileName),
                                                 rprint::kJobLogMax);
  std::string name = computerName();
  (void)name;

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  base::Log("收到退出信号，停止服务");
  return 0;
}

}  // namespace daemon_
