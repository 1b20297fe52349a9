// ctest: labels=cups lock=cups timeout=600
// Jobs printed through a real CUPS queue while the share host is away come
// back on hold and arrive exactly once when it returns.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/task.h"
#include "internal/macprint/hold.h"
#include "internal/macprint/ppd.h"
#include "internal/macprint/run.h"
#include "internal/macprint/spooler.h"
#include "internal/delivery/forward.h"
#include "internal/delivery/testing/forward_env.h"
#include "internal/remote/testing/share_standin.h"

namespace macprint {
namespace {

using namespace delivery::testing;
using namespace remote::testing;
using namespace std::chrono_literals;

struct CupsQueue {
  std::string name;
  // A raw queue, or one with the description file at `ppd` (the filters of
  // a PDF-mode remote's queue).
  explicit CupsQueue(int port, const std::string& ppd = "")
      : name("remotehold_" + std::to_string(::getpid())) {
    std::vector<std::string> args{"-p", name, "-v", "socket://127.0.0.1:" + std::to_string(port), "-o",
                                  "printer-error-policy=retry-job", "-E"};
    if (!ppd.empty()) {
      args.push_back("-P");
      args.push_back(ppd);
    }
    auto r = run(kLpadminTimeout, kLpadmin, args);
    EXPECT_TRUE(r.ok()) << r.output;
  }
  ~CupsQueue() { run(kLpadminTimeout, kLpadmin, {"-x", name}); }
  void Print(const std::string& file, const std::string& title) {
    auto r = run(kLpTimeout, kLp, {"-d", name, "-o", "raw", "-t", title, file});
    ASSERT_TRUE(r.ok()) << r.output;
  }
  bool Idle() {
    auto r = run(kLpstatTimeout, kLpstat, {"-o", name});
    return r.ok() && r.output.empty();
  }
  // The jobs CUPS has not finished, one line each.
  std::vector<std::string> Jobs() {
    auto r = run(kLpstatTimeout, kLpstat, {"-W", "not-completed", "-o", name});
    std::vector<std::string> out;
    std::string line;
    for (char c : r.output) {
      if (c != '\n') {
        line += c;
      } else if (!line.empty()) {
        out.push_back(std::exchange(line, ""));
      }
    }
    if (!line.empty()) out.push_back(line);
    return out;
  }
};

// The print system's holder that also keeps what each copy held.
struct RecordingHolder : Holder {
  std::mutex mu;
  std::vector<std::string> copies;
  Result<int> Hold(const rprint::HeldJobSpec& job) override {
    {
      std::lock_guard lk(mu);
      copies.push_back(base::ReadFile(job.Path).value_or("<unreadable>"));
    }
    return Holder::Hold(job);
  }
};

// A PDF of the objects given, numbered from 1, the first its catalog.
std::string pdfOf(const std::vector<std::string>& objs) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> at;
  for (size_t i = 0; i < objs.size(); ++i) {
    at.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : at) out += fmt::format("{:010d} 00000 n \n", off);
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A PDF of `pages` pages of text.
std::string textPDF(int pages) {
  std::vector<std::string> objs{"<< /Type /Catalog /Pages 2 0 R >>", "",
                                "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    kids += std::to_string(4 + 2 * i) + " 0 R ";
    std::string text = "BT /F1 24 Tf 72 720 Td (Page " + std::to_string(i + 1) + " of the held job) Tj ET";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                   "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    objs.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream");
  }
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  return pdfOf(objs);
}

class HoldCups : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for lp -U and lpadmin";
    ASSERT_EQ(std::system("bash " RVZ_SOURCE_DIR "/scripts/cupsd.sh start"), 0);
  }
};

std::string writeFile(const std::string& dir, const std::string& name, const std::string& data) {
  std::string p = dir + "/" + name;
  std::ofstream(p, std::ios::binary) << data;
  return p;
}

std::shared_ptr<delivery::Forwarder> forwarder(ForwardEnv& env, const rprint::Remote& r) {
  auto f = env.Make(r);
  f->Holder = std::make_shared<Holder>();
  f->ProbeInterval = 1s;
  return f;
}

