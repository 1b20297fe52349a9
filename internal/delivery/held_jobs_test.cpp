// Held jobs across faults: the delivery token that stays with a job, a
// share host that never prints a repeat, a job whose whole data was on its
// way when the service ended, and jobs that waited too long to print by
// themselves.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/task.h"
#include "internal/delivery/forward.h"
#include "internal/rprint/testing/fake_job_info.h"
#include "internal/delivery/testing/forward_env.h"
#include "internal/remote/testing/share_standin.h"

namespace delivery {
namespace {

using namespace delivery::testing;
using namespace remote::testing;
using namespace rprint::testing;
using namespace std::chrono_literals;

Result<void> runOn(ForwardEnv& env, boost::asio::awaitable<Result<void>> op) {
  return base::SpawnFuture(env.io.executor(), std::move(op)).get();
}

bool lowerHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// What a SIGKILL leaves: the files `names` of the held folder `from`,
// copied into `after`'s held folder, where a service can start on them.
void copyHeldFiles(const std::string& from, const std::vector<std::string>& names, ForwardEnv& after) {
  ASSERT_TRUE(base::MkdirAll(after.heldDir(), 0700));
  for (const auto& n : names) {
    auto data = base::ReadFile(from + "/" + n);
    if (data) {
      ASSERT_TRUE(base::WriteFileAtomic(after.heldDir() + "/" + n, *data, 0600));
    }
  }
}

// Starts `after`'s service (its share host away) and waits until it has
// handed back exactly one job, with `job`'s bytes; that job's entry.
void handedBackOnce(ForwardEnv& after, const std::string& job, rprint::WaitingJob* entry) {
  auto g = after.Start(ForwardEnv::BaseRemote({"127.0.0.1"}, DeadPort()));
  ASSERT_TRUE(WaitUntil([&] { return after.holder->Holds() == 1; }));
  {
    std::lock_guard lk(after.holder->mu);
    EXPECT_TRUE(after.holder->data[0] == job);
  }
  auto w = g->Waiting();
  ASSERT_EQ(w.size(), 1u);
  *entry = w[0];
}

// Each job carries one delivery token from its first send through every
// hand-back and release; another job carries another one. The list on
// disk keeps it, so that a restarted service sends the same one.
TEST(HeldJobs, TheDeliveryTokenStaysWithTheJob) {
  ForwardEnv env;
  ShareStandin host;
  Behaviour cut;
  cut.kind = Behaviour::Cut;
  cut.after = 64 * 1024;
  cut.keepData = false;
  host.Set(cut);
  auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
  f->ProbeInterval = 20ms;
  f->BackoffStart = 100ms;
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  env.holder->replayPort = f->Port();
  std::string job = RandomBytes(16 << 20, 5);
  EXPECT_EQ(SendJob(f->Port(), job), Ending::Close);
  ASSERT_TRUE(WaitUntil([&] {
    auto w = f->Waiting();
    return !w.empty() && w[0].Attempts >= 3;
  }));
  auto list = base::ReadFile(env.heldDir() + "/a1b2c3d4e5f6.json");
  ASSERT_TRUE(list);
  host.Set(Behaviour{});
  ASSERT_TRUE(WaitUntil([&] { return !env.Records().empty() && env.Records().back().OK; }));
  EXPECT_EQ(SendJob(f->Port(), "another job"), Ending::Close);
  ASSERT_TRUE(WaitUntil([&] {
    auto r = host.Requests();
    return !r.empty() && r.back().data == "another job";
  }));

  auto reqs = host.Requests();
  ASSERT_GE(reqs.size(), 5u);
  const std::string token = reqs[0].job;
  EXPECT_TRUE(lowerHex32(token)) << token;
  for (size_t i = 0; i + 1 < reqs.size(); i++) EXPECT_EQ(reqs[i].job, token) << "request " << i;
  EXPECT_TRUE(lowerHex32(reqs.back().job));
  EXPECT_NE(reqs.back().job, token);
  EXPECT_NE(list->find("\"delivery\":\"" + token + "\""), std::string::npos) << *list;
}

// Lists written before there was a delivery token are read as before.
TEST(HeldJobs, AnOldListWithoutTokensIsRead) {
  auto j = ParseHeldJob(
      "{\"id\":12,\"queue\":\"q\",\"doc\":\"d\",\"user\":\"\",\"raw\":true,\"options\":\"\",\"path\":\"\","
      "\"bytes\":3,\"since\":1,\"state\":\"held\",\"attempts\":0,\"error\":\"\",\"next\":0,\"backoff\":0,"
      "\"manual\":false,\"token\":\"0123456789abcdef\"}");
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->ID, 12);
  EXPECT_EQ(j->Token, "0123456789abcdef");
  EXPECT_EQ(j->Delivery, "");
  HeldJob back = *j;
  back.Delivery = std::string(32, 'a');
  auto again = ParseHeldJob(HeldJobText(back));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Delivery, back.Delivery);
}

