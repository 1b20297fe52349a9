#include "internal/delivery/forward.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/task.h"
#include "internal/delivery/send.h"
#include "internal/delivery/testing/forward_env.h"
#include "internal/rprint/testing/fake_job_info.h"
#include "internal/remote/testing/share_standin.h"

namespace delivery {
namespace {

using namespace delivery::testing;
using namespace remote::testing;
using namespace rprint::testing;

TEST(Forward, RawJobArrivesWholeAndIsRecorded) {
  ForwardEnv env;
  ShareStandin host;
  auto f = env.Start(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
  std::string job = "%!PS raw bytes\n" + RandomBytes(300 * 1024);

  EXPECT_EQ(SendJob(f->Port(), job), Ending::Close);
  auto recs = env.WaitRecords(1);
  auto reqs = host.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/print?doc=&from=Mac+mini&printer=HP+LaserJet");
  EXPECT_EQ(r.contentType, "application/octet-stream");
  EXPECT_FALSE(r.hasKey);
  EXPECT_TRUE(r.chunked);
  EXPECT_TRUE(r.complete) << r.gzipError;
  EXPECT_TRUE(r.data == job);

  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Dir, "out");
  EXPECT_EQ(recs[0].Printer, "Office HP");
  EXPECT_EQ(recs[0].Peer, "办公室");
  EXPECT_TRUE(recs[0].OK);
  EXPECT_EQ(recs[0].Error, "");
  EXPECT_EQ(recs[0].Bytes, static_cast<int64_t>(job.size()));
  EXPECT_EQ(recs[0].Wire, r.wire);
  // Nothing stays in the private spool directory but the (empty) list.
  for (auto& name : ListDir(env.heldDir())) EXPECT_EQ(name.rfind("job-", 0), std::string::npos) << name;
  EXPECT_EQ(env.holder->Holds(), 0u);
}

TEST(Forward, QueryKeysAndHeadersPerMode) {
  static const struct {
    const char* mode;
    const char* key;
    rprint::PDFOptions opts;
    const char* target;
    const char* type;
    bool optionsAsked;
  } cases[] = {
      {"pdf", "s3cret", rprint::PDFOptions{2, "two-sided-long-edge", "A4", "2", "monochrome", "1-3"},
       "/v1/print-pdf?color=monochrome&copies=2&doc=Report+Q1+%3Cdraft%3E&from=Mac+mini&media=A4"
       "&pages=1-3&printer=HP+LaserJet&sides=two-sided-long-edge&source=2",
       "application/pdf", true},
      {"pdf", "", rprint::PDFOptions{},
       "/v1/print-pdf?doc=Report+Q1+%3Cdraft%3E&from=Mac+mini&printer=HP+LaserJet", "application/pdf", true},
      {"", "k", rprint::PDFOptions{3, "", "A3", "", "", ""},
       "/v1/print?doc=Report+Q1+%3Cdraft%3E&from=Mac+mini&printer=HP+LaserJet", "application/octet-stream",
       false},
      {"PDF", "", rprint::PDFOptions{3, "", "A3", "", "", ""},
       "/v1/print?doc=Report+Q1+%3Cdraft%3E&from=Mac+mini&printer=HP+LaserJet", "application/octet-stream",
       false},
  };
  for (const auto& c : cases) {
    ForwardEnv env;
    ShareStandin host;
    auto spool = std::make_shared<FakeJobInfo>();
    spool->SetCurrentDoc({"Report Q1 <draft>", "alice"});
    auto r = ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port());
    r.Mode = c.mode;
    r.Key = c.key;
    r.Queue = "Viri_office";
    auto f = env.Make(r);
    f->Spool = spool;
    std::atomic<int> asked{0};
    rprint::PDFOptions opts = c.opts;
    f->Options = [&asked, opts](const std::string& q) {
      EXPECT_EQ(q, "Viri_office");
      asked++;
      return std::pair{opts, true};
    };
    ASSERT_TRUE(f->Start());
    env.started.push_back(f);
    EXPECT_EQ(SendJob(f->Port(), "%PDF-1.4 data"), Ending::Close) << c.mode;
    auto recs = env.WaitRecords(1);
    auto reqs = host.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.target) << c.mode;
    EXPECT_EQ(reqs[0].contentType, c.type);
    EXPECT_EQ(reqs[0].hasKey, c.key[0] != '\0') << c.mode;
    EXPECT_EQ(reqs[0].key, c.key);
    EXPECT_EQ(asked.load(), c.optionsAsked ? 1 : 0) << c.mode;
    EXPECT_EQ(spool->CurrentDocQueue(), "Viri_office");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].Doc, "Report Q1 <draft>");
  }
}