TEST_F(HoldCups, JobsPrintedWhileTheHostIsAwayArriveOnceAfterARestart) {
  ForwardEnv env;
  int local = DeadPort(), hostPort = DeadPort();
  CupsQueue q(local);
  auto r = ForwardEnv::BaseRemote({"127.0.0.1"}, hostPort);
  r.ID = "c0c0c0c0c0c0";
  r.Queue = q.name;
  r.LocalPort = local;
  auto f = forwarder(env, r);
  ASSERT_TRUE(f->Start());

  std::string small = RandomBytes(50 * 1024, 11), big = RandomBytes(12 << 20, 12);
  q.Print(writeFile(env.dir.path(), "small", small), "small job");
  q.Print(writeFile(env.dir.path(), "big", big), "big job");
  auto store = delivery::heldStore::Open(env.heldDir(), r.ID);
  ASSERT_TRUE(WaitUntil([&] { return store->List().size() == 2; }, 120s));
  auto held = store->List();
  EXPECT_EQ(held[0].Queue, q.name);

  // The service stops while the jobs are held, and starts again once the
  // share host is back.
  f->Stop();
  ASSERT_TRUE(WaitUntil([&] { return f->Busy() == 0; }));
  f.reset();
  store.reset();
  ShareStandin host(hostPort);
  auto g = forwarder(env, r);
  ASSERT_TRUE(g->Start());
  env.started.push_back(g);
  ASSERT_TRUE(host.WaitRequests(2, 180s));
  ASSERT_TRUE(WaitUntil([&] { return q.Idle(); }, 60s));
  auto reqs = host.Requests();
  ASSERT_EQ(reqs.size(), 2u);  // exactly once each
  int sawSmall = 0, sawBig = 0;
  for (auto& rq : reqs) {
    EXPECT_TRUE(rq.complete);
    sawSmall += rq.data == small;
    sawBig += rq.data == big;
  }
  EXPECT_EQ(sawSmall, 1);
  EXPECT_EQ(sawBig, 1);
  EXPECT_TRUE(delivery::heldStore::Open(env.heldDir(), r.ID)->Empty());
}

TEST_F(HoldCups, NothingIsLostWhenTheHostGoesDownMidTransfer) {
  ForwardEnv env;
  int local = DeadPort();
  CupsQueue q(local);
  ShareStandin host;
  remote::testing::Behaviour cut;
  cut.kind = remote::testing::Behaviour::Cut;
  cut.after = 1 << 20;
  host.Set(cut);
  auto r = ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port());
  r.ID = "c1c1c1c1c1c1";
  r.Queue = q.name;
  r.LocalPort = local;
  auto f = forwarder(env, r);
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);

  std::string big = RandomBytes(12 << 20, 13);
  q.Print(writeFile(env.dir.path(), "big", big), "cut job");
  ASSERT_TRUE(host.WaitRequests(1, 120s));
  host.Set(remote::testing::Behaviour{});  // back to normal
  ASSERT_TRUE(host.WaitRequests(2, 180s));
  ASSERT_TRUE(WaitUntil([&] { return q.Idle(); }, 60s));
  auto reqs = host.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].complete);
  EXPECT_TRUE(reqs[1].complete);
  EXPECT_TRUE(reqs[1].data == big);
  auto recs = env.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_FALSE(recs[0].OK);
  EXPECT_EQ(recs[0].Doc, "");  // no spooler in this test
  EXPECT_TRUE(recs[1].OK);
}

