// What a crash of the service leaves of a job, and what the next start
// makes of it; the delivery token of a held job, whatever restarts.
#include "internal/delivery/held_jobs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/fold.h"
#include "internal/base/task.h"
#include "internal/delivery/forward.h"
#include "internal/delivery/testing/forward_env.h"
#include "internal/remote/testing/share_standin.h"
#include "internal/rprint/testing/fake_job_info.h"

namespace delivery {
namespace {

using namespace delivery::testing;
using namespace remote::testing;
using namespace rprint::testing;
using namespace std::chrono_literals;

const std::string kToken = "793cd076c25935537166b6268d711c23";

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The in-flight mark in `dir`, and its copy's path; empty when none.
std::pair<std::string, std::string> inFlight(const std::string& dir) {
  for (const auto& n : ListDir(dir)) {
    if (!n.ends_with(".inflight")) continue;
    auto text = base::ReadFile(dir + "/" + n);
    if (text) return {*text, dir + "/" + n.substr(0, n.size() - 9)};
  }
  return {};
}

// The whole job is on disk and marked, with the print system's job and
// when its connection opened, before the print system is asked whether
// the job's data ended early.
TEST(HeldJobMarks, AWholeJobIsMarkedBeforeThePrintSystemIsAskedAboutItsEnd) {
  ForwardEnv env;
  ShareStandin host;
  auto spool = std::make_shared<FakeJobInfo>();
  spool->SetCurrentDoc(rprint::CurrentDocInfo{"报表", "alice", 77, kToken});
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool asked = false, open = false;
  env.holder->beforeCancelled = [&] {
    std::unique_lock lk(gateMu);
    asked = true;
    gateCv.notify_all();
    gateCv.wait(lk, [&] { return open; });
  };
  auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
  f->Spool = spool;
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  const std::string job = RandomBytes(12 << 20, 21);
  std::thread printing([&] { EXPECT_EQ(SendJob(f->Port(), job), Ending::Close); });
  {
    std::unique_lock lk(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lk, 30s, [&] { return asked; }));
  }
  auto [mark, copy] = inFlight(env.heldDir());
  EXPECT_EQ(fileSize(copy), static_cast<int64_t>(job.size()));
  EXPECT_NE(mark.find("\"cupsJob\":77"), std::string::npos) << mark;
  EXPECT_NE(mark.find("\"opened\":"), std::string::npos) << mark;
  EXPECT_NE(mark.find("\"delivery\":\"" + kToken + "\""), std::string::npos) << mark;
  {
    std::lock_guard lk(gateMu);
    open = true;
    gateCv.notify_all();
  }
  printing.join();
  auto recs = env.WaitRecords(1);
  EXPECT_TRUE(recs[0].OK);
}

// The print system writes a long job faster than the share host takes it:
// the job's end does not wait in the connection's buffers, it is on disk,
// marked whole, while the upload still crawls.
TEST(HeldJobMarks, TheEndOfALongJobIsOnDiskWhileTheUploadIsSlow) {
  ForwardEnv env;
  ShareStandin host;
  Behaviour stall;
  stall.kind = Behaviour::Stall;
  stall.after = 256 * 1024;
  stall.keepData = false;
  host.Set(stall);
  auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
  f->SendIdle = 3s;
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  const std::string job = RandomBytes(24 << 20, 22);
  int fd = ConnectLoopback(f->Port());
  ASSERT_GE(fd, 0);
  // All of it goes, though the share host stopped reading.
  ASSERT_EQ(SendAll(fd, job), job.size());
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(WaitUntil([&] { return !inFlight(env.heldDir()).first.empty(); }, 10s)) << "no mark";
  auto [mark, copy] = inFlight(env.heldDir());
  EXPECT_EQ(fileSize(copy), static_cast<int64_t>(job.size()));
  EXPECT_NE(mark.find("\"bytes\":" + std::to_string(job.size())), std::string::npos) << mark;
  // The stalled upload then goes back on hold, whole.
  EXPECT_EQ(AwaitEnd(fd, 30s), Ending::Close);
  ::close(fd);
  ASSERT_TRUE(WaitUntil([&] { return env.holder->Holds() == 1; }));
  std::lock_guard lk(env.holder->mu);
  EXPECT_TRUE(env.holder->data[0] == job);
}

// A copy read whole and marked, but not yet confirmed by the print system
// (the service ended first): the next start asks the print system before
// it hands the copy back. One whose job was cancelled, or cut short by a
// restart of the print system (which sends it again itself), goes.
TEST(HeldJobMarks, AfterACrashTheCopyIsHandedBackOnlyIfThePrintSystemSaysItWasWhole) {
  enum says { whole, cancelled, restarted, silentAWhile };
  static const struct {
    const char* name;
    says s;
    bool handedBack;
    const char* log;
  } cases[] = {
      {"whole", whole, true, "还没有发出"},
      {"cancelled", cancelled, false, "已在本机打印系统中取消"},
      {"restarted", restarted, false, "由本机打印系统重新发来"},
      {"silent, then whole", silentAWhile, true, "还没有发出"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardEnv env;
    ASSERT_TRUE(base::MkdirAll(env.heldDir(), 0700));
    const std::string job = RandomBytes(30 * 1024, 23);
    const std::string copy = env.heldDir() + "/job-a1b2c3d4e5f6-Abc123";
    ASSERT_TRUE(base::WriteFileAtomic(copy, job, 0600));
    HeldJob m;
    m.Queue = "Viri_office";
    m.Doc = "报表";
    m.Bytes = static_cast<int64_t>(job.size());
    m.State = rprint::kStateHeld;
    m.Delivery = kToken;
    m.CupsJob = 77;
    m.Opened = std::chrono::system_clock::now() - 5s;
    ASSERT_TRUE(base::WriteFileAtomic(copy + ".inflight", HeldJobText(m), 0600));
    {
      std::lock_guard lk(env.holder->mu);
      if (c.s == cancelled) env.holder->cancelledJobs = {77};
      if (c.s == restarted) env.holder->restartedJobs = {77};
      if (c.s == silentAWhile) env.holder->unansweredEnds = 3;
    }
    auto f = env.Start(ForwardEnv::BaseRemote({"127.0.0.1"}, DeadPort()));
    EXPECT_TRUE(WaitUntil([&] { return env.logs.Count(c.log) > 0; }, 10s)) << env.logs.All();
    if (c.handedBack) {
      ASSERT_TRUE(WaitUntil([&] { return env.holder->Holds() == 1; }));
      std::lock_guard lk(env.holder->mu);
      EXPECT_TRUE(env.holder->data[0] == job);
      EXPECT_EQ(env.holder->holds[0].Delivery, kToken);
    } else {
      EXPECT_TRUE(WaitUntil([&] { return ::access(copy.c_str(), F_OK) != 0 && f->Waiting().empty(); }))
          << "the copy or its place on the waiting list is still there";
      EXPECT_EQ(env.holder->Holds(), 0u);
    }
  }
}

// The service ended after a copy came whole but before the print system
// told which job it is: the copy's mark has no name, number, options or
// token. The next start asks which job the queue was printing when the
// copy's connection opened, and hands the copy back as that job once the
// print system says it came whole; a print system that can't tell has it
// handed back as it is.
TEST(HeldJobMarks, ACopyMarkedBeforeThePrintSystemToldItsJobIsNamedAfterIt) {
  const rprint::PDFOptions opts{2, "two-sided-long-edge", "A4", "", "", ""};
  const rprint::PrintingJob told{375, "报表", "alice", opts, kToken};
  static const struct {
    const char* name;
    bool knows;       // the print system can tell which job it was
    bool cancelled;   // ... and that job was cancelled meanwhile
  } cases[] = {
      {"told", true, false},
      {"told, and cancelled meanwhile", true, true},
      {"can't tell", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardEnv env;
    ASSERT_TRUE(base::MkdirAll(env.heldDir(), 0700));
    const std::string job = RandomBytes(30 * 1024, 29);
    const std::string copy = env.heldDir() + "/job-a1b2c3d4e5f6-Def456";
    ASSERT_TRUE(base::WriteFileAtomic(copy, job, 0600));
    HeldJob m;
    m.Queue = "Viri_office";
    m.Bytes = static_cast<int64_t>(job.size());
    m.State = rprint::kStateHeld;
    m.Opened = std::chrono::system_clock::now() - 5s;
    ASSERT_TRUE(base::WriteFileAtomic(copy + ".inflight", HeldJobText(m), 0600));
    {
      std::lock_guard lk(env.holder->mu);
      if (c.knows) env.holder->printingAt = told;
      if (c.cancelled) env.holder->cancelledJobs = {375};
    }
    auto f = env.Start(ForwardEnv::BaseRemote({"127.0.0.1"}, DeadPort()));
    if (c.cancelled) {
      EXPECT_TRUE(WaitUntil([&] { return ::access(copy.c_str(), F_OK) != 0 && f->Waiting().empty(); }))
          << env.logs.All();
      EXPECT_EQ(env.holder->Holds(), 0u);
      continue;
    }
    ASSERT_TRUE(WaitUntil([&] { return env.holder->Holds() == 1; })) << env.logs.All();
    std::lock_guard lk(env.holder->mu);
    EXPECT_TRUE(env.holder->data[0] == job);
    const auto& h = env.holder->holds[0];
    EXPECT_EQ(h.Doc, c.knows ? "报表" : "");
    EXPECT_EQ(h.User, c.knows ? "alice" : "");
    EXPECT_EQ(h.Options, c.knows ? opts : rprint::PDFOptions{});
    EXPECT_EQ(h.Delivery, c.knows ? kToken : "");
  }
}

// The service ended while the print system was telling of a job that had
// come whole: it had said the job's number and name, not yet its options.
// The next start hands the copy back as that job, with its options and
// token, not with its name and the printer's defaults.
TEST(HeldJobMarks, ACopyMarkedWhileThePrintSystemToldItsJobGoesBackWithItsOptions) {
  const rprint::PDFOptions opts{2, "", "Letter", "", "monochrome", ""};
  ForwardEnv env;
  auto spool = std::make_shared<FakeJobInfo>();
  spool->SetCurrentDoc(rprint::CurrentDocInfo{"报表", "alice", 77, kToken});
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool asked = false, open = false;
  auto r = ForwardEnv::BaseRemote({"127.0.0.1"}, DeadPort());
  r.Mode = "pdf";
  auto f = env.Make(r);
  f->Spool = spool;
  f->Options = [&](const std::string&) {
    std::unique_lock lk(gateMu);
    asked = true;
    gateCv.notify_all();
    gateCv.wait(lk, [&] { return open; });
    return std::pair{opts, true};
  };
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  auto letGo = [&] {
    std::lock_guard lk(gateMu);
    open = true;
    gateCv.notify_all();
  };
  int fd = ConnectLoopback(f->Port());
  ASSERT_GE(fd, 0);
  {
    std::unique_lock lk(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lk, 30s, [&] { return asked; }));
  }
  // The whole job comes while the print system is asked for its options.
  const std::string job = "%PDF-1.4 " + RandomBytes(30 * 1024, 41);
  ASSERT_EQ(SendAll(fd, job), job.size());
  ::shutdown(fd, SHUT_WR);
  const bool marked = WaitUntil([&] {
    auto [mark, copy] = inFlight(env.heldDir());
    return !mark.empty() && fileSize(copy) == static_cast<int64_t>(job.size());
  }, 10s);
  // What the service leaves when it ends here.
  auto [mark, copy] = inFlight(env.heldDir());
  auto data = base::ReadFile(copy);
  letGo();
  EXPECT_EQ(AwaitEnd(fd, 30s), Ending::Close);
  ::close(fd);
  ASSERT_TRUE(marked) << "no mark of the whole job";
  ASSERT_TRUE(data && *data == job);

  ForwardEnv next;
  ASSERT_TRUE(base::MkdirAll(next.heldDir(), 0700));
  const std::string left = next.heldDir() + "/" + std::filesystem::path(copy).filename().string();
  ASSERT_TRUE(base::WriteFileAtomic(left, *data, 0600));
  ASSERT_TRUE(base::WriteFileAtomic(left + ".inflight", mark, 0600));
  {
    std::lock_guard lk(next.holder->mu);
    next.holder->printingAt = rprint::PrintingJob{77, "报表", "alice", opts, kToken};
  }
  next.Start(r);
  ASSERT_TRUE(WaitUntil([&] { return next.holder->Holds() == 1; })) << next.logs.All();
  std::lock_guard lk(next.holder->mu);
  EXPECT_TRUE(next.holder->data[0] == job);
  const auto& h = next.holder->holds[0];
  EXPECT_EQ(h.Doc, "报表");
  EXPECT_EQ(h.Options, opts) << "the mark: " << mark;
  EXPECT_EQ(h.Delivery, kToken);
}

// Set in the process that runs the service the test below kills: the pipe
// it tells its forwarder's port and held folder on.
constexpr const char* kKilledServiceEnv = "RVZ_TEST_KILLED_SERVICE_PIPE";

// The service is killed while the print system is still sending it a job,
// and the print system's producer writes the job's last piece after that
// (a slow filter). That write must fail, as a write into a broken
// connection does: one that goes through makes the print system count the
// job as printed, while the service kept only an incomplete copy, which
// the next start deletes. The job would be lost.
TEST(HeldJobMarks, AJobStillComingWhenTheServiceIsKilledStaysWithThePrintSystem) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The service runs in a process of its own: this binary again, running
  // only the service below.
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  vars.push_back(std::string(kKilledServiceEnv) + "=" + std::to_string(out[1]));
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=HeldJobMarksService.KilledByTheTestAbove";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(out[0]);
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::close(out[1]);
  struct reap {
    pid_t pid;
    ~reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  // "<port> <held folder>\n" once its forwarder listens.
  std::string said;
  for (char ch = 0; said.find('\n') == std::string::npos;) {
    pollfd p{out[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the service did not start";
    ASSERT_EQ(::read(out[0], &ch, 1), 1) << "the service ended";
    said.push_back(ch);
  }
  ::close(out[0]);
  const int port = std::atoi(said.c_str());
  const std::string held(base::TrimSpace(std::string_view(said).substr(said.find(' ') + 1)));
  const std::string copyPrefix = "job-a1b2c3d4e5f6-";

  const std::string job = "%PDF-1.4 " + RandomBytes(64 * 1024, 43);
  const size_t early = job.size() - 1000;
  int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(SendAll(fd, std::string_view(job).substr(0, early)), early);
  // The service has read it, into the job's copy.
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& n : ListDir(held)) {
      const bool copy = n.starts_with(copyPrefix) && n.find('.') == std::string::npos;
      if (copy && fileSize(held + "/" + n) == static_cast<int64_t>(early)) return true;
    }
    return false;
  }, 10s));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // As the print system's sender does: it reads what comes back on the
  // connection (its end, or its reset), then writes the last piece.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char back;
  (void)::recv(fd, &back, 1, 0);
  const ssize_t wrote = ::send(fd, job.data() + early, job.size() - early, MSG_NOSIGNAL);
  EXPECT_LT(wrote, 0) << "the last piece went out to a service that was killed: the print system counts the job as printed";
  ::close(fd);
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(held).parent_path(), ec);
}

