#include "internal/macprint/cups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/fold.h"
#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/macprint/ppd.h"
#include "internal/macprint/run.h"
#include "internal/macprint/testpage.h"

namespace macprint {

namespace {

constexpr const char* kDevicePrefix = "socket://127.0.0.1:";
constexpr const char* kLocationPrefix = "Dazozazu · ";
constexpr const char* kTestFilePrefix = "viri-test-";
constexpr const char* kTestFileSuffix = ".pdf";
constexpr int kTempFileTries = 10000;

bool isAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string trimUnderscores(std::string s) {
  size_t b = s.find_first_not_of('_');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('_');
  return s.substr(b, e - b + 1);
}

// A queue name can become a file name only when it stays inside the
// description-file directory. Names made by QueueName always do; a name
// taken from the configuration (a display name) might not.
bool fileSafe(const std::string& queue) {
  return !queue.empty() && queue.find('/') == std::string::npos &&
         queue.find('\0') == std::string::npos;
}

Result<void> writePPD(const std::string& path, const std::string& text) {
  if (auto st = base::WriteFileAtomic(path, text, 0644); !st) return st;
  if (::chmod(path.c_str(), 0644) != 0) return base::Fail(base::Error::Sys("chmod", path, errno));
  return base::Ok();
}

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// Creates a new file "viri-test-<digits>.pdf" in the temporary directory.
Result<std::pair<base::Fd, std::string>> createTestFile() {
  std::string dir = tempDir();
  if (dir.back() != '/') dir += '/';
  std::random_device rd;
  std::mt19937 gen(rd());
  int err = 0;
  for (int i = 0; i < kTempFileTries; ++i) {
    std::string path = dir + kTestFilePrefix + std::to_string(gen()) + kTestFileSuffix;
    base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return std::pair{std::move(fd), path};
    err = errno;
    if (err != EEXIST) return base::Fail(base::Error::Sys("open", path, err));
  }
  return base::Fail(base::Error::Sys("open", dir + kTestFilePrefix + "*" + kTestFileSuffix, err));
}

}  // namespace

std::string QueueLocation(const std::string& hostName) { return kLocationPrefix + hostName; }

std::string PPDDir() { return base::platform::DataPath(kPPDDirName); }

std::string PPDPath(const std::string& queue) { return PPDDir() + "/" + queue + ".ppd"; }

std::string QueueName(const std::string& name, const std::function<bool(const std::string&)>& inUse) {
  std::string base;
  for (unsigned char c : name) {
    if (isAlnum(c)) {
      base.push_back(static_cast<char>(c));
    } else if (!base.empty() && base.back() != '_') {
      base.push_back('_');
    }
  }
  base = trimUnderscores(std::move(base));
  if (base.size() > kMaxQueueBase) base = trimUnderscores(base.substr(0, kMaxQueueBase));
  if (base.empty()) base = kFallbackQueueBase;

  std::string candidate = kQueuePrefix + base;
  if (!inUse) return candidate;
  for (int n = 2; inUse(candidate); ++n) candidate = kQueuePrefix + base + "_" + std::to_string(n);
  return candidate;
}

Result<void> AddQueue(const std::string& queue, const std::string& display,
                      const std::string& location, int port, const std::string& ppdText) {
  if (!fileSafe(queue)) return base::Fail("打印队列名不合法: " + queue);
  if (auto st = base::MkdirAll(PPDDir(), 0755); !st) return st;
  std::string path = PPDPath(queue);
  if (auto st = writePPD(path, ppdText); !st) return st;
  return addQueueFromFile(queue, display, location, port, path);
}

Result<void> addQueueFromFile(const std::string& queue, const std::string& display,
                              const std::string& location, int port, const std::string& ppdPath) {
  // cupsSNMPSupplies=false: the socket backend would otherwise ask the
  // device (our forwarder on the loopback interface) for supply levels over
  // SNMP before every job; nothing answers there, and each job waited about
  // four seconds for those queries to time out. lpadmin writes the keyword
  // into CUPS's own copy of the description file; ours stays as built.
  // Description and location come partly from a share host; CUPS keeps them
  // as lines of its configuration, where a line feed would start a line of
  // the sender's choosing.
  const std::string description = base::ControlsBlanked(display);
  const std::string where = base::ControlsBlanked(location);
  auto r = run(kLpadminTimeout, kLpadmin,
               {"-p", queue, "-D", description, "-L", where, "-v", kDevicePrefix + std::to_string(port),
                "-P", ppdPath, "-o", "printer-is-shared=false", "-o", "printer-error-policy=retry-job",
                "-o", "cupsSNMPSupplies=false", "-E"});
  if (!r.ok()) return base::Fail(base::Error::Wrap("添加本机打印机失败", *r.error));
  return base::Ok();
}

namespace {

constexpr const char* kRemoveFailed = "删除本机打印机失败";
constexpr const char* kNoAnswer = "打印系统（CUPS）没有回答";
// "lpstat -r" in the C locale when the scheduler answers.
constexpr const char* kSchedulerRunning = "scheduler is running";

}  // namespace

Result<bool> HasQueue(const std::string& queue) {
  auto names = DefaultIppClient().queueNames();
  if (names) {
    return std::any_of(names->begin(), names->end(), [&](const std::string& n) { return base::EqualFold(n, queue); });
  }
  // The request failed; CUPS's own tools may still reach it. lpstat's exit
  // status alone can't tell a missing queue from a missing scheduler.
  if (run(kLpstatTimeout, kLpstat, {"-p", queue}).ok()) return true;
  if (run(kLpstatTimeout, kLpstat, {"-r"}).output == kSchedulerRunning) return false;
  return std::unexpected(names.error());
}

namespace {

// The queue is gone: its description file goes too.
Result<void> removed(const std::string& queue) {
  if (fileSafe(queue)) ::unlink(PPDPath(queue).c_str());
  return base::Ok();
}

// CUPS did not answer: the queue's description file stays (or is written)
// as the note of the removal still to do.
Result<void> notAnswered(const std::string& queue, const base::Error& cause) {
  const std::string text = std::string(kRemoveFailed) + ": " + kNoAnswer + ": " + cause.message();
  if (!fileSafe(queue)) return base::Fail(text);
  const std::string path = PPDPath(queue);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (auto made = base::MkdirAll(PPDDir(), 0755); !made) return base::Fail(text);
    if (auto written = writePPD(path, BuildPPD(queue, nullptr)); !written) return base::Fail(text);
  }
  return base::Fail(base::Error(text, kCupsNoAnswer));
}

}  // namespace