// The share host read the whole job and its answer never came. A host
// that says it remembers delivery tokens prints a repeat never twice: the
// job is sent again by itself, with the same token. A host that does not
// say so leaves the job to the user (UncertainJobWaitsForTheUser).
TEST(HeldJobs, TowardsADedupingHostAnUncertainJobIsSentAgain) {
  for (bool dedupes : {true, false}) {
    ForwardEnv env;
    ShareStandin host;
    std::map<std::string, std::string> hdr;
    if (dedupes) hdr[rprint::kDedupeHeader] = "1";
    host.SetGet(rprint::kPathInfo, 200, "{}\n", "application/json; charset=utf-8", hdr);
    Behaviour silent;
    silent.kind = Behaviour::Stall;
    host.Set(silent);
    auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
    f->ProbeInterval = 20ms;
    f->BackoffStart = 20ms;
    f->ReplyWait = 300ms;
    ASSERT_TRUE(f->Start());
    env.started.push_back(f);
    env.holder->replayPort = f->Port();
    std::string job = RandomBytes(300 * 1024, 8);
    std::thread printing([&] { EXPECT_EQ(SendJob(f->Port(), job), Ending::Close); });
    // The whole job is in; its answer never comes. The next delivery is answered.
    ASSERT_TRUE(host.WaitRequests(1));
    host.Set(Behaviour{});
    printing.join();
    env.WaitRecords(1);
    if (!dedupes) {
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(env.holder->Releases(), 0u);
      auto w = f->Waiting();
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(w[0].State, "uncertain");
      continue;
    }
    ASSERT_TRUE(WaitUntil([&] { return env.Records().size() == 2; }));
    EXPECT_TRUE(env.Records().back().OK);
    EXPECT_EQ(env.holder->Releases(), 1u);
    std::vector<Received> posts;
    for (const auto& r : host.Requests()) {
      if (r.method == "POST") posts.push_back(r);
    }
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].job, posts[1].job);
    EXPECT_TRUE(lowerHex32(posts[1].job));
    EXPECT_TRUE(posts[1].complete && posts[1].data == job);
    EXPECT_TRUE(WaitUntil([&] { return f->Waiting().empty(); }));
  }
}

// The service ends (a crash) after the whole job went out and before the
// share host answered: the copy is neither deleted nor taken for an
// incomplete one. At the next start the job may have printed: it waits
// for the user, with its token.
TEST(HeldJobs, AJobInFlightAtACrashMayHavePrinted) {
  ForwardEnv env;
  ShareStandin host;
  Behaviour silent;
  silent.kind = Behaviour::Stall;
  host.Set(silent);
  auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
  f->ReplyWait = 1h;
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  std::string job = RandomBytes(300 * 1024, 11);
  std::thread printing([&] { SendJob(f->Port(), job, 64 * 1024, std::chrono::seconds(5)); });
  ASSERT_TRUE(host.WaitRequests(1));
  // What is on disk now is what a SIGKILL would leave.
  std::vector<std::string> names;
  ASSERT_TRUE(WaitUntil([&] {
    names = ListDir(env.heldDir());
    for (const auto& n : names) {
      if (n.ends_with(".inflight")) return true;
    }
    return false;
  }));
  ASSERT_TRUE(std::any_of(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with("job-") && !n.ends_with(".inflight"); }))
      << ::testing::PrintToString(names);
  ForwardEnv after;
  ASSERT_NO_FATAL_FAILURE(copyHeldFiles(env.heldDir(), names, after));
  f->HandBackNow();
  printing.join();

  rprint::WaitingJob w;
  ASSERT_NO_FATAL_FAILURE(handedBackOnce(after, job, &w));
  EXPECT_EQ(w.State, "uncertain");
  EXPECT_EQ(w.Error, "服务中断时作业已全部送往共享端，可能已经打印");
  EXPECT_EQ(after.logs.With("删除不完整的作业副本").size(), 0u);
  auto list = base::ReadFile(after.heldDir() + "/a1b2c3d4e5f6.json");
  ASSERT_TRUE(list);
  EXPECT_NE(list->find("\"delivery\":\"" + host.Requests()[0].job + "\""), std::string::npos) << *list;
}