// A PDF job goes through CUPS's filters once: the copy that goes back on
// hold reaches the share host byte for byte as CUPS first made it (no
// second number-up, no copies made by CUPS), with the options the print
// dialog chose.
TEST_F(HoldCups, AHeldPDFJobComesBackUnchangedWithItsOptions) {
  ForwardEnv env;
  int local = DeadPort(), hostPort = DeadPort();
  rprint::PrinterCaps caps{true, true, std::vector<std::string>{"A4", "A5"},
                           std::vector<std::string>{"上层纸盒", "下层纸盒"}};
  std::string ppd = writeFile(env.dir.path(), "office.ppd", BuildPPD("Office Laser", &caps));
  CupsQueue q(local, ppd);
  auto r = ForwardEnv::BaseRemote({"127.0.0.1"}, hostPort);
  r.ID = "c2c2c2c2c2c2";
  r.Queue = q.name;
  r.LocalPort = local;
  r.Mode = "pdf";
  auto spooler = std::make_shared<Spooler>(std::make_shared<const ippClient>(DefaultIppClient()));
  auto holder = std::make_shared<RecordingHolder>();
  auto f = forwarder(env, r);
  f->Holder = holder;
  f->Spool = spooler;
  f->Options = [spooler](const std::string& queue) { return spooler->JobOptions(queue); };
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);

  std::string pdf = writeFile(env.dir.path(), "four.pdf", textPDF(4));
  auto printed = run(kLpTimeout, kLp,
                     {"-d", q.name, "-n", "2", "-o", "number-up=2", "-o", "sides=two-sided-long-edge", "-o",
                      "media=A5", "-o", "InputSlot=Tray2", "-o", "ColorModel=Gray", "-t", "季度报表", pdf});
  ASSERT_TRUE(printed.ok()) << printed.output;
  auto store = delivery::heldStore::Open(env.heldDir(), r.ID);
  ASSERT_TRUE(WaitUntil([&] { return store->List().size() == 1 && store->List()[0].ID > 0; }, 120s))
      << "the job never went back on hold";
  const rprint::PDFOptions chosen{2, "two-sided-long-edge", "A5", "2", "monochrome", ""};
  auto held = store->List()[0];
  EXPECT_EQ(held.Doc, "季度报表");
  EXPECT_EQ(held.Options, chosen) << held.Options.Values().Encode();
  std::string first;
  {
    std::lock_guard lk(holder->mu);
    ASSERT_EQ(holder->copies.size(), 1u);
    first = holder->copies[0];
  }
  ASSERT_TRUE(first.starts_with("%PDF")) << first.substr(0, 16);
  // Held in CUPS as it is, without CUPS's own copies.
  auto attrs = DefaultIppClient().jobAttributes(held.ID);
  ASSERT_TRUE(attrs) << attrs.error().message();
  EXPECT_EQ(attrs->get("document-format"), "application/vnd.cups-raw");
  EXPECT_EQ(attrs->Int("copies"), 1);
  EXPECT_EQ(optionsFromJob(*attrs), chosen) << "options CUPS keeps on the held job";

  ShareStandin host(hostPort);
  ASSERT_TRUE(host.WaitRequests(1, 120s)) << "the held job was not released";
  ASSERT_TRUE(WaitUntil([&] { return q.Idle(); }, 60s));
  auto reqs = host.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].complete);
  EXPECT_EQ(reqs[0].data.size(), first.size()) << "the share host got other data than CUPS first made";
  EXPECT_TRUE(reqs[0].data == first) << "the share host got other data than CUPS first made";
  EXPECT_EQ(rprint::ParsePDFOptions(reqs[0].query), chosen) << reqs[0].target;
  EXPECT_EQ(reqs[0].query.Get("copies"), "2") << reqs[0].target;
  EXPECT_TRUE(store->Empty());
  auto recs = env.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(recs[1].OK);
  EXPECT_EQ(recs[1].Doc, "季度报表");
}