bool CupsNoAnswer(const base::Error& e) { return e.Is(kCupsNoAnswer); }

Result<void> RemoveQueue(const std::string& queue) {
  auto has = HasQueue(queue);
  if (!has) return notAnswered(queue, has.error());
  if (!*has) return removed(queue);
  auto r = run(kLpadminTimeout, kLpadmin, {"-x", queue});
  if (r.ok()) return removed(queue);
  // lpadmin failed: CUPS went away meanwhile, or refused.
  auto after = HasQueue(queue);
  if (!after) return notAnswered(queue, *r.error);
  if (!*after) return removed(queue);
  return base::Fail(base::Error::Wrap(kRemoveFailed, *r.error));
}

std::vector<std::string> LeftQueues(const std::vector<rprint::Remote>& remotes) {
  constexpr std::string_view kSuffix = ".ppd";
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(PPDDir(), ec)) {
    std::string name = e.path().filename().string();
    if (!name.ends_with(kSuffix) || name.size() == kSuffix.size()) continue;
    std::string queue = name.substr(0, name.size() - kSuffix.size());
    bool named = std::any_of(remotes.begin(), remotes.end(),
                             [&](const rprint::Remote& r) { return base::EqualFold(r.QueueName(), queue); });
    if (!named) left.push_back(std::move(queue));
  }
  std::sort(left.begin(), left.end());
  return left;
}

std::vector<LeftQueue> RemoveLeftQueues(const std::vector<rprint::Remote>& remotes) {
  std::vector<LeftQueue> out;
  for (auto& q : LeftQueues(remotes)) {
    auto st = RemoveQueue(q);
    out.push_back(LeftQueue{std::move(q), std::move(st)});
  }
  return out;
}

