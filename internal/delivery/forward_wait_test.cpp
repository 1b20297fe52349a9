// Jobs that wait: replies that are no print result, the back-off between
// releases, jobs that may have printed, the user's release and cancel, the
// spool folder after a crash, and a stop with jobs in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/delivery/forward.h"
#include "internal/base/task.h"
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

std::vector<std::string> copies(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& name : ListDir(dir)) {
    if (name.starts_with("job-")) out.push_back(name);
  }
  return out;
}

TEST(ForwardWait, ReplyThatIsNoPrintResultHoldsTheJob) {
  static const struct {
    const char* name;
    int status;
    const char* body;
    const char* type;
    int64_t after;
    const char* error;
  } cases[] = {
      {"another device's 404", 404, "404 page not found\nmore\n", "text/plain; charset=utf-8", 0,
       "共享端返回 HTTP 404: 404 page not found"},
      {"a proxy's page mid-body", 502, "<html>Bad Gateway</html>\r\n", "text/html", 128 * 1024,
       "共享端返回 HTTP 502: \u003chtml\u003eBad Gateway\u003c/html\u003e"},
      {"200 with junk", 200, "hello", "text/plain", -1, "共享端返回 HTTP 200: hello"},
      {"empty 405", 405, "", "", -1, "共享端返回 HTTP 405"},
  };
  for (const auto& c : cases) {
    ForwardEnv env;
    ShareStandin host;
    Behaviour b;
    b.kind = Behaviour::Reply;
    b.status = c.status;
    b.body = c.body;
    b.contentType = c.type;
    b.after = c.after;
    host.Set(b);
    auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
    f->BackoffStart = 1h;
    ASSERT_TRUE(f->Start());
    env.started.push_back(f);
    std::string job = RandomBytes(1 << 20, 7);
    EXPECT_EQ(SendJob(f->Port(), job), Ending::Close) << c.name;
    auto recs = env.WaitRecords(1);
    EXPECT_FALSE(recs[0].OK);
    EXPECT_EQ(recs[0].Error, c.error) << c.name;
    ASSERT_TRUE(WaitUntil([&] { return env.holder->Holds() == 1; })) << c.name;
    {
      std::lock_guard lk(env.holder->mu);
      EXPECT_TRUE(env.holder->data[0] == job) << c.name;
    }
    auto w = f->Waiting();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].State, "held") << c.name;
    EXPECT_EQ(w[0].Attempts, 1);
    EXPECT_EQ(w[0].Error, c.error);
  }
}