// A copy submitted again (the service ended after lp took it and before the
// job's number was noted) finds the job CUPS already holds instead of
// holding it a second time; a start after such an end leaves one job.
TEST_F(HoldCups, ACopyIsHeldOnceEvenWhenSubmittedAgain) {
  ForwardEnv env;
  int local = DeadPort();
  CupsQueue q(local);
  const std::string data = RandomBytes(40 * 1024, 21);
  Holder h;
  rprint::HeldJobSpec spec{q.name, writeFile(env.dir.path(), "copy", data), "twice", "", {}, true, "feedfacefeedface"};
  auto a = h.Hold(spec);
  ASSERT_TRUE(a) << a.error().message();
  auto b = h.Hold(spec);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, *a);
  EXPECT_EQ(q.Jobs().size(), 1u);
  spec.Token = "0000000000000001";
  auto c = h.Hold(spec);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_NE(*c, *a);
  // A job the user cancelled stays cancelled.
  ASSERT_TRUE(h.Cancel(q.name, *c));
  auto again = h.Hold(spec);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *c);
  EXPECT_EQ(q.Jobs().size(), 1u);

  // The service ended after lp took this copy and before the list knew:
  // the next start hands the copy to the same job.
  auto r = ForwardEnv::BaseRemote({"127.0.0.1"}, DeadPort());
  r.ID = "c3c3c3c3c3c3";
  r.Queue = q.name;
  r.LocalPort = local;
  std::string dir = env.heldDir();
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  delivery::HeldJob pending;
  pending.ID = -1;
  pending.Queue = q.name;
  pending.Doc = "crash";
  pending.Raw = true;
  pending.Bytes = static_cast<int64_t>(data.size());
  pending.Path = writeFile(dir, "job-c3c3c3c3c3c3-AAAAAA", data);
  pending.Token = "abcdefabcdefabcd";
  ASSERT_TRUE(base::WriteFileAtomic(pending.Path + ".meta", delivery::HeldJobText(pending), 0600));
  std::string line = delivery::HeldJobText(pending);
  line.pop_back();
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/c3c3c3c3c3c3.json", "{\"jobs\":[" + line + "]}\n", 0600));
  auto before = h.Hold(pending.Spec());
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_EQ(q.Jobs().size(), 2u);
  // The first copy's job is none of this remote's list: at start it would be
  // listed as a held job the list lacks.
  ASSERT_TRUE(h.Cancel(q.name, *a));

  auto f = forwarder(env, r);
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  auto store = delivery::heldStore::Open(dir, r.ID);
  ASSERT_TRUE(WaitUntil([&] { return store->List().size() == 1 && store->List()[0].ID > 0; }, 60s));
  EXPECT_EQ(store->List()[0].ID, *before);
  EXPECT_EQ(q.Jobs().size(), 1u) << "the crashed hand-back's job is held twice";
  EXPECT_TRUE(WaitUntil([&] { return !base::ReadFile(pending.Path); })) << "the copy stayed after its job was found";
}

