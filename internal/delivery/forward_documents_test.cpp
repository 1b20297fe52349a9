// Jobs of several documents, and the timings a job meets on its way: a
// share host that answers late, one that is busy, data that trickles.
#include "internal/delivery/forward.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "internal/base/json.h"
#include "internal/delivery/doc_split.h"
#include "internal/delivery/testing/forward_env.h"
#include "internal/remote/testing/share_standin.h"
#include "internal/rprint/testing/fake_job_info.h"

namespace delivery {
namespace {

using namespace delivery::testing;
using namespace remote::testing;
using namespace rprint::testing;
using namespace std::chrono_literals;

const std::string kToken = "0123456789abcdef0123456789abcdef";

std::string pdf(const std::string& body, size_t filler = 2000) {
  return "%PDF-1.7\n1 0 obj\n<< /Body (" + body + ") >>\nstream\n" + RandomBytes(filler, body.size()) +
         "\nendstream\nendobj\nstartxref\n9\n%%EOF\n";
}

Behaviour cutAfter(int64_t bytes) {
  Behaviour b;
  b.kind = Behaviour::Cut;
  b.after = bytes;
  return b;
}

Behaviour reply(int status, const std::string& error, std::chrono::milliseconds delay = 0ms) {
  Behaviour b;
  b.kind = Behaviour::Reply;
  b.status = status;
  b.body = base::json::Dump(ToJSON(rprint::PrintResult{false, 0, error})) + "\n";
  b.delay = delay;
  return b;
}

struct documentsEnv {
  ForwardEnv env;
  ShareStandin host;
  std::shared_ptr<FakeJobInfo> spool = std::make_shared<FakeJobInfo>();
  std::shared_ptr<Forwarder> f;