// The share host answers with a refusal. Trouble over there that passes
// (its print system restarting, its disk full, the upload broken on its
// side) sends the job back on hold with the back-off, as an outage does,
// and it prints once the host is well again; a permanent refusal is final.
TEST(ForwardWait, PassingTroubleAtTheHostHoldsTheJob) {
  static const struct {
    const char* name;
    int status;
    const char* error;
    bool held;
  } cases[] = {
      {"print system restarting", 502, "交给打印机失败: 打印系统正在重启", true},
      {"busy", 503, "共享端正忙", true},
      {"disk full", 500, "写入假脱机文件失败: no space left on device", true},
      {"upload broken over there", 400, "打印数据传输中断: unexpected end of stream", true},
      {"upload timed out over there before it began", 400, "打印数据不完整: i/o timeout", true},
      {"wrong key", 401, "访问口令不对", false},
      {"printer not shared", 404, "共享端没有共享打印机「HP LaserJet」", false},
      {"method", 405, "只接受 POST", false},
      {"too big", 413, "打印数据超过 4 GB", false},
      {"not a PDF", 415, "不是 PDF 文件", false},
      {"no PDF printing", 501, "共享端不能打印 PDF", false},
      {"not gzip", 400, "打印数据不完整: not in gzip format", false},
  };
  for (const auto& c : cases) {
    ForwardEnv env;
    ShareStandin host;
    Behaviour b;
    b.kind = Behaviour::Reply;
    b.status = c.status;
    b.body = base::json::Dump(ToJSON(rprint::PrintResult{false, 0, c.error})) + "\n";
    host.Set(b);
    auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
    f->ProbeInterval = 20ms;
    f->BackoffStart = 300ms;
    ASSERT_TRUE(f->Start());
    env.started.push_back(f);
    env.holder->replayPort = f->Port();
    std::string job = RandomBytes(200 * 1024, 3);
    EXPECT_EQ(SendJob(f->Port(), job), Ending::Close) << c.name;
    auto recs = env.WaitRecords(1);
    EXPECT_FALSE(recs[0].OK) << c.name;
    EXPECT_EQ(recs[0].Error, c.error) << c.name;
    if (!c.held) {
      std::this_thread::sleep_for(200ms);  // a hand-back would have come by now
      EXPECT_EQ(env.holder->Holds(), 0u) << c.name;
      EXPECT_TRUE(f->Waiting().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(WaitUntil([&] { return env.holder->Holds() == 1; })) << c.name;
    auto w = f->Waiting();
    ASSERT_EQ(w.size(), 1u) << c.name;
    EXPECT_EQ(w[0].State, "held") << c.name;
    // A busy share host protects itself: no failed try of the job's.
    EXPECT_EQ(w[0].Attempts, c.status == 503 ? 0 : 1) << c.name;
    EXPECT_EQ(w[0].Error, c.error) << c.name;
    {
      std::lock_guard lk(env.holder->mu);
      EXPECT_TRUE(env.holder->data[0] == job) << c.name;
    }
    // The host is well again: after its back-off the job prints, once.
    host.Set(Behaviour{});
    ASSERT_TRUE(WaitUntil([&] { return env.Records().size() == 2; })) << c.name;
    EXPECT_TRUE(env.Records().back().OK) << c.name;
    int whole = 0;
    for (const auto& r : host.Requests()) whole += r.complete && r.data == job;
    EXPECT_EQ(whole, 2) << c.name;  // the refused one and the printed one
    EXPECT_TRUE(WaitUntil([&] { return f->Waiting().empty(); })) << c.name;
  }
}

// A share host that takes the connection and resets every upload halfway:
// each release costs one attempt, the waits between releases grow, and
// after five attempts the job waits for the user, who releases it once the
// host works again.
TEST(ForwardWait, BackOffBetweenReleasesThenTheUserDecides) {
  ForwardEnv env;
  ShareStandin host;
  Behaviour cut;
  cut.kind = Behaviour::Cut;
  cut.after = 64 * 1024;
  cut.keepData = false;
  host.Set(cut);
  auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
  f->ProbeInterval = 20ms;
  f->BackoffStart = 200ms;
  f->BackoffMax = 500ms;
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  env.holder->replayPort = f->Port();
  // Far more than the sockets buffer: the cut always comes before the whole body is out.
  std::string job = RandomBytes(16 << 20, 9);
  EXPECT_EQ(SendJob(f->Port(), job), Ending::Close);

  // Five deliveries fail: the first one, and four releases.
  ASSERT_TRUE(WaitUntil([&] {
    auto w = f->Waiting();
    return !w.empty() && w[0].Attempts == 5;
  }));
  std::this_thread::sleep_for(1500ms);  // three longest back-offs: nothing more may happen
  EXPECT_EQ(host.Requests().size(), 5u);
  std::vector<std::chrono::steady_clock::time_point> times;
  {
    std::lock_guard lk(env.holder->mu);
    times = env.holder->releaseTimes;
  }
  ASSERT_EQ(times.size(), 4u);
  // Each wait is at least its back-off: 200, 400, 500, 500 ms after the
  // hand-back (which comes after the previous release).
  const std::chrono::milliseconds waits[] = {400ms, 500ms, 500ms};
  for (size_t i = 1; i < times.size(); i++) {
    EXPECT_GE(times[i] - times[i - 1], waits[i - 1]) << "release " << i;
  }
  auto w = f->Waiting();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].State, "held");
  EXPECT_TRUE(w[0].Error.starts_with("传给共享端「办公室」中断: ")) << w[0].Error;
  EXPECT_EQ(env.Records().size(), 5u);

  // The host works again; the user releases the job and it prints once.
  host.Set(Behaviour{});
  ASSERT_TRUE(runOn(env, f->Release(w[0].Job)));
  ASSERT_TRUE(WaitUntil([&] { return env.Records().size() == 6; }));
  EXPECT_TRUE(env.Records().back().OK);
  ASSERT_TRUE(host.WaitRequests(6));
  int whole = 0;
  for (const auto& r : host.Requests()) whole += r.complete;
  EXPECT_EQ(whole, 1);
  EXPECT_TRUE(f->Waiting().empty());
  EXPECT_TRUE(copies(env.heldDir()).empty());
}