// Not a test of its own: the service that the test above kills, in a
// process of its own. It runs only there.
TEST(HeldJobMarksService, KilledByTheTestAbove) {
  const char* pipe = std::getenv(kKilledServiceEnv);
  if (pipe == nullptr) GTEST_SKIP() << "run by HeldJobMarks.AJobStillComingWhenTheServiceIsKilledStaysWithThePrintSystem";
  ForwardEnv env;
  auto f = env.Start(ForwardEnv::BaseRemote({"127.0.0.1"}, DeadPort()));
  const std::string line = std::to_string(f->Port()) + " " + env.heldDir() + "\n";
  ASSERT_EQ(::write(std::atoi(pipe), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  for (;;) std::this_thread::sleep_for(1s);
}

// A held job carries its delivery token on the print system's job: a
// service that lost everything it knew of the release still sends the job
// with that token, and a job listed again from the print system at start
// keeps it.
TEST(HeldJobMarks, AHeldJobsTokenGoesWithThePrintSystemsJob) {
  ForwardEnv env;
  ShareStandin host;
  auto spool = std::make_shared<FakeJobInfo>();
  // The released job as the print system tells of it: a new job of its own
  // (its own lasting name), carrying the token of the job it came from.
  rprint::CurrentDocInfo released{"报表", "alice", 0, "11111111111111111111111111111111"};
  released.Delivery = kToken;
  spool->SetCurrentDoc(released);
  auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
  f->Spool = spool;
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  EXPECT_EQ(SendJob(f->Port(), RandomBytes(1000, 24)), Ending::Close);
  ASSERT_TRUE(host.WaitRequests(1));
  EXPECT_EQ(host.Requests()[0].job, kToken);

  // Listed again at start from the print system's held jobs.
  ForwardEnv next;
  {
    std::lock_guard lk(next.holder->mu);
    next.holder->heldMarked = {rprint::MarkedJob{120, "mark-120", "报表", kToken}};
  }
  auto g = next.Start(ForwardEnv::BaseRemote({"127.0.0.1"}, DeadPort()));
  ASSERT_TRUE(WaitUntil([&] { return g->Waiting().size() == 1; }));
  auto list = base::ReadFile(next.heldDir() + "/a1b2c3d4e5f6.json");
  ASSERT_TRUE(list);
  EXPECT_NE(list->find("\"delivery\":\"" + kToken + "\""), std::string::npos) << *list;
}

// The user's release and the prober's of the same job do not both run: the
// second finds the job no longer waiting, and nothing comes back to the
// list that the print system already prints.
TEST(HeldJobMarks, TwoReleasesOfOneJobReleaseItOnce) {
  ForwardEnv env;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool inRelease = false, open = false;
  env.holder->beforeRelease = [&] {
    std::unique_lock lk(gateMu);
    inRelease = true;
    gateCv.notify_all();
    gateCv.wait(lk, [&] { return open; });
  };
  ShareStandin host;
  Behaviour cut;
  cut.kind = Behaviour::Cut;
  cut.after = 0;
  host.Set(cut);
  auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
  f->ProbeInterval = 50ms;
  f->BackoffStart = 50ms;
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  EXPECT_EQ(SendJob(f->Port(), RandomBytes(2000, 25)), Ending::Close);
  ASSERT_TRUE(WaitUntil([&] { return env.holder->Holds() == 1; }));
  // The prober releases it, and stops in the print system's release.
  {
    std::unique_lock lk(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lk, 30s, [&] { return inRelease; }));
  }
  auto page = base::SpawnFuture(env.io.executor(), f->Release(100));
  auto second = page.get();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find(rprint::kNoWaitingJob), std::string::npos) << second.error().message();
  {
    std::lock_guard lk(gateMu);
    open = true;
    gateCv.notify_all();
  }
  // The prober's release goes through: the job is released once and
  // waits no more.
  ASSERT_TRUE(WaitUntil([&] { return env.holder->Releases() == 1; }));
  EXPECT_TRUE(f->Waiting().empty());
}

}  // namespace
}  // namespace delivery