// The print system restarting under a job: the job is known by its lasting
// name (the same when the print system sends it again), and a connection
// from before the restart carries a job the print system sends again itself.
TEST(Forward, APrintSystemRestartingUnderAJob) {
  static const struct {
    const char* name;
    bool downFirst;        // the print system does not answer when the job starts
    rprint::CurrentDocInfo after;  // what it answers (again)
    bool sent;             // the job goes out on this connection
    const char* token;     // the delivery token sent ("" : a fresh random one)
  } cases[] = {
      {"answers with the job", false, {"a.pdf", "alice", 7, "793cd076c25935537166b6268d711c23"}, true,
       "793cd076c25935537166b6268d711c23"},
      {"back with the job", true, {"a.pdf", "alice", 7, "793cd076c25935537166b6268d711c23"}, true,
       "793cd076c25935537166b6268d711c23"},
      {"back without a job", true, {}, false, ""},
      {"reprint by its owner", false, {"a.pdf", "alice", 7, ""}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardEnv env;
    ShareStandin host;
    auto spool = std::make_shared<FakeJobInfo>();
    rprint::CurrentDocInfo down;
    down.Unanswered = true;
    spool->SetCurrentDoc(c.downFirst ? down : c.after);
    auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
    f->Spool = spool;
    f->AskCupsWait = std::chrono::seconds(20);
    ASSERT_TRUE(f->Start());
    env.started.push_back(f);
    std::thread back;
    if (c.downFirst) {
      back = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        spool->SetCurrentDoc(c.after);
      });
    }
    Ending end = SendJob(f->Port(), "%!PS the job");
    if (back.joinable()) back.join();
    if (!c.sent) {
      EXPECT_EQ(end, Ending::Reset);
      EXPECT_TRUE(host.Requests().empty());
      EXPECT_EQ(env.holder->Holds(), 0u);
      continue;
    }
    EXPECT_EQ(end, Ending::Close);
    ASSERT_TRUE(host.WaitRequests(1));
    auto reqs = host.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    if (*c.token) {
      EXPECT_EQ(reqs[0].job, c.token);
    } else {
      EXPECT_EQ(reqs[0].job.size(), 32u);
      EXPECT_NE(reqs[0].job, "793cd076c25935537166b6268d711c23");
    }
  }
}

TEST(Forward, DoesNotStartWithAPortOutOfRangeOrAKeyWithALineBreak) {
  ForwardEnv env;
  auto wide = ForwardEnv::BaseRemote({"127.0.0.1"}, 9640);
  wide.LocalPort = 85176;  // would wrap to 19640
  auto st = env.Make(wide)->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "本机端口 85176 超出范围");

  auto keyed = ForwardEnv::BaseRemote({"127.0.0.1"}, 9640);
  keyed.Key = "k\r\nX-Other: 1";
  st = env.Make(keyed)->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "访问口令里不能有换行");
}