// lp creates the marked job and then sends its document; when that breaks
// off (lp killed, CUPS restarting), CUPS keeps a marked job without a
// document. It is not taken for the copy's job: it goes, and the copy is
// submitted again.
TEST_F(HoldCups, ASubmissionThatBrokeOffIsNotTakenForTheCopysJob) {
  ForwardEnv env;
  CupsQueue q(DeadPort());
  const std::string token = "0badc0de0badc0de";
  const std::string mark = std::string(kHeldTokenAttr) + "=" + token;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(kLp, kLp, "-d", q.name.c_str(), "-H", "indefinite", "-o", "raw", "-o", mark.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  // lp reads the job from a pipe that stays open: CUPS has created the job
  // and takes its document while lp is killed.
  std::string part(64 * 1024, 'x');
  ASSERT_EQ(::write(fds[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
  ASSERT_TRUE(WaitUntil([&] { return q.Jobs().size() == 1; }, 20s));
  const std::string broken = q.Jobs()[0].substr(0, q.Jobs()[0].find(' '));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(fds[1]);

  Holder h;
  rprint::HeldJobSpec spec{q.name, writeFile(env.dir.path(), "copy", RandomBytes(8 * 1024, 5)), "broke off", "",
                           {}, true, token};
  auto id = h.Hold(spec);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_NE(q.name + "-" + std::to_string(*id), broken);
  auto jobs = q.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].substr(0, jobs[0].find(' ')), q.name + "-" + std::to_string(*id)) << "the empty job stayed";
  // From now on the mark leads to the job that holds the copy.
  auto again = h.Hold(spec);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(q.Jobs().size(), 1u);
  EXPECT_TRUE(h.Cancel(q.name, *id));
}

// A Chinese system hands its services LANG=zh_CN.UTF-8, and CUPS's tools
// then answer in Chinese: the hand-back must still read lp's answer.
TEST_F(HoldCups, AHandBackUnderAChineseLocaleSucceedsAtOnce) {
  ForwardEnv env;
  CupsQueue q(DeadPort());
  const char* saved = std::getenv("LANG");
  std::string before = saved != nullptr ? saved : "";
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  // The tools do speak Chinese here, or this test would prove nothing.
  std::string answer;
  if (FILE* p = ::popen("/usr/bin/lpstat -p no_such_queue_here 2>&1", "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) answer.append(buf, n);
    ::pclose(p);
  }
  Holder h;
  rprint::HeldJobSpec spec{q.name, writeFile(env.dir.path(), "copy", RandomBytes(8 * 1024, 31)), "季度报表", "", {},
                           true, ""};
  auto id = h.Hold(spec);
  if (saved != nullptr) {
    ::setenv("LANG", before.c_str(), 1);
  } else {
    ::unsetenv("LANG");
  }
  EXPECT_NE(answer.find("无效"), std::string::npos) << "lpstat did not answer in Chinese: " << answer;
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_GT(*id, 0);
  auto jobs = q.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].starts_with(fmt::format("{}-{} ", q.name, *id))) << jobs[0];
}

// CUPS lost its jobs (reinstalled, a restored machine) and numbers them
// anew: the number on the list now belongs to someone else's held job. The
// user's release and cancel look at the job's mark first and leave that
// job alone; the entry is dropped as gone.
TEST_F(HoldCups, ANumberReusedByAnotherJobIsNeitherReleasedNorCancelled) {
  ForwardEnv env;
  int local = DeadPort();
  CupsQueue q(local);
  Holder h;
  // Someone's own held job: no copy's mark.
  rprint::HeldJobSpec other{q.name, writeFile(env.dir.path(), "other", "someone else's job"), "other", "", {}, true,
                            ""};
  auto theirs = h.Hold(other);
  ASSERT_TRUE(theirs) << theirs.error().message();

  auto r = ForwardEnv::BaseRemote({"127.0.0.1"}, DeadPort());
  r.ID = "d4d4d4d4d4d4";
  r.Queue = q.name;
  r.LocalPort = local;
  std::string dir = env.heldDir();
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  auto entry = [&](int id, const char* doc) {
    delivery::HeldJob j;
    j.ID = id;
    j.Queue = q.name;
    j.Doc = doc;
    j.Raw = true;
    j.State = rprint::kStateUncertain;  // no probe releases it
    j.Token = "1234123412341234";
    std::string line = delivery::HeldJobText(j);
    line.pop_back();
    return line;
  };
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/d4d4d4d4d4d4.json",
                                    "{\"jobs\":[" + entry(*theirs, "mine") + "]}\n", 0600));
  auto f = forwarder(env, r);
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  auto runOn = [&](boost::asio::awaitable<Result<void>> op) {
    return base::SpawnFuture(env.io.executor(), std::move(op)).get();
  };
  auto rel = runOn(f->Release(*theirs));
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), rprint::kNoWaitingJob);
  EXPECT_EQ(q.Jobs().size(), 1u);

  ForwardEnv env2;
  ASSERT_TRUE(base::MkdirAll(env2.heldDir(), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(env2.heldDir() + "/d4d4d4d4d4d4.json",
                                    "{\"jobs\":[" + entry(*theirs, "mine") + "]}\n", 0600));
  auto g = forwarder(env2, r);
  g->R.LocalPort = 0;
  ASSERT_TRUE(g->Start());
  env2.started.push_back(g);
  ASSERT_TRUE(base::SpawnFuture(env2.io.executor(), g->Cancel(*theirs)).get());
  EXPECT_EQ(q.Jobs().size(), 1u) << "someone else's job was cancelled";
  EXPECT_TRUE(g->Waiting().empty());
  ASSERT_TRUE(h.Cancel(q.name, *theirs));
}


// The user cancels the job in CUPS while it is on its way: CUPS ends the
// device connection, which looks like the end of the job. It must not be
// handed back on hold (it would print later), nor finished as sent.
TEST_F(HoldCups, AJobCancelledInCupsMidTransferIsAbandoned) {
  ForwardEnv env;
  int local = DeadPort();
  CupsQueue q(local);
  ShareStandin host;
  remote::testing::Behaviour stall;
  stall.kind = remote::testing::Behaviour::Stall;
  stall.after = 256 * 1024;
  stall.keepData = false;
  host.Set(stall);
  auto r = ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port());
  r.ID = "e5e5e5e5e5e5";
  r.Queue = q.name;
  r.LocalPort = local;
  auto f = forwarder(env, r);
  f->Spool = std::make_shared<Spooler>(std::make_shared<const ippClient>(DefaultIppClient()));
  f->SendIdle = 2s;
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);

  q.Print(writeFile(env.dir.path(), "big", RandomBytes(32 << 20, 31)), "cancel me");
  ASSERT_TRUE(host.WaitRequests(1, 120s));
  auto jobs = q.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  std::string id = jobs[0].substr(0, jobs[0].find(' '));
  auto c = run(kLpTimeout, kCancel, {id});
  ASSERT_TRUE(c.ok()) << c.output;
  auto recs = env.WaitRecords(1);
  EXPECT_FALSE(recs[0].OK);
  EXPECT_EQ(recs[0].Error, "作业已在本机打印系统中取消");
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(f->Waiting().empty());
  EXPECT_TRUE(q.Jobs().empty()) << q.Jobs()[0];
  for (const auto& req : host.Requests()) EXPECT_FALSE(req.complete);
}