void RestoreQueues(const std::vector<rprint::Remote>& remotes) {
  // One question to CUPS for every queue it has; when it can't answer,
  // each queue is asked about on its own.
  auto names = DefaultIppClient().queueNames();
  auto exists = [&](const std::string& queue) {
    if (!names) return run(kLpstatTimeout, kLpstat, {"-p", queue}).ok();
    return std::any_of(names->begin(), names->end(), [&](const std::string& n) { return base::EqualFold(n, queue); });
  };
  for (const auto& r : remotes) {
    if (r.Mode != "pdf" || r.Queue.empty() || !fileSafe(r.Queue)) continue;
    if (exists(r.Queue)) continue;
    std::string path = PPDPath(r.Queue);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (!base::MkdirAll(PPDDir(), 0755)) continue;
      if (!writePPD(path, BuildPPD(r.Printer, nullptr))) continue;
    }
    (void)addQueueFromFile(r.Queue, r.LocalName, QueueLocation(r.HostName), r.LocalPort, path);
  }
}

namespace {

// CUPS holds a job whose backend failed until its retry time, with this
// reason; a job held on purpose (by the user, or by the service itself
// with "lp -H indefinite") has "job-hold-until-specified" instead.
constexpr const char* kRetryHoldReason = "resources-are-not-ready";

bool heldForRetry(const ippJob& j) {
  auto it = j.attrs.find("job-state-reasons");
  if (it == j.attrs.end()) return false;
  return std::find(it->second.begin(), it->second.end(), kRetryHoldReason) != it->second.end();
}

}  // namespace

int RetryCutJobs(const ippClient& ipp, const std::vector<rprint::Remote>& remotes,
                     std::chrono::milliseconds settle, const std::function<bool()>& stopping) {
  constexpr std::chrono::milliseconds kLookAgain{500};
  const auto deadline = std::chrono::steady_clock::now() + settle;
  std::set<int64_t> sent, watched;
  bool first = true;
  for (;;) {
    bool busy = false;  // a watched job is still being sent
    for (const auto& r : remotes) {
      std::string queue = r.QueueName();
      auto jobs = ipp.jobStates(queue);
      if (!jobs) {
        if (first) base::Logf("查看打印队列 {} 的作业失败: {}", queue, jobs.error().message());
        continue;
      }
      for (const auto& j : *jobs) {
        int64_t id = j.Int("job-id");
        if (id <= 0) continue;
        int64_t state = j.Int("job-state");
        if (state == kJobProcessing && (first || watched.count(id))) {
          watched.insert(id);
          busy = true;
        }
        if (state != kJobHeld || !heldForRetry(j) || sent.count(id)) continue;
        sent.insert(id);
        auto res = run(kLpTimeout, kLp, {"-i", std::to_string(id), "-H", "immediate"});
        if (!res.ok()) {
          base::Logf("打印队列 {} 的作业 {} 重新发送失败: {}", queue, id, res.error->message());
          continue;
        }
        base::Logf("打印队列 {} 的作业 {}（{}）在等打印系统重试，现在重新发送", queue, id, j.get("job-name"));
      }
    }
    first = false;
    if (!busy) break;
    auto pause = std::chrono::steady_clock::now() + kLookAgain;
    while (std::chrono::steady_clock::now() < pause && !(stopping && stopping())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (std::chrono::steady_clock::now() >= deadline || (stopping && stopping())) break;
  }
  return static_cast<int>(sent.size());
}

Result<void> PrintTestPage(const std::string& queue, const std::string& sender) {
  auto file = createTestFile();
  if (!file) return std::unexpected(file.error());
  auto& [fd, path] = *file;
  std::string pdf = TestPagePDF(sender, std::chrono::system_clock::now());
  if (auto st = base::WriteAll(fd.get(), pdf, path); !st) {
    fd.reset();
    ::unlink(path.c_str());
    return st;
  }
  int closed = ::close(fd.release());
  if (closed != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return base::Fail(base::Error::Sys("close", path, e));
  }
  auto r = run(kLpTimeout, kLp, {"-d", queue, "-t", kTestPageTitle, path});
  ::unlink(path.c_str());
  if (!r.ok()) return base::Fail(base::Error::Wrap("打印测试页失败", *r.error));
  return base::Ok();
}

}  // namespace macprint