// The share host read the whole job and never answered: it may have
// printed it, so no probe releases it; the user releases or cancels.
TEST(ForwardWait, UncertainJobWaitsForTheUser) {
  ForwardEnv env;
  ShareStandin host;
  Behaviour silent;
  silent.kind = Behaviour::Stall;
  silent.after = -1;
  host.Set(silent);
  auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
  f->ProbeInterval = 20ms;
  f->BackoffStart = 20ms;
  f->ReplyWait = 300ms;
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  env.holder->replayPort = f->Port();
  std::string first = RandomBytes(300 * 1024, 1), second = RandomBytes(300 * 1024, 2);
  EXPECT_EQ(SendJob(f->Port(), first), Ending::Close);
  EXPECT_EQ(SendJob(f->Port(), second), Ending::Close);
  auto recs = env.WaitRecords(2);
  EXPECT_EQ(recs[0].Error, "传给共享端「办公室」中断: 等共享端回复超时；作业可能已经打印，等你确认");
  std::this_thread::sleep_for(500ms);  // many probe rounds, with the host answering them
  EXPECT_EQ(env.holder->Releases(), 0u);
  auto w = f->Waiting();
  ASSERT_EQ(w.size(), 2u);
  for (const auto& j : w) EXPECT_EQ(j.State, "uncertain");
  EXPECT_LE(w[0].Since, w[1].Since);

  EXPECT_EQ(runOn(env, f->Release(4242)).error().message(), rprint::kNoWaitingJob);
  EXPECT_EQ(runOn(env, f->Cancel(4242)).error().message(), rprint::kNoWaitingJob);

  // Cancel: gone from the print system and from the list.
  ASSERT_TRUE(runOn(env, f->Cancel(w[1].Job)));
  {
    std::lock_guard lk(env.holder->mu);
    ASSERT_EQ(env.holder->cancels.size(), 1u);
    EXPECT_EQ(env.holder->cancels[0].second, w[1].Job);
  }
  // Release: sent once more, printed once.
  host.Set(Behaviour{});
  ASSERT_TRUE(runOn(env, f->Release(w[0].Job)));
  ASSERT_TRUE(WaitUntil([&] { return env.Records().size() == 3; }));
  EXPECT_TRUE(env.Records().back().OK);
  EXPECT_EQ(env.holder->Releases(), 1u);
  std::vector<Received> reqs;
  for (const auto& r : host.Requests()) {
    if (r.method == "POST") reqs.push_back(r);  // not the questions about what the host can do
  }
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[2].complete && reqs[2].data == first);
  EXPECT_TRUE(f->Waiting().empty());
  EXPECT_EQ(ListDir(env.heldDir()), (std::vector<std::string>{"a1b2c3d4e5f6.json"}));
}

// What a crash leaves in the spool folder is sorted out at the next start:
// a complete copy that never reached the list is handed back, an
// incomplete one is deleted (its job stayed with the print system), and a
// listed copy that is gone is dropped.
TEST(ForwardWait, StartReconcilesTheSpoolFolder) {
  ForwardEnv env;
  auto r = ForwardEnv::BaseRemote({}, DeadPort());
  r.ID = "5a5a5a5a5a5a";
  r.Queue = "Viri_office";
  std::string dir = env.heldDir();
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  std::string data = RandomBytes(100 * 1024, 4);
  HeldJob done;
  done.Queue = "Viri_office";
  done.Doc = "报表 <final>";
  done.User = "alice";
  done.Raw = true;
  done.Bytes = static_cast<int64_t>(data.size());
  done.Token = "0123456789abcdef";
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/job-5a5a5a5a5a5a-AAAAAA", data, 0600));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/job-5a5a5a5a5a5a-AAAAAA.meta", HeldJobText(done), 0600));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/job-5a5a5a5a5a5a-BBBBBB", "half a jo", 0600));
  // Another remote's copy is not this forwarder's business.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/job-0f0f0f0f0f0f-CCCCCC", "other", 0600));
  HeldJob lost = done;
  lost.ID = -1;
  lost.Path = dir + "/job-5a5a5a5a5a5a-DDDDDD";
  lost.Token = "1111111111111111";
  // Handed back and noted, but the service ended before its copy went: it
  // must not be handed back a second time.
  HeldJob noted = done;
  noted.ID = 57;
  noted.Doc = "noted";
  noted.Token = "2222222222222222";
  HeldJob stray = noted;
  stray.ID = -3;
  stray.Path = dir + "/job-5a5a5a5a5a5a-EEEEEE";
  ASSERT_TRUE(base::WriteFileAtomic(stray.Path, data, 0600));
  ASSERT_TRUE(base::WriteFileAtomic(stray.Path + ".meta", HeldJobText(stray), 0600));
  auto line = [](const HeldJob& j) { return HeldJobText(j).substr(0, HeldJobText(j).size() - 1); };
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/5a5a5a5a5a5a.json",
                                    "{\"jobs\":[" + line(lost) + "," + line(noted) + "]}\n", 0600));

  auto f = env.Start(r);
  ASSERT_TRUE(WaitUntil([&] { return env.holder->Holds() == 1; }));
  {
    std::lock_guard lk(env.holder->mu);
    EXPECT_TRUE(env.holder->data[0] == data);
    EXPECT_EQ(env.holder->holds[0].Doc, "报表 <final>");
    EXPECT_EQ(env.holder->holds[0].User, "alice");
    EXPECT_EQ(env.holder->holds[0].Queue, "Viri_office");
    EXPECT_EQ(env.holder->holds[0].Token, "0123456789abcdef");
  }
  ASSERT_TRUE(WaitUntil([&] { return copies(dir).size() == 1; }));
  EXPECT_EQ(copies(dir), (std::vector<std::string>{"job-0f0f0f0f0f0f-CCCCCC"}));
  auto w = f->Waiting();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].Job, 57);
  EXPECT_EQ(w[0].Doc, "noted");
  EXPECT_EQ(w[1].Job, 100);
  EXPECT_EQ(w[1].Doc, "报表 <final>");
  EXPECT_EQ(env.holder->Holds(), 1u);
  EXPECT_EQ(env.logs.With("删除不完整的作业副本 job-5a5a5a5a5a5a-BBBBBB").size(), 1u);
}