// Which job a queue was printing at a moment, as CUPS tells it once the job
// is over: the job of a copy whose mark a service that ended early wrote
// before CUPS had told it which job it carried.
TEST_F(HoldCups, TellsWhichJobAQueueWasPrintingAtAMoment) {
  ForwardEnv env;
  int local = DeadPort();
  CupsQueue q(local);
  ShareStandin host;
  remote::testing::Behaviour slow;  // the job stays printing a while
  slow.delay = 3s;
  host.Set(slow);
  auto r = ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port());
  r.ID = "f6f6f6f6f6f6";
  r.Queue = q.name;
  r.LocalPort = local;
  auto f = forwarder(env, r);
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);

  Holder holder;
  const auto before = std::chrono::system_clock::now() - 5s;
  q.Print(writeFile(env.dir.path(), "doc", RandomBytes(20 * 1024, 41)), "季度报表");
  ASSERT_TRUE(host.WaitRequests(1, 120s));
  const auto during = std::chrono::system_clock::now();
  auto jobs = q.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const std::string id = jobs[0].substr(0, jobs[0].find(' '));
  ASSERT_TRUE(WaitUntil([&] { return q.Idle(); }, 60s));

  auto got = holder.PrintingAt(q.name, during);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ(q.name + "-" + std::to_string((*got)->Job), id);
  EXPECT_EQ((*got)->Doc, "季度报表");
  EXPECT_EQ((*got)->User, "root");
  auto none = holder.PrintingAt(q.name, before);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
}

// The pages of a PDF, as a real parser counts them; -1 when it is no PDF.
int pagesOf(const std::string& dir, const std::string& data) {
  std::string path = writeFile(dir, "count.pdf", data);
  auto r = run(std::chrono::seconds(30), "/usr/bin/qpdf", {"--show-npages", path});
  if (!r.ok()) return -1;
  return std::atoi(r.output.c_str());
}

// A PDF queue of this product, its forwarder asking the real CUPS about
// each job, and a stand-in share host.
struct pdfQueue {
  ForwardEnv env;
  int local = DeadPort();
  std::unique_ptr<CupsQueue> q;
  rprint::Remote r;
  std::shared_ptr<Spooler> spooler = std::make_shared<Spooler>(std::make_shared<const ippClient>(DefaultIppClient()));
  std::shared_ptr<delivery::Forwarder> f;

  explicit pdfQueue(int hostPort) {
    rprint::PrinterCaps caps{true, true, std::vector<std::string>{"A4"}, std::vector<std::string>{}};
    q = std::make_unique<CupsQueue>(local, writeFile(env.dir.path(), "office.ppd", BuildPPD("Office Laser", &caps)));
    r = ForwardEnv::BaseRemote({"127.0.0.1"}, hostPort);
    r.ID = "d3d3d3d3d3d3";
    r.Queue = q->name;
    r.LocalPort = local;
    r.Mode = "pdf";
    f = forwarder(env, r);
    f->Spool = spooler;
    f->Options = [sp = spooler](const std::string& queue) { return sp->JobOptions(queue); };
    EXPECT_TRUE(f->Start());
    env.started.push_back(f);
  }
};

