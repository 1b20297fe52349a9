// A forwarder's surroundings for tests: executor threads, a data directory
// with its job history, a print system that takes held jobs, and the log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/testing/scratch.h"
#include "internal/delivery/forward.h"
#include "internal/rprint/joblog.h"
#include "internal/remote/testing/print_client.h"

namespace delivery::testing {

using base::testing::WaitUntil;
using remote::testing::IoRunner;
using remote::testing::SendJob;

// Takes held jobs in memory, keeping a copy of each job's data. With a
// replay port, a release sends the job's data to that port again, as the
// print system does with a released job.
struct FakeHolder : rprint::JobHolder {
  std::mutex mu;
  std::atomic<int> replayPort{0};
  std::vector<std::chrono::steady_clock::time_point> releaseTimes;
  std::vector<std::thread> replays;
  std::vector<rprint::HeldJobSpec> holds;
  std::vector<std::string> data;
  std::vector<std::pair<std::string, int>> releases;
  std::vector<std::pair<std::string, int>> cancels;
  int next = 100;
  bool failHold = false;
  int failHolds = 0;  // the next so many holds fail
  // Runs at the start of each hold, outside the lock (a test holds a hand-back there).
  std::function<void()> beforeHold;
  std::function<void()> beforeRelease;  // the same for each release
  std::vector<int> cancelledJobs;  // jobs the print system cancelled itself
  std::vector<int> restartedJobs;  // jobs it sends anew after its own restart
  int unansweredEnds = 0;          // questions about a job's end left unanswered first
  std::vector<rprint::MarkedJob> heldMarked;  // held jobs that came from copies
  std::optional<rprint::PrintingJob> printingAt;  // the job the queue printed at any moment asked about

  Result<std::optional<rprint::PrintingJob>> PrintingAt(const std::string&,
                                                        std::chrono::system_clock::time_point) override {
    std::lock_guard lk(mu);
    return printingAt;
  }

  Result<std::vector<rprint::MarkedJob>> HeldMarked(const std::string&) override {
    std::lock_guard lk(mu);
    return heldMarked;
  }

  std::function<void()> beforeCancelled;  // the same for each question whether a job was cancelled

  Result<rprint::LocalSend> Sending(const std::string&, int id, std::chrono::system_clock::time_point) override {
    std::function<void()> gate;
    {
      std::lock_guard lk(mu);
      gate = beforeCancelled;
    }
    if (gate) gate();
    std::lock_guard lk(mu);
    if (unansweredEnds > 0) {
      --unansweredEnds;
      return base::Fail("查本机队列失败: 打印系统没有回答");
    }
    if (std::find(cancelledJobs.begin(), cancelledJobs.end(), id) != cancelledJobs.end()) return rprint::LocalSend::Cancelled;
    if (std::find(restartedJobs.begin(), restartedJobs.end(), id) != restartedJobs.end()) return rprint::LocalSend::Restarted;
    return rprint::LocalSend::Sending;
  }

  Result<int> Hold(const rprint::HeldJobSpec& job) override {
    std::function<void()> gate;
    {
      std::lock_guard lk(mu);
      gate = beforeHold;
    }
    if (gate) gate();
    std::lock_guard lk(mu);
    if (failHold) return base::Fail("lp: 打印系统不在");
    if (failHolds > 0) {
      failHolds--;
      return base::Fail("lp: 打印系统不在");
    }
    holds.push_back(job);
    data.push_back(base::ReadFile(job.Path).value_or("<unreadable>"));
    return next++;
  }
  Result<rprint::ReleaseOutcome> Release(const std::string& queue, int id) override {
    std::function<void()> gate;
    {
      std::lock_guard lk(mu);
      gate = beforeRelease;
    }
    if (gate) gate();
    std::lock_guard lk(mu);
    releases.emplace_back(queue, id);
    releaseTimes.push_back(std::chrono::steady_clock::now());
    if (int port = replayPort.load(); port > 0 && id >= 100 && id - 100 < static_cast<int>(data.size())) {
      replays.emplace_back([port, job = data[id - 100]] { SendJob(port, job, 64 * 1024, std::chrono::seconds(30)); });
    }
    return rprint::ReleaseOutcome::Released;
  }
  // Waits for the replays to end (their forwarder stopped or they finished).
  void JoinReplays() {
    std::vector<std::thread> list;
    {
      std::lock_guard lk(mu);
      list.swap(replays);
    }
    for (auto& t : list) t.join();
  }
  ~FakeHolder() override { JoinReplays(); }
  Result<void> Cancel(const std::string& queue, int id) override {
    std::lock_guard lk(mu);
    cancels.emplace_back(queue, id);
    return base::Ok();
  }
  // RestartCut's answers, one per call (Gone once they are used up), and
  // the jobs it was asked about.
  std::deque<rprint::CutJob> cutAnswers;
  std::vector<int> cutAsks;
  Result<rprint::CutJob> RestartCut(const std::string&, int id) override {
    std::lock_guard lk(mu);
    cutAsks.push_back(id);
    if (cutAnswers.empty()) return rprint::CutJob::Gone;
    rprint::CutJob a = cutAnswers.front();
    cutAnswers.pop_front();
    return a;
  }
  size_t Holds() {
    std::lock_guard lk(mu);
    return holds.size();
  }
  size_t Releases() {
    std::lock_guard lk(mu);
    return releases.size();
  }
};

using base::testing::LogCapture;

using base::testing::TempDir;

// Files in a directory, by name.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct ForwardEnv {
  IoRunner io{2};
  TempDir dir;
  LogCapture logs;
  std::shared_ptr<rprint::JobLog> jobLog = std::make_shared<rprint::JobLog>(dir.path() + "/jobs.log", 300);
  std::shared_ptr<FakeHolder> holder = std::make_shared<FakeHolder>();
  std::vector<std::shared_ptr<Forwarder>> started;

  std::string heldDir() const { return dir.path() + "/held"; }

  static rprint::Remote BaseRemote(std::vector<std::string> addrs, int port) {
    rprint::Remote r;
    r.ID = "a1b2c3d4e5f6";
    r.HostName = "办公室";
    r.Addrs = std::move(addrs);
    r.Port = port;
    r.Printer = "HP LaserJet";
    r.LocalName = "Office HP";
    r.LocalPort = 0;
    return r;
  }

  std::shared_ptr<Forwarder> Make(rprint::Remote r) {
    auto f = std::make_shared<Forwarder>();
    f->R = std::move(r);
    f->Log = jobLog;
    f->From = "Mac mini";
    f->Holder = holder;
    f->HeldDir = heldDir();
    f->Executor = io.executor();
    f->ProbeInterval = std::chrono::milliseconds(100);
    f->BackoffStart = std::chrono::milliseconds(100);
    f->DialTimeout = std::chrono::milliseconds(2000);
    return f;
  }
  std::shared_ptr<Forwarder> Start(rprint::Remote r) {
    auto f = Make(std::move(r));
    auto st = f->Start();
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    started.push_back(f);
    return f;
  }
  std::vector<rprint::JobRecord> Records() { return rprint::readJobs(jobLog->path()); }
  // Waits until `n` records are in the history.
  std::vector<rprint::JobRecord> WaitRecords(size_t n) {
    EXPECT_TRUE(WaitUntil([&] { return Records().size() >= n; })) << "records: " << Records().size();
    return Records();
  }
  ~ForwardEnv() {
    for (auto& f : started) f->Stop();
    holder->JoinReplays();
    for (auto& f : started) WaitUntil([&] { return f->Busy() == 0; });
  }
};

}  // namespace delivery::testing