// A stop with jobs in progress: a job the print system has written to its
// end goes back on hold (uncertain when the share host had all of it), also
// when the forwarder had not read all of it yet; one the print system is
// still sending is reset, so that the print system keeps it.
TEST(ForwardWait, AStopHandsBackEveryJobInProgress) {
  using namespace std::chrono_literals;
  static const struct {
    const char* name;
    bool whole;     // the print system sent the whole job
    int64_t after;  // the share host stops reading after so many bytes (-1: the whole body)
    Ending ending;
    const char* state;  // "" when nothing is held; "*": held or uncertain
  } cases[] = {
      {"sent, no answer", true, -1, Ending::Close, "uncertain"},
      // Whether the whole body fits into the sockets' buffers towards the
      // share host decides between held and uncertain.
      {"written by the print system, not read yet", true, 64 << 10, Ending::Close, "*"},
      {"job still coming in", false, -1, Ending::Reset, ""},
  };
  for (const auto& c : cases) {
    ForwardEnv env;
    ShareStandin host;
    Behaviour b;
    b.kind = Behaviour::Stall;
    b.after = c.after;
    b.keepData = false;
    host.Set(b);
    auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
    f->BackoffStart = 1h;
    ASSERT_TRUE(f->Start());
    env.started.push_back(f);
    std::string job = RandomBytes(2 << 20, 3);
    int fd = ConnectLoopback(f->Port());
    ASSERT_GE(fd, 0);
    std::atomic<bool> allWritten{false};
    std::thread sender([&] {
      size_t sent = SendAll(fd, job);
      if (c.whole) ::shutdown(fd, SHUT_WR);
      allWritten = sent == job.size();
    });
    // The print system has written everything it sends before the stop
    // (read by the forwarder or still in the socket's buffers).
    ASSERT_TRUE(WaitUntil([&] { return allWritten.load(); }, 10s)) << c.name;
    if (c.whole && c.after < 0) {
      ASSERT_TRUE(host.WaitRequests(1)) << c.name;
    }
    std::this_thread::sleep_for(200ms);
    f->Stop();
    f->HandBackNow();
    EXPECT_EQ(AwaitEnd(fd, 10s), c.ending) << c.name;
    sender.join();
    ::close(fd);
    ASSERT_TRUE(WaitUntil([&] { return f->Busy() == 0; }, 10s)) << c.name;
    auto recs = env.WaitRecords(1);
    EXPECT_EQ(recs[0].Error, "服务停止，作业留在本机队列，重启后自动重试") << c.name;
    auto w = f->Waiting();
    if (c.state[0] == '\0') {
      EXPECT_TRUE(w.empty()) << c.name;
      EXPECT_EQ(env.holder->Holds(), 0u) << c.name;
    } else {
      ASSERT_EQ(w.size(), 1u) << c.name;
      if (std::string(c.state) != "*") {
        EXPECT_EQ(w[0].State, c.state) << c.name;
      }
      std::lock_guard lk(env.holder->mu);
      EXPECT_TRUE(env.holder->data[0] == job) << c.name;
    }
    EXPECT_TRUE(copies(env.heldDir()).empty()) << c.name;
  }
}