// The documents of a job printed with several files come on one
// connection: each prints once, in order, with the job's options and a
// token of its own.
TEST_F(HoldCups, EveryDocumentOfAJobPrintsOnceInOrder) {
  const struct {
    const char* name;
    std::vector<std::string> files;  // "pdfN": a PDF of N pages; "text": a text file
    std::vector<int> pages;
  } cases[] = {
      {"two PDFs", {"pdf2", "pdf3"}, {2, 3}},
      {"a PDF and a text file", {"pdf2", "text"}, {2, 1}},
      {"the same file twice", {"pdf2", "pdf2"}, {2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShareStandin host;
    pdfQueue p(host.Port());
    std::vector<std::string> args{"-d", p.q->name, "-o", "sides=two-sided-long-edge", "-t", "三份"};
    for (size_t i = 0; i < c.files.size(); ++i) {
      const auto& f = c.files[i];
      std::string name = "doc" + std::to_string(i);
      if (f == "text") {
        args.push_back(writeFile(p.env.dir.path(), name + ".txt", "A line of plain text.\n"));
      } else {
        args.push_back(writeFile(p.env.dir.path(), name + ".pdf", textPDF(f[3] - '0')));
      }
    }
    auto printed = run(kLpTimeout, kLp, args);
    ASSERT_TRUE(printed.ok()) << printed.output;
    ASSERT_TRUE(host.WaitRequests(c.files.size(), 120s)) << host.Requests().size();
    ASSERT_TRUE(WaitUntil([&] { return p.q->Idle(); }, 60s));
    auto reqs = host.Requests();
    ASSERT_EQ(reqs.size(), c.files.size());
    std::set<std::string> tokens;
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_TRUE(reqs[i].complete) << i;
      EXPECT_EQ(pagesOf(p.env.dir.path(), reqs[i].data), c.pages[i]) << "document " << i;
      EXPECT_EQ(reqs[i].query.Get("sides"), "two-sided-long-edge") << i;
      EXPECT_EQ(reqs[i].query.Get("doc"), i == 0 ? "三份" : "三份 (" + std::to_string(i + 1) + ")");
      EXPECT_EQ(reqs[i].job.size(), 32u);
      tokens.insert(reqs[i].job);
    }
    EXPECT_EQ(tokens.size(), reqs.size()) << "two documents share a token";
    auto recs = p.env.Records();
    ASSERT_EQ(recs.size(), c.files.size());
    for (const auto& rec : recs) EXPECT_TRUE(rec.OK) << rec.Error;
  }
}

// A one-page PDF whose page draws an image of `bytes` random bytes: a
// document that stays that large through CUPS's filters and the gzip.
std::string imagePDF(size_t bytes) {
  const size_t side = 1000, rows = (bytes + side - 1) / side;
  std::string draw = "q 500 0 0 700 40 60 cm /Im1 Do Q";
  std::vector<std::string> objs{
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /Im1 5 0 R >> >> "
      "/Contents 4 0 R >>",
      "<< /Length " + std::to_string(draw.size()) + " >>\nstream\n" + draw + "\nendstream",
      fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceGray "
                  "/BitsPerComponent 8 /Length {} >>\nstream\n",
                  side, rows, side * rows) +
          RandomBytes(side * rows, 7) + "\nendstream"};
  return pdfOf(objs);
}

// A job of two documents cancelled in CUPS while its first is still on its
// way to the share host, with the whole job already read from CUPS: neither
// document prints, the first no more than the last.
TEST_F(HoldCups, AJobCancelledWhileItsFirstDocumentGoesOutPrintsNothing) {
  constexpr auto kPause = 20s;
  ShareStandin host;
  Behaviour slow;
  slow.kind = Behaviour::Pause;
  slow.after = 256 * 1024;
  slow.delay = kPause;
  host.Set(slow);
  pdfQueue p(host.Port());
  std::string big = writeFile(p.env.dir.path(), "big.pdf", imagePDF(24 << 20));
  std::string small = writeFile(p.env.dir.path(), "small.pdf", textPDF(1));
  auto printed = run(kLpTimeout, kLp, {"-d", p.q->name, "-t", "取消的两份", big, small});
  ASSERT_TRUE(printed.ok()) << printed.output;
  ASSERT_TRUE(WaitUntil([&] { return host.DecodedNow() > 0; }, 120s)) << p.env.logs.All();
  const auto paused = std::chrono::steady_clock::now();
  auto jobs = p.q->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  auto c = run(kLpTimeout, kCancel, {jobs[0].substr(0, jobs[0].find(' '))});
  ASSERT_TRUE(c.ok()) << c.output;
  ASSERT_TRUE(WaitUntil([&] { return p.q->Jobs().empty(); }, 10s));
  ASSERT_LT(std::chrono::steady_clock::now() - paused, kPause - 5s) << "the cancel came after the pause";

  auto recs = p.env.WaitRecords(1);
  EXPECT_FALSE(recs[0].OK);
  EXPECT_EQ(recs[0].Error, "作业已在本机打印系统中取消");
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(p.f->Waiting().empty());
  EXPECT_EQ(p.env.Records().size(), 1u);
  auto reqs = host.Requests();
  EXPECT_EQ(reqs.size(), 1u) << "the second document went out";
  for (const auto& req : reqs) EXPECT_FALSE(req.complete) << "a document of the cancelled job came whole";
}

