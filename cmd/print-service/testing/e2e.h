// What the acceptance tests share: the real service, the test share host
// and the CUPS tools, driven as a user would, inside scripts/sandbox.sh.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/print-service/testing/child.h"
#include "internal/base/testing/scratch.h"
#include "internal/macprint/run.h"

namespace testing_support {

using Json = nlohmann::ordered_json;

std::string Slurp(const std::string& path);
// A CUPS or system tool with a one-minute bound.
macprint::RunResult Tool(const std::string& program, const std::vector<std::string>& args);

template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(200)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// A PDF of `pages` pages with one line of text each, cross-reference offsets
// exact. With `padding` > 0, the first page also carries an image stream of
// that many pseudo-random bytes (which do not compress).
std::string MultiPagePDF(int pages, size_t padding = 0);

// Whether the test runs as root inside scripts/sandbox.sh; the reason
// when it does not.
std::string SandboxSkipReason();

// One stage of an acceptance test: a data directory, the service, the test
// share host on a port of its choosing, and one printer added through the
// page's API. Everything is stopped and removed at destruction.
class Stage {
 public:
  Stage();
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  const std::string& root() const { return root_; }
  const std::string& data() const { return data_; }
  const std::string& received() const { return recv_; }

  // The test share host, listening on `port` on all addresses, with its
  // `extra` flags.
  void StartHost(int port = 9640, const std::vector<std::string>& extra = {});
  void StopHost();
  bool HostRunning() const { return host_ != nullptr; }
  // The service, with extra "NAME=value" environment entries.
  void StartService(std::vector<std::string> env = {});
  // Stops it with `sig`; its exit status (nullopt when it did not end within
  // `limit`; then it is killed) and its log.
  std::optional<int> StopService(int sig, std::chrono::milliseconds limit, std::string* log = nullptr);
  Child* service() { return service_.get(); }
  std::string ServiceLog() { return service_ ? service_->Stderr() : log_; }

  // Adds the host's printer as a remote with these addresses and port
  // (written into the configuration as the page would have stored them).
  void AddPrinter(const std::vector<std::string>& addrs, int port);
  const std::string& queue() const { return queue_; }
  // Prints a file through the queue with lp's extra `options`; the CUPS
  // job number.
  int Print(const std::string& file, const std::string& title, const std::vector<std::string>& options = {});

  // The jobs the share host received, in order: each one's JSON record.
  std::vector<Json> Received();
  // The received document files (.pdf or .raw), in order.
  std::vector<std::string> ReceivedFiles();
  // The titles of the received jobs, in order.
  std::vector<std::string> ReceivedTitles();
  // CUPS jobs not yet completed on the queue, as "lpstat -o" lists them.
  std::string QueueJobs();
  // The page's list of waiting jobs.
  Json Waiting();
  // The service's copies of jobs in its private folder (file names).
  std::vector<std::string> HeldFiles();
  // What a failure message needs: the queue, the waiting list, the log.
  std::string Situation();

 private:
  base::testing::TempDir dir_;  // removed last, after the processes and the queue
  std::string root_, data_, recv_, queue_;
  std::unique_ptr<Child> host_, service_;
  std::string log_;
  std::vector<std::string> env_;
};

}  // namespace testing_support