  explicit documentsEnv(std::function<void(Forwarder&)> tune = nullptr) {
    spool->SetCurrentDoc({"report.pdf", "alice", 0, kToken});
    auto r = ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port());
    r.Mode = "pdf";
    f = env.Make(r);
    f->Spool = spool;
    f->Options = [](const std::string&) { return std::pair{rprint::PDFOptions{2, "two-sided-long-edge", "A4", "", "", ""}, true}; };
    if (tune) tune(*f);
    EXPECT_TRUE(f->Start());
    env.started.push_back(f);
    env.holder->replayPort = f->Port();
  }
  // The documents the share host received whole, in order.
  std::vector<Received> Whole() {
    std::vector<Received> out;
    for (auto& r : host.Requests()) {
      if (r.method == "POST" && r.complete) out.push_back(r);
    }
    return out;
  }
};

// Each document of a job goes out as a print of its own, in order, with the
// job's options and a token of its own; the same file twice prints twice.
TEST(ForwardDocuments, EachDocumentPrintsOnceInOrder) {
  const std::string a = pdf("a", 300 * 1024), b = pdf("b"), c = pdf("c", 50);
  const struct {
    const char* what;
    std::vector<std::string> docs;
  } cases[] = {
      {"one", {a}},
      {"three", {a, b, c}},
      {"the same file twice", {b, b}},
  };
  for (const auto& k : cases) {
    documentsEnv t;
    std::string job;
    for (const auto& d : k.docs) job += d;
    EXPECT_EQ(SendJob(t.f->Port(), job, 7000), Ending::Close) << k.what;
    auto recs = t.env.WaitRecords(k.docs.size());
    auto got = t.Whole();
    ASSERT_EQ(got.size(), k.docs.size()) << k.what;
    std::string token = kToken;
    for (size_t i = 0; i < k.docs.size(); ++i) {
      EXPECT_TRUE(got[i].data == k.docs[i]) << k.what << ": document " << i;
      EXPECT_EQ(got[i].job, token) << k.what << ": document " << i;
      token = NextDocumentToken(token);
      EXPECT_EQ(got[i].query.Get("doc"), i == 0 ? "report.pdf" : "report.pdf (" + std::to_string(i + 1) + ")");
      EXPECT_EQ(got[i].query.Get("copies"), "2");
      EXPECT_EQ(got[i].query.Get("sides"), "two-sided-long-edge");
      ASSERT_LT(i, recs.size());
      EXPECT_TRUE(recs[i].OK);
      EXPECT_EQ(recs[i].Bytes, static_cast<int64_t>(k.docs[i].size()));
    }
    EXPECT_EQ(recs.size(), k.docs.size());
    EXPECT_EQ(t.env.holder->Holds(), 0u);
    for (auto& name : ListDir(t.env.heldDir())) EXPECT_EQ(name.rfind("job-", 0), std::string::npos) << name;
  }
}

// A document that can't be delivered goes back with the ones after it,
// never with those already printed; released, they print once each, with
// the tokens they had.
TEST(ForwardDocuments, WhatIsLeftOfAJobGoesBackAndPrintsOnce) {
  documentsEnv t;
  // The second is cut off long before its end (more than the connection
  // can hold in its buffers): it did not go out whole.
  const std::string a = pdf("a", 100 * 1024), b = pdf("b", 16 << 20), c = pdf("c");
  Behaviour accept;
  t.host.Next({accept, cutAfter(20 * 1024)});
  EXPECT_EQ(SendJob(t.f->Port(), a + b + c), Ending::Close);
  ASSERT_TRUE(WaitUntil([&] { return t.Whole().size() == 3; }, 20s)) << t.Whole().size();
  auto got = t.Whole();
  EXPECT_TRUE(got[0].data == a);
  EXPECT_TRUE(got[1].data == b);
  EXPECT_TRUE(got[2].data == c);
  const std::string second = NextDocumentToken(kToken);
  EXPECT_EQ(got[0].job, kToken);
  EXPECT_EQ(got[1].job, second);
  EXPECT_EQ(got[2].job, NextDocumentToken(second));
  EXPECT_EQ(got[1].query.Get("doc"), "report.pdf (2)");
  EXPECT_EQ(got[2].query.Get("doc"), "report.pdf (3)");
  // What went back on hold: the second and third documents, with the
  // second's token on the print system's job.
  ASSERT_EQ(t.env.holder->Holds(), 1u);
  {
    std::lock_guard lk(t.env.holder->mu);
    EXPECT_TRUE(t.env.holder->data[0] == b + c);
    EXPECT_EQ(t.env.holder->holds[0].Delivery, second);
    EXPECT_EQ(t.env.holder->holds[0].Doc, "report.pdf");
  }
  auto uploads = t.host.Requests();
  int posts = 0;
  for (auto& r : uploads) posts += r.method == "POST";
  EXPECT_EQ(posts, 4);  // a, the cut b, then b and c again
}

// A busy share host protects itself: its refusals hold the job without
// counting failed tries, however many come.
TEST(ForwardDocuments, BusyAnswersAreNoFailedTries) {
  documentsEnv t([](Forwarder& f) { f.BackoffMax = 200ms; });
  std::vector<Behaviour> busy(7, reply(503, "共享端正忙，请稍后再试"));
  t.host.Next(busy);
  int maxAttempts = 0;
  auto printed = [&] {
    for (const auto& r : t.env.Records()) {
      if (r.OK) return true;
    }
    return false;
  };
  std::thread watch([&] {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until && !printed()) {
      for (const auto& w : t.f->Waiting()) maxAttempts = std::max(maxAttempts, w.Attempts);
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_EQ(SendJob(t.f->Port(), pdf("x")), Ending::Close);
  watch.join();
  EXPECT_TRUE(printed());
  EXPECT_EQ(t.host.Uploads(), 8) << "seven busy answers, then printed";
  EXPECT_EQ(maxAttempts, 0);
  ASSERT_TRUE(WaitUntil([&] { return t.f->Waiting().empty(); }));
}

// Data that trickles in: what was compressed goes out while the data
// pauses, so the share host sees the job come.
TEST(ForwardDocuments, TricklingDataGoesOutAsItComes) {
  documentsEnv t([](Forwarder& f) { f.FlushEvery = 100ms; });
  const std::string job = pdf("slow", 100 * 1024);
  int fd = ConnectLoopback(t.f->Port());
  ASSERT_GE(fd, 0);
  const size_t half = job.size() / 2;
  ASSERT_EQ(SendAll(fd, std::string_view(job).substr(0, half)), half);
  // While the second half has not come, the first is with the share host
  // (all but the few bytes that could still begin a next document).
  EXPECT_TRUE(WaitUntil([&] { return t.host.DecodedNow() >= static_cast<int64_t>(half) - 4; }, 10s))
      << t.host.DecodedNow() << " of " << half;
  ASSERT_EQ(SendAll(fd, std::string_view(job).substr(half)), job.size() - half);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(AwaitEnd(fd), Ending::Close);
  ::close(fd);
  auto got = t.Whole();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].data == job);
}

// A share host that takes the whole job and answers late: the print
// system's connection stays open, hearing a byte now and then, until the
// answer is in; a passing refusal then holds the job.
TEST(ForwardDocuments, ALateAnswerKeepsThePrintSystemWaitingThenHolds) {
  documentsEnv t([](Forwarder& f) { f.KeepAliveEvery = 50ms; });
  t.host.Next({reply(502, "交给打印机失败: 打印系统没有回答", 600ms)});
  const std::string job = pdf("late");
  int fd = ConnectLoopback(t.f->Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(SendAll(fd, job), job.size());
  ::shutdown(fd, SHUT_WR);
  // Bytes come back while the answer is awaited, then the connection ends normally.
  size_t heard = 0;
  bool closed = false;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = n == 0;
      break;
    }
    heard += static_cast<size_t>(n);
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_GE(heard, 3u) << "the print system heard nothing while the answer was awaited";
  ASSERT_TRUE(WaitUntil([&] { return t.env.holder->Holds() == 1; }));
  auto recs = t.env.WaitRecords(1);
  EXPECT_FALSE(recs[0].OK);
  EXPECT_EQ(t.env.logs.Count("重新发来"), 0) << t.env.logs.All();
}

// The service stops while the print system is still sending a job of
// several documents: CUPS gives such a job up once its sender fails before
// the last document, so the cut is noted, and once the print system has
// ended the job (still running at first) it is started again.
TEST(ForwardDocuments, AJobCutWhileThePrintSystemStillSendsItIsStartedAgain) {
  auto t = std::make_unique<documentsEnv>();
  t->spool->SetCurrentDoc({"report.pdf", "alice", 41, kToken});
  const std::string a = pdf("a", 64 * 1024);
  int fd = ConnectLoopback(t->f->Port());
  ASSERT_GE(fd, 0);
  SendAll(fd, a + "%PDF-1.7\n");  // the second document has only begun
  ASSERT_TRUE(WaitUntil([&] { return t->Whole().size() == 1; }));
  t->f->Stop();
  t->f->HandBackNow();
  EXPECT_NE(AwaitEnd(fd, 10s), Ending::Timeout);
  ::close(fd);
  const std::string note = t->env.heldDir() + "/cut-a1b2c3d4e5f6-41";
  EXPECT_TRUE(WaitUntil([&] { return ::access(note.c_str(), F_OK) == 0; })) << "no note of the cut";

  // The next start: the print system's sender has not failed yet, then the
  // job waits in it to be sent again (the note stays: a kill as it begins
  // would leave no other), then it was given up after all and is started
  // again; the note goes.
  {
    std::lock_guard lk(t->env.holder->mu);
    t->env.holder->cutAnswers = {rprint::CutJob::Running, rprint::CutJob::Queued, rprint::CutJob::Restarted};
  }
  auto again = t->env.Start(ForwardEnv::BaseRemote({"127.0.0.1"}, t->host.Port()));
  EXPECT_TRUE(WaitUntil([&] { return ::access(note.c_str(), F_OK) != 0; })) << t->env.logs.All();
  {
    std::lock_guard lk(t->env.holder->mu);
    EXPECT_EQ(t->env.holder->cutAsks, (std::vector<int>{41, 41, 41}));
  }
  EXPECT_EQ(t->env.logs.Count("本机打印系统放弃了传送中断的作业 41，已让它从头重新打印"), 1);
}

// The service dies (a kill) while the print system still sends a job of
// several documents. Nothing can note the cut when it happens, so what the
// job left on disk by then must make the next start follow it up.
TEST(ForwardDocuments, AJobUnderwayWhenTheServiceDiesIsFollowedUpAtTheNextStart) {
  documentsEnv t;
  t.spool->SetCurrentDoc({"report.pdf", "alice", 43, kToken});
  int fd = ConnectLoopback(t.f->Port());
  ASSERT_GE(fd, 0);
  SendAll(fd, pdf("a", 64 * 1024) + "%PDF-1.7\n");  // the second document has only begun
  ASSERT_TRUE(WaitUntil([&] { return t.Whole().size() == 1; }));

  // The held folder as the kill leaves it, under a second start.
  ForwardEnv after;
  std::filesystem::create_directories(after.heldDir());
  for (const auto& name : ListDir(t.env.heldDir())) {
    std::error_code ec;  // a file of the running job may go meanwhile
    std::filesystem::copy_file(t.env.heldDir() + "/" + name, after.heldDir() + "/" + name, ec);
  }
  {
    std::lock_guard lk(after.holder->mu);
    after.holder->cutAnswers = {rprint::CutJob::Running, rprint::CutJob::Restarted};
  }
  after.Start(ForwardEnv::BaseRemote({"127.0.0.1"}, t.host.Port()));
  const std::string note = after.heldDir() + "/cut-a1b2c3d4e5f6-43";
  EXPECT_TRUE(WaitUntil([&] { return ::access(note.c_str(), F_OK) != 0; })) << after.logs.All();
  {
    std::lock_guard lk(after.holder->mu);
    EXPECT_EQ(after.holder->cutAsks, (std::vector<int>{43, 43}));
  }
  EXPECT_EQ(after.logs.Count("本机打印系统放弃了传送中断的作业 43，已让它从头重新打印"), 1);
  ::close(fd);
}

// The print system sends a job again from its first document: a restart of
// CUPS cut its sender, or the prober started again a job it had given up
// (CUPS then tells the job's lasting name only as its uuid). The documents
// the share host answered before are not sent twice, also when the service
// restarted in between; a job the print system is done with leaves no note.
TEST(ForwardDocuments, AJobSentAgainSkipsTheDocumentsAnsweredBefore) {
  const std::string a = pdf("a", 64 * 1024), b = pdf("b"), c = pdf("c");
  const std::string uuid = "793cd076c25935537166b6268d711c23";
  const struct {
    const char* what;
    bool serviceRestarts;
    rprint::CurrentDocInfo again;  // what the print system tells the second time
  } cases[] = {
      {"sent again by CUPS", false, {"report.pdf", "alice", 44, uuid, "", false, uuid}},
      {"sent again after the service restarted", true, {"report.pdf", "alice", 44, uuid, "", false, uuid}},
      {"started again once given up", false, {"report.pdf", "alice", 44, "", "", false, uuid}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto t = std::make_unique<documentsEnv>();
    t->spool->SetCurrentDoc({"report.pdf", "alice", 44, uuid, "", false, uuid});
    int fd = ConnectLoopback(t->f->Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, a + b.substr(0, 100));  // the second document has only begun
    ASSERT_TRUE(WaitUntil([&] { return t->Whole().size() == 1; }));
    // The print system's sender ends the hard way.
    ::linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    t->env.WaitRecords(1);
    ASSERT_TRUE(WaitUntil([&] { return t->f->Busy() == 0; }));

    documentsEnv* second = t.get();
    std::unique_ptr<documentsEnv> after;
    if (k.serviceRestarts) {
      t->f->Stop();
      const std::string from = t->env.heldDir();
      after = std::make_unique<documentsEnv>([&](Forwarder& f) {
        std::filesystem::create_directories(f.HeldDir);
        for (const auto& name : ListDir(from)) std::filesystem::copy_file(from + "/" + name, f.HeldDir + "/" + name);
      });
      second = after.get();
    }
    second->spool->SetCurrentDoc(k.again);
    EXPECT_EQ(SendJob(second->f->Port(), a + b + c), Ending::Close);
    ASSERT_TRUE(WaitUntil([&] { return t->Whole().size() + (after ? after->Whole().size() : 0) == 3; }));
    auto got = t->Whole();
    if (after) {
      auto more = after->Whole();
      got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].data == a);
    EXPECT_TRUE(got[1].data == b);
    EXPECT_TRUE(got[2].data == c);
    EXPECT_EQ(got[1].job, NextDocumentToken(uuid));
    EXPECT_EQ(got[2].job, NextDocumentToken(NextDocumentToken(uuid)));
    EXPECT_EQ(second->env.logs.Count("作业「report.pdf」第 1 份文件在本机打印系统重发之前已经送到，不再发送"), 1)
        << second->env.logs.All();
    ASSERT_TRUE(WaitUntil([&] { return second->f->Busy() == 0; }));
    for (auto& name : ListDir(second->env.heldDir())) EXPECT_EQ(name.rfind("sent-", 0), std::string::npos) << name;
  }
}

// The print system restarts while a job it sends again is still in the
// documents answered before: the data ends there as if complete, and the
// note of what was answered stays for the time it sends the job once more.
TEST(ForwardDocuments, ARestartWhileAnsweredDocumentsAreSkippedKeepsTheirNote) {
  const std::string a = pdf("a", 64 * 1024), b = pdf("b"), c = pdf("c");
  const std::string uuid = "793cd076c25935537166b6268d711c23";
  documentsEnv t;
  t.spool->SetCurrentDoc({"report.pdf", "alice", 44, uuid, "", false, uuid});
  int fd = ConnectLoopback(t.f->Port());
  ASSERT_GE(fd, 0);
  SendAll(fd, a + b.substr(0, 100));
  ASSERT_TRUE(WaitUntil([&] { return t.Whole().size() == 1; }));
  ::linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  t.env.WaitRecords(1);
  ASSERT_TRUE(WaitUntil([&] { return t.f->Busy() == 0; }));

  // Sent again, and cut short within the first document by a restart.
  {
    std::lock_guard lk(t.env.holder->mu);
    t.env.holder->restartedJobs = {44};
  }
  SendJob(t.f->Port(), a.substr(0, 1000));
  ASSERT_TRUE(WaitUntil([&] { return t.f->Busy() == 0; }));
  bool noted = false;
  for (auto& name : ListDir(t.env.heldDir())) noted = noted || name.rfind("sent-", 0) == 0;
  EXPECT_TRUE(noted) << "the note of the answered documents went";

  {
    std::lock_guard lk(t.env.holder->mu);
    t.env.holder->restartedJobs.clear();
  }
  EXPECT_EQ(SendJob(t.f->Port(), a + b + c), Ending::Close);
  ASSERT_TRUE(WaitUntil([&] { return t.Whole().size() >= 3; }));
  ASSERT_TRUE(WaitUntil([&] { return t.f->Busy() == 0; }));
  auto got = t.Whole();
  ASSERT_EQ(got.size(), 3u) << "a document answered before went out again";
  EXPECT_TRUE(got[1].data == b);
  EXPECT_TRUE(got[2].data == c);
  EXPECT_EQ(t.env.logs.Count("作业「report.pdf」第 1 份文件在本机打印系统重发之前已经送到，不再发送"), 2)
      << t.env.logs.All();
}

// A job whose data came whole, and one the print system sends again
// itself, leave no note; a job that came whole and then was held is not cut.
TEST(ForwardDocuments, AJobThatCameWholeIsNotCut) {
  documentsEnv t;
  t.spool->SetCurrentDoc({"report.pdf", "alice", 42, kToken});
  EXPECT_EQ(SendJob(t.f->Port(), pdf("a") + pdf("b")), Ending::Close);
  t.env.WaitRecords(2);
  ASSERT_TRUE(WaitUntil([&] { return t.f->Busy() == 0; }));
  for (auto& name : ListDir(t.env.heldDir())) EXPECT_EQ(name.rfind("cut-", 0), std::string::npos) << name;
}

}  // namespace
}  // namespace delivery