// A share host whose connections hang: its listener's queue is full, so a
// dial waits until its time limit.
struct hangingHost {
  int ln = -1, filler = -1;
  int port = 0;
  hangingHost() {
    ln = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(ln, 0);
    socklen_t len = sizeof a;
    ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    filler = ConnectLoopback(port);
  }
  ~hangingHost() {
    ::close(filler);
    ::close(ln);
  }
};

// The print system wrote a small job whole and waits for the connection to
// end, while the service still dials the share host, or still waits for
// the print system to answer its questions about the job. The job is on
// this computer's disk by then, marked whole: a crash now (the print system
// would count the job as delivered) leaves a job that is handed back at
// the next start, as one that never went out.
TEST(HeldJobs, AJobReadWholeBeforeItGoesOutSurvivesACrash) {
  static const struct {
    const char* name;
    bool printSystemSilent;  // else the dial hangs
    const char* doc;         // as the next start lists it
  } cases[] = {
      {"the dial hangs", false, "small.pdf"},
      {"the print system does not answer yet", true, ""},
  };
  const rprint::CurrentDocInfo told{"small.pdf", "alice", 7, "793cd076c25935537166b6268d711c23"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardEnv env;
    hangingHost host;
    auto spool = std::make_shared<FakeJobInfo>();
    rprint::CurrentDocInfo silent;
    silent.Unanswered = true;
    spool->SetCurrentDoc(c.printSystemSilent ? silent : told);
    auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.port));
    f->Spool = spool;
    f->DialTimeout = 4s;
    f->AskCupsWait = 4s;
    ASSERT_TRUE(f->Start());
    env.started.push_back(f);
    std::string job = RandomBytes(40 * 1024, 12);
    std::thread printing([&] { SendJob(f->Port(), job); });
    // What is on disk while the job waits is what a SIGKILL would leave.
    std::vector<std::string> names;
    std::string mark;
    ASSERT_TRUE(WaitUntil(
        [&] {
          names = ListDir(env.heldDir());
          for (const auto& n : names) {
            if (!n.ends_with(".inflight")) continue;
            auto text = base::ReadFile(env.heldDir() + "/" + n);
            if (text) mark = *text;
            return true;
          }
          return false;
        },
        3s))
        << "no mark while the job waits";
    EXPECT_NE(mark.find("\"state\":\"held\""), std::string::npos) << mark;
    ForwardEnv after;
    ASSERT_NO_FATAL_FAILURE(copyHeldFiles(env.heldDir(), names, after));
    spool->SetCurrentDoc(told);
    printing.join();

    rprint::WaitingJob w;
    ASSERT_NO_FATAL_FAILURE(handedBackOnce(after, job, &w));
    EXPECT_EQ(w.Doc, c.doc);
    EXPECT_EQ(w.State, "held");
    EXPECT_EQ(w.Error, "服务中断时作业还没有发出");
    if (!c.printSystemSilent) {
      auto list = base::ReadFile(after.heldDir() + "/a1b2c3d4e5f6.json");
      ASSERT_TRUE(list);
      EXPECT_NE(list->find("\"delivery\":\"793cd076c25935537166b6268d711c23\""), std::string::npos) << *list;
    }
  }
}