TEST(Forward, HowEachAnswerEndsTheJob) {
  static const struct {
    const char* name;
    int status;
    const char* body;
    const char* type;
    bool ok;
    const char* error;
  } cases[] = {
      {"printed", 200, "{\"ok\":true,\"job\":0}\n", "application/json; charset=utf-8", true, ""},
      {"wrong key", 401, "{\"ok\":false,\"job\":0,\"error\":\"访问口令不对\"}\n",
       "application/json; charset=utf-8", false, "访问口令不对"},
      {"no reason", 501, "{\"ok\":false,\"job\":0}\n", "application/json; charset=utf-8", false,
       "共享端返回 HTTP 501"},
  };
  for (const auto& c : cases) {
    ForwardEnv env;
    ShareStandin host;
    Behaviour b;
    b.kind = Behaviour::Reply;
    b.status = c.status;
    b.body = c.body;
    b.contentType = c.type;
    host.Set(b);
    auto f = env.Start(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
    std::string job = RandomBytes(100 * 1024);
    // The print system sees a normal close: the share host decided.
    EXPECT_EQ(SendJob(f->Port(), job), Ending::Close) << c.name;
    auto recs = env.WaitRecords(1);
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(recs[0].OK, c.ok) << c.name;
    EXPECT_EQ(recs[0].Error, c.error) << c.name;
    EXPECT_EQ(recs[0].Bytes, static_cast<int64_t>(job.size())) << c.name;
    EXPECT_EQ(env.holder->Holds(), 0u) << c.name;  // a refusal is final
  }
}

TEST(Forward, EarlyRefusalStopsTheUpload) {
  ForwardEnv env;
  ShareStandin host;
  Behaviour b;
  b.kind = Behaviour::Reply;
  b.status = 401;
  b.body = "{\"ok\":false,\"job\":0,\"error\":\"访问口令不对\"}\n";
  b.after = 256 * 1024;
  host.Set(b);
  auto f = env.Start(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
  std::string job = RandomBytes(64 << 20);

  EXPECT_EQ(SendJob(f->Port(), job), Ending::Close);
  auto recs = env.WaitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(recs[0].OK);
  EXPECT_EQ(recs[0].Error, "访问口令不对");
  // Bytes holds what was read until the answer came, Wire what was sent.
  EXPECT_GT(recs[0].Bytes, 0);
  EXPECT_LT(recs[0].Bytes, static_cast<int64_t>(job.size()) / 2);
  EXPECT_GE(recs[0].Wire, 256 * 1024);
  EXPECT_LT(recs[0].Wire, static_cast<int64_t>(job.size()) / 2);
  EXPECT_LE(recs[0].Wire, recs[0].Bytes + 64 * 1024);
}

TEST(Forward, AddressFallBackAndLastGood) {
  ForwardEnv env;
  ShareStandin host;
  // A refuses (nothing listens there on that port), B accepts.
  auto f = env.Start(ForwardEnv::BaseRemote({"127.0.0.2", "127.0.0.1"}, host.Port()));
  EXPECT_EQ(f->addrOrder(), (std::vector<std::string>{"127.0.0.2", "127.0.0.1"}));
  EXPECT_EQ(SendJob(f->Port(), "job one"), Ending::Close);
  env.WaitRecords(1);
  // The next job tries B first.
  EXPECT_EQ(f->addrOrder(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(SendJob(f->Port(), "job two"), Ending::Close);
  auto recs = env.WaitRecords(2);
  EXPECT_TRUE(recs[0].OK && recs[1].OK);
  EXPECT_EQ(host.Requests().size(), 2u);

  // lastGood leads; its duplicates go, other duplicates stay.
  auto r = ForwardEnv::BaseRemote({"127.0.0.3", "127.0.0.1", "127.0.0.3", "127.0.0.1"}, host.Port());
  r.ID = "0000000000dd";
  auto g = env.Start(r);
  EXPECT_EQ(SendJob(g->Port(), "x"), Ending::Close);
  env.WaitRecords(3);
  EXPECT_EQ(g->addrOrder(), (std::vector<std::string>{"127.0.0.1", "127.0.0.3", "127.0.0.3"}));
}

TEST(Forward, UnreachableHostHandsTheJobBackOnHold) {
  ForwardEnv env;
  // No addresses at all, and a host that refuses connections.
  static const struct {
    std::vector<std::string> addrs;
    const char* logEnd;
  } cases[] = {{{}, "没有共享端地址\n"}, {{"127.0.0.1"}, "Connection refused\n"}};
  int dead = DeadPort();
  size_t n = 0;
  for (const auto& c : cases) {
    auto r = ForwardEnv::BaseRemote(c.addrs, dead);
    r.ID = "00000000000" + std::to_string(n);
    r.Queue = "Viri_office";
    auto f = env.Start(r);
    std::string job = RandomBytes(200 * 1024, 3);
    // A normal close: the job is back in the local queue, not lost.
    EXPECT_EQ(SendJob(f->Port(), job), Ending::Close);
    auto recs = env.WaitRecords(++n);
    EXPECT_FALSE(recs.back().OK);
    EXPECT_EQ(recs.back().Error, "连不上共享端「办公室」，作业留在本机队列，稍后自动重试");
    auto lines = env.logs.With("远程打印 Office HP: 连不上共享端 办公室: ");
    ASSERT_EQ(lines.size(), n);
    EXPECT_TRUE(lines.back().ends_with(c.logEnd)) << lines.back();
    ASSERT_EQ(env.holder->Holds(), n);
    std::lock_guard lk(env.holder->mu);
    EXPECT_TRUE(env.holder->data.back() == job);
    EXPECT_EQ(env.holder->holds.back().Queue, "Viri_office");
    EXPECT_TRUE(env.holder->holds.back().Raw);
  }
  // The copies are gone; the held jobs are listed for their remotes.
  EXPECT_EQ(ListDir(env.heldDir()), (std::vector<std::string>{"000000000000.json", "000000000001.json"}));
  auto held = heldStore::Open(env.heldDir(), "000000000001")->List();
  ASSERT_EQ(held.size(), 1u);
  auto ms = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  EXPECT_EQ(*base::ReadFile(env.heldDir() + "/000000000001.json"),
            fmt::format("{{\"jobs\":[{{\"id\":101,\"queue\":\"Viri_office\",\"doc\":\"\",\"user\":\"\","
                        "\"raw\":true,\"options\":\"\",\"path\":\"\",\"bytes\":204800,\"since\":{},"
                        "\"state\":\"held\",\"attempts\":0,\"error\":\"连不上共享端「办公室」: 连接 127.0.0.1:{} 失败: "
                        "Connection refused\",\"next\":{},\"backoff\":200,\"manual\":false,\"token\":\"{}\","
                        "\"delivery\":\"{}\"}}]}}\n",
                        ms(held[0].Since), dead, ms(held[0].Next), held[0].Token, held[0].Delivery));
  EXPECT_EQ(held[0].Delivery.size(), 32u);
  // The mark of the copy's print-system job: the holder got it, and it is
  // unique per copy.
  EXPECT_EQ(held[0].Token.size(), 16u);
  {
    std::lock_guard lk(env.holder->mu);
    ASSERT_EQ(env.holder->holds.size(), 2u);
    EXPECT_EQ(env.holder->holds[1].Token, held[0].Token);
    EXPECT_NE(env.holder->holds[0].Token, held[0].Token);
  }
  EXPECT_EQ(held[0].Next - held[0].Since, std::chrono::milliseconds(100));
  struct stat st{};
  ASSERT_EQ(::stat(env.heldDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Once the whole job is read, the print system counts it as delivered as
// soon as the service lets go of the connection (dying included): from
// then until the copy is marked complete, the copy carries its in-flight
// mark, which the next start lists (a service killed here loses nothing).
TEST(Forward, AWholeJobBeingHandedBackIsMarkedBeforeAnythingElse) {
  ForwardEnv env;
  auto spool = std::make_shared<FakeJobInfo>();
  spool->SetCurrentDoc({"a.pdf", "alice", 7});
  auto r = ForwardEnv::BaseRemote({"127.0.0.1"}, DeadPort());
  r.ID = "000000000007";
  auto f = env.Make(r);
  f->Spool = spool;
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, go = false;
  std::vector<std::string> seen;
  env.holder->beforeCancelled = [&] {
    std::unique_lock lk(mu);
    asked = true;
    seen = ListDir(env.heldDir());
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
  };
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  std::thread printing([&] { (void)SendJob(f->Port(), RandomBytes(300 * 1024, 5)); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return asked; }));
    go = true;
    cv.notify_all();
  }
  printing.join();
  // The copy and its in-flight mark, while the print system is asked about the job.
  size_t copies = 0, marks = 0;
  for (const auto& name : seen) {
    if (name.ends_with(".inflight")) ++marks;
    else if (name.rfind("job-", 0) == 0) ++copies;
  }
  EXPECT_EQ(copies, 1u) << ::testing::PrintToString(seen);
  EXPECT_EQ(marks, 1u) << ::testing::PrintToString(seen);
  ASSERT_TRUE(WaitUntil([&] { return env.holder->Holds() == 1; }));
  // Handed back: the mark gave way to the copy's own.
  for (const auto& name : ListDir(env.heldDir())) EXPECT_FALSE(name.ends_with(".inflight")) << name;
}

TEST(Forward, HeldJobsAreReleasedWhenTheHostReturnsEvenAfterARestart) {
  ForwardEnv env;
  int port = DeadPort();
  auto r = ForwardEnv::BaseRemote({"127.0.0.1"}, port);
  r.Mode = "pdf";
  auto f = env.Make(r);
  f->Options = [](const std::string&) { return std::pair{rprint::PDFOptions{2, "", "A4", "2", "", ""}, true}; };
  ASSERT_TRUE(f->Start());
  EXPECT_EQ(SendJob(f->Port(), "%PDF-1 first"), Ending::Close);
  EXPECT_EQ(SendJob(f->Port(), "%PDF-1 second"), Ending::Close);
  ASSERT_TRUE(WaitUntil([&] { return env.holder->Holds() == 2; }));
  {
    std::lock_guard lk(env.holder->mu);
    EXPECT_FALSE(env.holder->holds[0].Raw);
    EXPECT_EQ(env.holder->holds[0].Options, (rprint::PDFOptions{2, "", "A4", "2", "", ""}));
  }
  // The service stops; the held jobs stay on record.
  f->Stop();
  WaitUntil([&] { return f->Busy() == 0; });
  f.reset();
  EXPECT_EQ(env.holder->Releases(), 0u);

  // The service starts again and the share host is back: the new forwarder
  // releases the held jobs in their order.
  ShareStandin host(port);
  auto g = env.Start(r);
  ASSERT_TRUE(WaitUntil([&] { return env.holder->Releases() == 2; }));
  {
    std::lock_guard lk(env.holder->mu);
    EXPECT_EQ(env.holder->releases[0], (std::pair<std::string, int>{"Office HP", 100}));
    EXPECT_EQ(env.holder->releases[1], (std::pair<std::string, int>{"Office HP", 101}));
  }
  ASSERT_TRUE(WaitUntil([&] { return heldStore::Open(env.heldDir(), r.ID)->Empty(); }));
  EXPECT_EQ(*base::ReadFile(env.heldDir() + "/" + r.ID + ".json"), "{\"jobs\":[]}\n");
}

TEST(Forward, BrokenTransferHandsTheWholeJobBack) {
  static const struct {
    const char* name;
    Behaviour::Kind kind;
    int64_t after;
    const char* state;  // the host never had it whole, or it may have printed it
  } cases[] = {
      {"cut mid-transfer", Behaviour::Cut, 512 * 1024, "held"},
      {"cut after the body", Behaviour::Cut, -1, "uncertain"},
      {"stalls mid-transfer", Behaviour::Stall, 64 * 1024, "held"},
      {"no answer after the body", Behaviour::Stall, -1, "uncertain"},
  };
  for (const auto& c : cases) {
    ForwardEnv env;
    ShareStandin host;
    Behaviour b;
    b.kind = c.kind;
    b.after = c.after;
    b.keepData = false;
    host.Set(b);
    auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
    f->SendIdle = std::chrono::milliseconds(300);
    f->ReplyWait = std::chrono::milliseconds(300);
    f->BackoffStart = std::chrono::hours(1);  // it stays in the list while the test looks
    ASSERT_TRUE(f->Start());
    env.started.push_back(f);
    std::string job = RandomBytes(24 << 20, 5);
    EXPECT_EQ(SendJob(f->Port(), job), Ending::Close) << c.name;
    auto recs = env.WaitRecords(1);
    EXPECT_FALSE(recs[0].OK);
    EXPECT_TRUE(recs[0].Error.starts_with("传给共享端「办公室」中断: ")) << c.name << ": " << recs[0].Error;
    ASSERT_TRUE(WaitUntil([&] { return env.holder->Holds() == 1; })) << c.name;
    auto waiting = f->Waiting();
    ASSERT_EQ(waiting.size(), 1u) << c.name;
    EXPECT_EQ(waiting[0].Job, 100);
    EXPECT_EQ(waiting[0].State, c.state) << c.name;
    EXPECT_EQ(waiting[0].Attempts, 1) << c.name;
    EXPECT_EQ(waiting[0].Bytes, static_cast<int64_t>(job.size()));
    EXPECT_EQ(waiting[0].Error + (std::string(c.state) == "uncertain" ? "；作业可能已经打印，等你确认" : ""),
              recs[0].Error);
    std::lock_guard lk(env.holder->mu);
    EXPECT_TRUE(env.holder->data[0] == job) << c.name;
    host.Stop();
  }
}

TEST(Forward, PrintSystemBreakingOffResetsAndHoldsNothing) {
  ForwardEnv env;
  ShareStandin host;
  auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
  f->IdleRead = std::chrono::milliseconds(300);
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  // Half a job, then silence: the forwarder gives up after the idle limit.
  int fd = ConnectLoopback(f->Port());
  std::string part = RandomBytes(100 * 1024);
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  EXPECT_EQ(AwaitEnd(fd), Ending::Reset);
  ::close(fd);
  auto recs = env.WaitRecords(1);
  EXPECT_FALSE(recs[0].OK);
  EXPECT_EQ(recs[0].Error, "传给共享端「办公室」中断: 本机打印系统 0 秒没有送来数据");
  EXPECT_EQ(recs[0].Bytes, static_cast<int64_t>(part.size()));
  ASSERT_TRUE(host.WaitRequests(1));
  EXPECT_FALSE(host.Requests()[0].complete);  // the share host never takes it for whole
  EXPECT_EQ(env.holder->Holds(), 0u);
  for (auto& name : ListDir(env.heldDir())) EXPECT_EQ(name.rfind("job-", 0), std::string::npos) << name;
}

TEST(Forward, EmptyConnectionLeavesNoRecordAndStopLetsJobsFinish) {
  ForwardEnv env;
  ShareStandin host;
  auto f = env.Start(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
  int empty = ConnectLoopback(f->Port());
  ::shutdown(empty, SHUT_WR);
  EXPECT_EQ(AwaitEnd(empty), Ending::Close);
  ::close(empty);

  // A job in progress when Stop comes still completes and is recorded.
  int fd = ConnectLoopback(f->Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "first half ", 11, MSG_NOSIGNAL), 11);
  ASSERT_TRUE(host.WaitConnections(2));
  int port = f->Port();
  f->Stop();
  EXPECT_EQ(ConnectLoopback(port), -1);  // refused
  ASSERT_EQ(::send(fd, "second half", 11, MSG_NOSIGNAL), 11);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(AwaitEnd(fd), Ending::Close);
  ::close(fd);
  auto recs = env.WaitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].OK);
  EXPECT_EQ(recs[0].Bytes, 22);
  ASSERT_EQ(host.Requests().size(), 1u);
  EXPECT_EQ(host.Requests()[0].data, "first half second half");
  // The second Start on a taken port fails and says so.
  auto g = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
  auto r = env.Start(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
  g->R.LocalPort = r->Port();
  auto st = g->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(fmt::format("本机端口 {} 被占用: ", r->Port())))
      << st.error().message();
}

TEST(Forward, FailedHandBackKeepsTheCopyAndTriesAgain) {
  ForwardEnv env;
  env.holder->failHolds = 2;  // at the hand-back and at the first probe
  auto f = env.Make(ForwardEnv::BaseRemote({}, 9));
  f->BackoffStart = std::chrono::hours(1);
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  std::string job = "precious data";
  EXPECT_EQ(SendJob(f->Port(), job), Ending::Close);
  auto recs = env.WaitRecords(1);
  // The record says where the job is: in the service, not in the queue.
  EXPECT_EQ(recs[0].Error, "连不上共享端「办公室」，作业暂存在本服务，稍后交回本机队列");
  auto line = env.logs.With("交回本机队列失败")[0];
  EXPECT_NE(line.find("lp: 打印系统不在"), std::string::npos) << line;

  // The next probes submit it again until it is in the queue, held.
  ASSERT_TRUE(WaitUntil([&] { return env.holder->Holds() == 1; }));
  EXPECT_EQ(env.logs.With("交回本机队列失败").size(), 2u);
  {
    std::lock_guard lk(env.holder->mu);
    EXPECT_EQ(env.holder->data[0], job);
  }
  // The copy and its mark go once the list has the queue's job number.
  const std::vector<std::string> onlyTheList{"a1b2c3d4e5f6.json"};
  ASSERT_TRUE(WaitUntil([&] { return ListDir(env.heldDir()) == onlyTheList; }))
      << ListDir(env.heldDir()).size() << " files left";
  auto waiting = f->Waiting();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].Job, 100);
  EXPECT_EQ(waiting[0].State, "held");
}

TEST(Forward, PostUsesOnlyItsConnection) {
  IoRunner io(1);
  boost::asio::ip::tcp::socket s(io.context());
  oneConn c(std::move(s));
  EXPECT_TRUE(c.Get());
  auto second = c.Get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "连接已用过");
}

