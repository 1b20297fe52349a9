/*
 * Retries the removal of left print queues and logs the outcome. Run loops on its caller's thread,
 * calling Once until Stop sets the flag and wakes it. mu is released during a pass, so Stop need
 * not wait for one to finish.
 */
#include "cmd/print-service/left_queues.h"

#include <filesystem>
#include <set>

#include "internal/base/log.h"
#include "internal/macprint/cups.h"
#include "internal/rprint/config.h"

namespace daemon_ {

void leftQueues::Once() {
  std::lock_guard edit(rprint::ConfigEditMutex());
  std::error_code ec;
  if (!std::filesystem::exists(cfgPath, ec)) return;
  auto cfg = rprint::LoadConfig(cfgPath);
  if (!cfg) return;  // the supervisor reports it
  std::set<std::string> pending;
  for (const auto& [queue, outcome] : macprint::RemoveLeftQueues(cfg->RemoteList())) {
    if (outcome) {
      base::Logf("已删除打印队列 {}（它的远程打印机之前已删除）", queue);
      continue;
    }
    pending.insert(queue);
    const std::string& text = outcome.error().message();
    if (reported[queue] == text) continue;
    reported[queue] = text;
    if (macprint::CupsNoAnswer(outcome.error())) {
      base::Logf("打印队列 {} 的远程打印机已删除，打印系统恢复后再删队列: {}", queue, text);
    } else {
      base::Logf("删除打印队列 {} 失败: {}", queue, text);
    }
  }
  // Forgets queues that are no longer pending, so a later failure with the same text is logged
  // again.
  std::erase_if(reported, [&](const auto& kv) { return !pending.count(kv.first); });
}

void leftQueues::Run(std::chrono::milliseconds interval) {
  std::unique_lock lk(mu);
  while (!stopped) {
    // The wait comes first: Run makes its first pass after one interval.
    if (wake.wait_for(lk, interval, [this] { return stopped; })) return;
    lk.unlock();
    Once();
    lk.lock();
  }
}

void leftQueues::Stop() {
  {
    std::lock_guard lk(mu);
    stopped = true;
  }
  wake.notify_all();
}

}  // namespace daemon_