// A connection that ends without a byte (a check whether the port is
// open) carries no job: however long the questions about it take, no copy
// is marked, and a crash meanwhile leaves nothing to hand back.
TEST(HeldJobs, AConnectionWithoutAByteLeavesNothingToHandBack) {
  ForwardEnv env;
  auto spool = std::make_shared<FakeJobInfo>();
  rprint::CurrentDocInfo silent;
  silent.Unanswered = true;
  spool->SetCurrentDoc(silent);
  auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, DeadPort()));
  f->Spool = spool;
  f->AskCupsWait = 2s;
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  int fd = ConnectLoopback(f->Port());
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::this_thread::sleep_for(1s);  // the forwarder still asks about the job
  for (const auto& n : ListDir(env.heldDir())) {
    EXPECT_FALSE(n.ends_with(".inflight") || n.ends_with(".meta")) << n;
  }
  EXPECT_TRUE(WaitUntil([&] { return f->Busy() == 0; }));
  EXPECT_EQ(env.holder->Holds(), 0u);
  EXPECT_TRUE(env.Records().empty());
}

// A job that has waited more than a day does not print by itself when its
// share host comes back: it waits for the user, and a release prints it.
TEST(HeldJobs, AStaleJobWaitsForTheUser) {
  ForwardEnv env;
  ShareStandin host;
  ASSERT_TRUE(base::MkdirAll(env.heldDir(), 0700));
  HeldJob old;
  old.ID = 100;
  old.Queue = "q";
  old.Doc = "昨天的报表";
  old.Raw = true;
  old.Since = std::chrono::system_clock::now() - 25h;
  old.Error = "连不上共享端「办公室」: timeout";
  HeldJob fresh = old;
  fresh.ID = 101;
  fresh.Doc = "今天的";
  fresh.Since = std::chrono::system_clock::now() - 1h;
  auto line = [](const HeldJob& j) { return HeldJobText(j).substr(0, HeldJobText(j).size() - 1); };
  ASSERT_TRUE(base::WriteFileAtomic(env.heldDir() + "/a1b2c3d4e5f6.json",
                                    "{\"jobs\":[" + line(old) + "," + line(fresh) + "]}\n", 0600));
  auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
  f->ProbeInterval = 20ms;
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  ASSERT_TRUE(WaitUntil([&] { return env.holder->Releases() == 1; }));
  std::this_thread::sleep_for(300ms);  // many probe rounds
  {
    std::lock_guard lk(env.holder->mu);
    ASSERT_EQ(env.holder->releases.size(), 1u);
    EXPECT_EQ(env.holder->releases[0].second, 101);
  }
  auto w = f->Waiting();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Job, 100);
  EXPECT_EQ(w[0].State, "held");
  EXPECT_EQ(w[0].Error, "已等待超过 24 小时，请确认是否还要打印");
  ASSERT_TRUE(runOn(env, f->Release(100)));
  {
    std::lock_guard lk(env.holder->mu);
    ASSERT_EQ(env.holder->releases.size(), 2u);
    EXPECT_EQ(env.holder->releases[1].second, 100);
  }
}