// A holder whose submissions hang until the test opens the gate (an "lp"
// that does not come back).
struct GatedHolder : FakeHolder {
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  Result<int> Hold(const rprint::HeldJobSpec& job) override {
    {
      std::unique_lock lk(gateMu);
      gateCv.wait(lk, [&] { return open; });
    }
    return FakeHolder::Hold(job);
  }
  void Open() {
    std::lock_guard lk(gateMu);
    open = true;
    gateCv.notify_all();
  }
};

// The jobs' group stops in bounded time even when a job's hand-back hangs:
// the job was handed over (the print system saw a normal end) before its
// submission hung, the stop does not wait for it past its bound, and the
// job is held once when the submission comes back.
TEST(Forward, AStopDoesNotWaitPastItsBoundForAHangingHandBack) {
  using namespace std::chrono_literals;
  ForwardEnv env;
  auto holder = std::make_shared<GatedHolder>();
  env.holder = holder;
  ShareStandin host;
  Behaviour b;
  b.kind = Behaviour::Stall;  // takes the whole job, never answers
  b.keepData = false;
  host.Set(b);
  auto f = env.Make(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
  f->BackoffStart = 1h;
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);

  std::string job = RandomBytes(1 << 20, 5);
  int fd = ConnectLoopback(f->Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(SendAll(fd, job), job.size());
  ::shutdown(fd, SHUT_WR);
  ASSERT_TRUE(host.WaitRequests(1));

  f->Stop();
  const auto grace = 300ms, wait = 500ms;
  auto t0 = std::chrono::steady_clock::now();
  bool ended = f->Jobs()->Stop(grace, wait);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(ended) << "the job cannot end while its submission hangs";
  EXPECT_GE(took, grace + wait);
  EXPECT_LT(took, grace + 2 * wait + 1s) << "the stop waited past its bound";
  EXPECT_EQ(AwaitEnd(fd, 5s), Ending::Close) << "the copy was safe: the print system lets the job go";
  ::close(fd);

  holder->Open();
  ASSERT_TRUE(WaitUntil([&] { return f->Busy() == 0; }, 10s));
  auto w = f->Waiting();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].State, "uncertain");
  ASSERT_EQ(holder->Holds(), 1u);
  std::lock_guard lk(holder->mu);
  EXPECT_TRUE(holder->data[0] == job);
}

}  // namespace
}  // namespace delivery