// A share host that takes the whole job and answers only after 100 s
// (longer than CUPS's 90 s wait for the device after the job's last byte),
// with a passing refusal: the job shows in its queue until the answer is
// in, then waits on hold, and prints once the share host is well.
TEST_F(HoldCups, ALateAnswerKeepsTheJobInItsQueueThenHoldsIt) {
  ShareStandin host;
  Behaviour late;
  late.kind = Behaviour::Reply;
  late.status = 502;
  late.body = "{\"ok\":false,\"job\":0,\"error\":\"交给打印机失败: 打印系统没有回答\"}\n";
  late.delay = 100s;
  host.Next({late});  // the first upload; those after it are printed
  pdfQueue p(host.Port());
  std::string pdf = writeFile(p.env.dir.path(), "late.pdf", textPDF(1));
  auto printed = run(kLpTimeout, kLp, {"-d", p.q->name, "-t", "迟到的回答", pdf});
  ASSERT_TRUE(printed.ok()) << printed.output;
  ASSERT_TRUE(host.WaitConnections(1, 60s));
  // Past CUPS's 90 s: the job is still its queue's, not completed.
  std::this_thread::sleep_for(95s);
  EXPECT_EQ(p.q->Jobs().size(), 1u) << "CUPS let go of the job while its answer was awaited";
  auto store = delivery::heldStore::Open(p.env.heldDir(), p.r.ID);
  // Held, and released again a moment later (the share host answers): the
  // log tells, where the list may have moved on by the time it is read.
  ASSERT_TRUE(WaitUntil([&] { return p.env.logs.Count("作业「迟到的回答」在本机队列暂停") >= 1; }, 60s))
      << "the job did not wait on hold\n" << p.env.logs.All();
  EXPECT_EQ(p.env.logs.Count("重新发来"), 0) << p.env.logs.All();
  ASSERT_TRUE(WaitUntil([&] { return store->Empty() && p.q->Idle(); }, 120s));
  auto reqs = host.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[1].complete);
  EXPECT_EQ(reqs[0].job, reqs[1].job) << "the resend carries another token";
}

// A job handed back carries its delivery token on the CUPS job itself: the
// print system tells it while the job prints; a job its owner prints again
// after it completed carries none (that is a new print).
TEST_F(HoldCups, AHeldJobCarriesItsTokenInCups) {
  ForwardEnv env;
  // The device: a listener that takes the job and keeps the connection.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acc(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  CupsQueue q(acc.local_endpoint().port());
  const std::string token = "00112233445566778899aabbccddeeff";
  Holder h;
  rprint::HeldJobSpec spec{q.name, writeFile(env.dir.path(), "copy", RandomBytes(4000, 3)), "带令牌", "", {}, true,
                           "", token};
  auto id = h.Hold(spec);
  ASSERT_TRUE(id) << id.error().message();
  Spooler sp(std::make_shared<const ippClient>(DefaultIppClient()));
  auto printOnce = [&]() -> rprint::CurrentDocInfo {
    boost::asio::ip::tcp::socket dev(ioc);
    acc.accept(dev);
    rprint::CurrentDocInfo cur;
    EXPECT_TRUE(WaitUntil([&] {
      cur = sp.CurrentDoc(q.name);
      return cur.Job == *id;
    }, 30s));
    char buf[8192];
    boost::system::error_code ec;
    while (dev.read_some(boost::asio::buffer(buf), ec) > 0) {
    }
    dev.close();
    EXPECT_TRUE(WaitUntil([&] { return q.Idle(); }, 60s));
    return cur;
  };
  ASSERT_TRUE(h.Release(q.name, *id));
  auto first = printOnce();
  EXPECT_EQ(first.Delivery, token);
  EXPECT_NE(first.Lasting, token);
  // Printed again by its owner, from the completed jobs.
  auto again = run(kLpTimeout, kLp, {"-i", std::to_string(*id), "-H", "restart"});
  ASSERT_TRUE(again.ok()) << again.output;
  auto second = printOnce();
  EXPECT_EQ(second.Delivery, "");
}

}  // namespace
}  // namespace macprint