// The user cancels a job that still waits in the service (its hand-back
// failed) while its hand-back is being tried again: whichever ends first,
// the job never prints. The page may cancel with the number it showed,
// though the hand-back has given the job its print-system number since.
TEST(HeldJobs, CancelWinsOverARunningHandBack) {
  for (bool handBackFirst : {false, true}) {
    ForwardEnv env;
    ShareStandin host;
    auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, DeadPort()));
    f->ProbeInterval = 20ms;
    std::mutex gateMu;
    std::condition_variable gateCv;
    bool open = false;
    std::atomic<int> waiting{0};
    env.holder->failHolds = 1;  // the job's own hand-back fails: it waits in the service
    // Every hand-back after that one waits at the gate (the prober tries
    // again within 20 ms, so the gate is there before the job comes).
    std::atomic<int> holdsSeen{0};
    env.holder->beforeHold = [&] {
      if (holdsSeen++ == 0) return;
      waiting++;
      std::unique_lock g(gateMu);
      gateCv.wait(g, [&] { return open; });
    };
    ASSERT_TRUE(f->Start());
    env.started.push_back(f);
    EXPECT_EQ(SendJob(f->Port(), "a job"), Ending::Close);
    ASSERT_TRUE(WaitUntil([&] {
      auto w = f->Waiting();
      return w.size() == 1 && w[0].Job < 0 && env.logs.Count("交回本机队列失败") >= 1;
    }));
    int shown = f->Waiting()[0].Job;
    // The prober's next hand-back is under way and held at the gate.
    ASSERT_TRUE(WaitUntil([&] { return waiting.load() > 0; }));
    auto letGo = [&] {
      std::lock_guard g(gateMu);
      open = true;
      gateCv.notify_all();
    };
    if (handBackFirst) {
      letGo();
      ASSERT_TRUE(WaitUntil([&] {
        auto w = f->Waiting();
        return w.size() == 1 && w[0].Job > 0;
      }));
      EXPECT_TRUE(f->Owns(shown)) << "the page's number is still the job's";
      ASSERT_TRUE(runOn(env, f->Cancel(shown))) << "handBackFirst";
    } else {
      ASSERT_TRUE(runOn(env, f->Cancel(shown)));
      letGo();
    }
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lk(env.holder->mu);
      return env.holder->holds.size() == 1 && env.holder->cancels.size() == 1;
    })) << handBackFirst;
    std::this_thread::sleep_for(200ms);  // the prober's rounds
    {
      std::lock_guard lk(env.holder->mu);
      EXPECT_EQ(env.holder->cancels[0].second, 100) << handBackFirst;
      EXPECT_EQ(env.holder->holds.size(), 1u) << handBackFirst;
      env.holder->beforeHold = nullptr;
    }
    EXPECT_TRUE(f->Waiting().empty()) << handBackFirst;
    EXPECT_EQ(env.holder->Releases(), 0u);
  }
}


// The service ends between noting a release and the print system letting
// the job go: the job is still held there, so it must still be on the list
// that the next start reads. Once the print system has let it go, it is not.
TEST(HeldJobs, AJobStaysListedUntilThePrintSystemResumedIt) {
  ForwardEnv env;
  ShareStandin host;
  ASSERT_TRUE(base::MkdirAll(env.heldDir(), 0700));
  HeldJob j;
  j.ID = 100;
  j.Queue = "q";
  j.Doc = "报表";
  j.Raw = true;
  j.Since = std::chrono::system_clock::now();
  j.Token = "5555666677778888";
  std::string line = HeldJobText(j);
  line.pop_back();
  const std::string file = env.heldDir() + "/a1b2c3d4e5f6.json";
  ASSERT_TRUE(base::WriteFileAtomic(file, "{\"jobs\":[" + line + "]}\n", 0600));
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  std::atomic<int> waiting{0};
  env.holder->beforeRelease = [&] {
    waiting++;
    std::unique_lock g(gateMu);
    gateCv.wait(g, [&] { return open; });
  };
  auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
  f->ProbeInterval = 20ms;
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  ASSERT_TRUE(WaitUntil([&] { return waiting.load() > 0; }));
  // What a SIGKILL would leave now.
  auto during = base::ReadFile(file);
  {
    std::lock_guard g(gateMu);
    open = true;
    gateCv.notify_all();
  }
  ASSERT_TRUE(during);
  EXPECT_NE(during->find("\"id\":100,"), std::string::npos) << *during;
  ASSERT_TRUE(WaitUntil([&] {
    auto after = base::ReadFile(file);
    return after && after->find("\"id\":100,") == std::string::npos;
  }));
  {
    std::lock_guard lk(env.holder->mu);
    env.holder->beforeRelease = nullptr;
  }
}