// A job the print system sends again is matched to its release by its
// number there, so that two waiting jobs with the same name never swap
// their attempts and back-off; by its name only when the number is unknown
// and the name is unambiguous.
TEST(ForwardWait, ReleasedJobsAreMatchedByTheirNumber) {
  TempDir dir;
  auto store = heldStore::Open(dir.path(), "7e7e7e7e7e7e");
  auto job = [](int id, const char* queue, const char* doc, int attempts) {
    HeldJob j;
    j.ID = id;
    j.Queue = queue;
    j.Doc = doc;
    j.Attempts = attempts;
    return j;
  };
  static const struct {
    const char* name;
    int job;
    const char* queue;
    const char* doc;
    int want;  // attempts of the job taken; -1: none
  } cases[] = {
      {"the second of two with one name", 12, "Q", "report", 4},
      {"the first of two with one name", 11, "Q", "report", 1},
      {"a number not released", 13, "Q", "report", -1},
      {"the number in another queue", 11, "R", "report", -1},
      {"no number, name shared by two", 0, "Q", "report", -1},
      {"no number, name of one", 0, "Q", "memo", 2},
      {"no number, name in another queue", 0, "R", "memo", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& j : {job(11, "Q", "report", 1), job(12, "Q", "report", 4), job(14, "Q", "memo", 2)}) {
      store->ForgetReleased(j.ID);
      ASSERT_TRUE(store->MarkReleased(j));
    }
    auto got = store->TakeReleased(c.queue, c.job, c.doc);
    if (c.want < 0) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Attempts, c.want);
    EXPECT_FALSE(store->TakeReleased(c.queue, got->ID, got->Doc)) << "taken twice";
  }
}

// The print system tells which job it sends: a job released after three
// failed deliveries keeps them when it comes back, while another job with
// the same name starts afresh.
TEST(ForwardWait, AReturningJobIsKnownByItsNumberNotItsName) {
  struct numberedSpooler : FakeJobInfo {
    rprint::CurrentDocInfo cur;
    rprint::CurrentDocInfo CurrentDoc(const std::string&) override { return cur; }
  };
  static const struct {
    const char* name;
    int job;       // the number the print system tells for the job it sends
    int attempts;  // of the job that waits afterwards
  } cases[] = {
      {"the released job itself", 100, 4},
      {"another job with the same name", 555, 1},
      {"a number the print system could not tell", 0, 4},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardEnv env;
    ShareStandin host;
    Behaviour cut;
    cut.kind = Behaviour::Cut;
    cut.after = 64 * 1024;
    cut.keepData = false;
    host.Set(cut);
    auto r = ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port());
    r.ID = fmt::format("6b6b6b6b6b6{}", n++);
    r.Queue = "Viri_office";
    r.LocalPort = DeadPort();
    HeldJob released;
    released.ID = 100;
    released.Queue = r.QueueName();
    released.Doc = "季度报表";
    released.Raw = true;
    released.Attempts = 3;
    released.Backoff = 10s;  // one release only
    released.Since = std::chrono::system_clock::now();
    ASSERT_TRUE(base::MkdirAll(env.heldDir(), 0700));
    std::string line = HeldJobText(released);
    line.pop_back();
    ASSERT_TRUE(base::WriteFileAtomic(env.heldDir() + "/" + r.ID + ".json", "{\"jobs\":[" + line + "]}\n", 0600));
    // Far more than the sockets buffer: the cut always comes before the whole body is out.
    {
      std::lock_guard lk(env.holder->mu);
      env.holder->data.push_back(RandomBytes(16 << 20, 31));
      env.holder->next = 101;
    }
    env.holder->replayPort = r.LocalPort;
    auto spool = std::make_shared<numberedSpooler>();
    spool->cur = rprint::CurrentDocInfo{"季度报表", "", c.job};
    auto f = env.Make(r);
    f->Spool = spool;
    f->BackoffStart = 10s;
    ASSERT_TRUE(f->Start());
    env.started.push_back(f);
    ASSERT_TRUE(WaitUntil([&] {
      auto w = f->Waiting();
      return w.size() == 1 && w[0].Job == 101;
    })) << "the released job did not come back on hold";
    EXPECT_EQ(f->Waiting()[0].Attempts, c.attempts);
  }
}

}  // namespace
}  // namespace delivery