// The print system ends a job's connection as if the job were complete
// when the user cancels it while it is being sent, and when it restarts
// (it kills the job's sender; it sends the job again itself afterwards).
// Nothing of such a job may print, nor be held: the connection is reset.
// A print system that does not answer at the job's end is asked again; one
// that stays silent is taken for restarting.
TEST(HeldJobs, AJobEndedEarlyByThePrintSystemIsAbandoned) {
  enum how { cancelled, restarted, silentThenCancelled, silent };
  static const struct {
    const char* name;
    how h;
    bool hostThere;
    const char* text;  // in the history's record
  } cases[] = {
      {"cancelled while sent", cancelled, true, "作业已在本机打印系统中取消"},
      {"cancelled, host away", cancelled, false, "作业已在本机打印系统中取消"},
      {"restarted while sent", restarted, true, "本机打印系统重启了，作业由它重新发来"},
      {"restarted, host away", restarted, false, "作业留在本机队列"},
      {"answers late: cancelled", silentThenCancelled, true, "作业已在本机打印系统中取消"},
      {"never answers", silent, true, "本机打印系统重启了，作业由它重新发来"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardEnv env;
    ShareStandin host;
    auto spool = std::make_shared<FakeJobInfo>();
    spool->SetCurrentDoc(rprint::CurrentDocInfo{"报表", "alice", 77});
    auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, c.hostThere ? host.Port() : DeadPort()));
    f->Spool = spool;
    f->AskCupsWait = 1500ms;
    {
      std::lock_guard lk(env.holder->mu);
      if (c.h == cancelled || c.h == silentThenCancelled) env.holder->cancelledJobs = {77};
      if (c.h == restarted) env.holder->restartedJobs = {77};
      if (c.h == silentThenCancelled) env.holder->unansweredEnds = 2;
      if (c.h == silent) env.holder->unansweredEnds = 1000;
    }
    ASSERT_TRUE(f->Start());
    env.started.push_back(f);
    Ending end = SendJob(f->Port(), RandomBytes(200 * 1024, 4));
    EXPECT_EQ(end, Ending::Reset) << EndingName(end);
    auto recs = env.WaitRecords(1);
    EXPECT_FALSE(recs[0].OK);
    EXPECT_NE(recs[0].Error.find(c.text), std::string::npos) << recs[0].Error;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(env.holder->Holds(), 0u);
    EXPECT_TRUE(f->Waiting().empty());
    for (const auto& r : host.Requests()) EXPECT_FALSE(r.complete) << "the host got the whole job";
    std::vector<std::string> left;
    for (const auto& n : ListDir(env.heldDir())) {
      if (n.starts_with("job-")) left.push_back(n);
    }
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  }
}


// At start, the held jobs of the remote's queue that carry a copy's mark
// and that the list lacks (the service ended between a release and the
// print system letting go) are listed again, and released as any other.
TEST(HeldJobs, AHeldJobTheListLacksIsListedAtStart) {
  ForwardEnv env;
  ASSERT_TRUE(base::MkdirAll(env.heldDir(), 0700));
  HeldJob j;
  j.ID = 100;
  j.Queue = "Viri_office";
  j.Doc = "listed";
  j.Raw = true;
  j.State = rprint::kStateUncertain;
  j.Since = std::chrono::system_clock::now();
  j.Token = "aaaa000000000001";
  std::string line = HeldJobText(j);
  line.pop_back();
  ASSERT_TRUE(base::WriteFileAtomic(env.heldDir() + "/a1b2c3d4e5f6.json", "{\"jobs\":[" + line + "]}\n", 0600));
  {
    std::lock_guard lk(env.holder->mu);
    env.holder->heldMarked = {{100, "aaaa000000000001", "listed"}, {105, "aaaa000000000002", "lost on the way"}};
  }
  auto r = ForwardEnv::BaseRemote({"127.0.0.1"}, DeadPort());
  r.Queue = "Viri_office";
  auto f = env.Start(r);
  ASSERT_TRUE(WaitUntil([&] { return f->Waiting().size() == 2; }));
  auto w = f->Waiting();
  EXPECT_EQ(w[0].Job, 100);
  EXPECT_EQ(w[0].State, "uncertain");
  EXPECT_EQ(w[1].Job, 105);
  EXPECT_EQ(w[1].Doc, "lost on the way");
  EXPECT_EQ(w[1].State, "held");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f->Waiting().size(), 2u);  // listed once
}

}  // namespace
}  // namespace delivery
