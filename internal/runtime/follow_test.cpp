// A job that went out to a share host of this product is followed on it
// until its print system is done with it; a share host of another edition
// is asked nothing beyond "/v1/info".
#include "internal/delivery/follow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <functional>
#include <vector>

#include "internal/base/file.h"
#include "internal/delivery/forward.h"
#include "internal/delivery/kept_copies.h"
#include "internal/delivery/testing/forward_env.h"
#include "internal/rprint/testing/fake_spooler.h"
#include "internal/runtime/runtime.h"
#include "internal/sharehost/testing/host_env.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::string pdf(const std::string& body) {
  return "%PDF-1.7\n1 0 obj\n<< /Body (" + body + ") >>\nendobj\n" + remote::testing::RandomBytes(3000, body.size()) +
         "\nstartxref\n9\n%%EOF\n";
}

rprint::JobStatus status(std::string state, int64_t pages = 0, std::vector<std::string> reasons = {},
                 std::string message = "") {
  return rprint::JobStatus{std::move(state), pages, std::move(reasons), std::move(message)};
}

bool same(const rprint::JobStatus& a, const rprint::JobStatus& b) {
  return a.State == b.State && a.Pages == b.Pages && a.Reasons == b.Reasons && a.Message == b.Message;
}

// The questions the follower asks, counted, and how many ran at once.
struct counted {
  std::atomic<int> jobs{0};
  std::atomic<int> infos{0};
  std::atomic<int> inFlight{0};
  std::atomic<int> mostAtOnce{0};
  void enter() {
    int n = ++inFlight;
    int m = mostAtOnce.load();
    while (n > m && !mostAtOnce.compare_exchange_weak(m, n)) {
    }
  }
};

// This computer's forwarder in PDF mode and a share host of this product
// (or of another edition: answerJobs false) with a fake PDF printer.
struct officeAndMac {
  sharehost::testing::HostFixture office;
  delivery::testing::ForwardEnv env;
  std::shared_ptr<delivery::Forwarder> f;
  std::shared_ptr<counted> asked = std::make_shared<counted>();
  std::shared_ptr<std::atomic<int64_t>> clockShift = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<delivery::JobFollower> follow;

  explicit officeAndMac(bool answerJobs = true) {
    office.spool->SetPrinters({sharehost::testing::Printer("HP LaserJet")});
    office.pdf->SetCaps("HP LaserJet", rprint::PrinterCaps{});
    office.host->AnswerJobs = answerJobs;
    rprint::ShareConfig share;
    share.Enabled = true;
    share.Printers = std::vector<std::string>{"HP LaserJet"};
    office.Start(share);
    f = env.Make(delivery::testing::ForwardEnv::BaseRemote({"127.0.0.1"}, office.port()));
    f->R.Mode = "pdf";
  }
  std::string path() const { return env.dir.path() + "/" + delivery::kFollowFileName; }

  delivery::JobFollower::Settings settings() {
    delivery::JobFollower::Settings s;
    s.Path = path();
    s.Executor = env.io.executor();
    std::weak_ptr<delivery::Forwarder> weak = f;
    s.Reach = [weak](const std::string& id) -> std::optional<delivery::FollowHost> {
      auto fw = weak.lock();
      if (!fw || id != fw->R.ID) return std::nullopt;
      return delivery::FollowHost{fw->addrOrder(), fw->R.Port, fw->R.Key, fw->Identity()};
    };
    auto c = asked;
    s.Job = [c](const delivery::FollowHost& h, std::string token) -> asio::awaitable<Result<std::optional<rprint::JobStatus>>> {
      c->jobs++;
      c->enter();
      auto asking = delivery::AskJobOnHost(h, std::move(token), 2s);
      auto r = co_await std::move(asking);
      c->inFlight--;
      co_return r;
    };
    s.Answers = [c](const delivery::FollowHost& h) -> asio::awaitable<Result<bool>> {
      c->infos++;
      c->enter();
      auto asking = delivery::AskAnswersOnHost(h, 2s);
      auto r = co_await std::move(asking);
      c->inFlight--;
      co_return r;
    };
    auto shift = clockShift;
    s.Now = [shift] { return std::chrono::system_clock::now() + std::chrono::hours(shift->load()); };
    s.First = 10ms;
    s.Max = 40ms;
    return s;
  }
  void Open() {
    follow = delivery::JobFollower::Open(settings());
    f->Follow = follow;
  }
  void Start() {
    Open();
    ASSERT_TRUE(f->Start());
    env.started.push_back(f);
  }
  ~officeAndMac() {
    if (follow) follow->Close();
  }

  // Prints `docs` as one job; each document's history line and its token.
  std::vector<std::pair<rprint::JobRecord, std::string>> Print(const std::vector<std::string>& docs) {
    std::string job;
    for (const auto& d : docs) job += d;
    const size_t before = office.pdf->Jobs().size();
    EXPECT_EQ(remote::testing::SendJob(f->Port(), job), remote::testing::Ending::Close);
    EXPECT_TRUE(base::testing::WaitUntil([&] { return office.pdf->Jobs().size() >= before + docs.size(); }));
    auto recs = env.WaitRecords(before + docs.size());
    std::vector<std::pair<rprint::JobRecord, std::string>> out;
    auto printed = office.pdf->Jobs();
    for (size_t i = before; i < printed.size() && i < recs.size(); ++i) out.emplace_back(recs[i], printed[i].mark);
    return out;
  }
  std::optional<rprint::JobStatus> State(const rprint::JobRecord& rec) {
    auto all = follow->States();
    auto it = all.find(delivery::JobFollower::HistoryKey(rec));
    if (it == all.end()) return std::nullopt;
    return it->second;
  }
  // Whether the file holds `part` `n` times and no job still followed.
  int InFile(const std::string& part) {
    auto text = base::ReadFile(path());
    if (!text) return 0;
    int n = 0;
    for (size_t at = text->find(part); at != std::string::npos; at = text->find(part, at + 1)) ++n;
    return n;
  }
  bool Shows(const rprint::JobRecord& rec, const rprint::JobStatus& want) {
    auto st = State(rec);
    return st && same(*st, want);
  }
};

// Each way a job ends on the share host: the follower shows every answer
// on the way, and stops asking at a final state or when the share host
// no longer knows the job (which leaves nothing to show).
TEST(Follow, FollowsAJobToItsEndOnTheShareHost) {
  struct tc {
    const char* name;
    std::vector<std::optional<rprint::JobStatus>> steps;
  };
  const std::vector<tc> cases = {
      {"printed", {status("pending"), status("processing", 1), status("completed", 3, {}, "stale text")}},
      {"out of paper, then printed",
       {status("processing", 0, {"media-empty"}), status("completed", 2)}},
      {"cancelled over there", {status("held"), status("canceled")}},
      {"failed", {status("aborted", 0, {}, "打印机出错")}},
      {"forgotten", {status("pending"), std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    officeAndMac t;
    t.Start();
    auto sent = t.Print({pdf("one")});
    ASSERT_EQ(sent.size(), 1u);
    const auto& [rec, token] = sent[0];
    ASSERT_EQ(token.size(), 32u);
    // Before any state is set, the fake print system says "pending".
    ASSERT_TRUE(base::testing::WaitUntil([&] { return t.Shows(rec, status("pending")); }));
    for (const auto& st : c.steps) {
      t.office.pdf->SetJobState(token, st);
      if (st) {
        ASSERT_TRUE(base::testing::WaitUntil([&] { return t.Shows(rec, *st); })) << st->State;
      } else {
        ASSERT_TRUE(base::testing::WaitUntil([&] { return !t.State(rec); }));
      }
    }
    ASSERT_TRUE(base::testing::WaitUntil([&] { return t.follow->Following() == 0 && t.InFile("\"done\":true") == 1; }));
    EXPECT_EQ(t.asked->infos.load(), 1);
    // The followed job is in the file with its last answer: a new follower
    // shows the same and asks nothing.
    const int asks = t.asked->jobs.load();
    t.follow->Close();
    t.Open();
    EXPECT_EQ(t.follow->Following(), 0);
    auto last = c.steps.back();
    if (last) {
      EXPECT_TRUE(t.Shows(rec, *last));
    } else {
      EXPECT_FALSE(t.State(rec));
    }
    EXPECT_EQ(t.asked->jobs.load(), asks);
  }
}

// Jobs followed when the service stops are followed again after its
// start, one question at a time; a job older than a day is given up
// without a question, keeping its last answer.
TEST(Follow, ARestartGoesOnFollowingAndADayEndsIt) {
  officeAndMac t;
  t.Start();
  auto sent = t.Print({pdf("one"), pdf("two"), pdf("three")});
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& [rec, token] : sent) {
    t.office.pdf->SetJobState(token, status("processing", 1));
    ASSERT_TRUE(base::testing::WaitUntil([&, &rec = rec] { return t.Shows(rec, status("processing", 1)); }));
  }
  EXPECT_EQ(t.asked->mostAtOnce.load(), 1);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return t.InFile("\"state\":\"processing\"") == 3; }));
  t.follow->Close();

  // The service starts again: the jobs are asked about anew.
  t.Open();
  EXPECT_EQ(t.follow->Following(), 3);
  t.office.pdf->SetJobState(sent[0].second, status("completed", 4));
  t.office.pdf->SetJobState(sent[1].second, status("aborted", 0, {}, "卡纸"));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return t.Shows(sent[0].first, status("completed", 4)); }));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return t.Shows(sent[1].first, status("aborted", 0, {}, "卡纸")); }));
  EXPECT_EQ(t.follow->Following(), 1);
  EXPECT_EQ(t.asked->mostAtOnce.load(), 1);
  EXPECT_EQ(t.asked->infos.load(), 1);  // the jobs from the file need no new word
  ASSERT_TRUE(base::testing::WaitUntil([&] { return t.InFile("\"done\":true") == 2; }));
  t.follow->Close();

  // A day later: the third is given up with no question.
  t.asked->jobs = 0;
  t.clockShift->store(25);
  t.Open();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return t.follow->Following() == 0; }));
  EXPECT_EQ(t.asked->jobs.load(), 0);
  EXPECT_TRUE(t.Shows(sent[2].first, status("processing", 1)));
  EXPECT_EQ(t.env.logs.Count("不再跟踪"), 1) << t.env.logs.All();
}

// A share host of another edition (no "X-VeziZadud-JobState" in its
// "/v1/info"): asked "/v1/info" once, never "/v1/job", nothing shown.
TEST(Follow, AShareHostThatDoesNotTellIsAskedNothingMore) {
  officeAndMac t(false);
  t.Start();
  auto first = t.Print({pdf("one")});
  ASSERT_TRUE(base::testing::WaitUntil([&] { return t.asked->infos.load() == 1 && t.follow->Following() == 0; }));
  auto more = t.Print({pdf("two"), pdf("three")});
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(t.follow->Following(), 0);
  EXPECT_EQ(t.asked->infos.load(), 1);
  EXPECT_EQ(t.asked->jobs.load(), 0);
  EXPECT_TRUE(t.follow->States().empty());
  EXPECT_TRUE(t.office.pdf->StatesAsked().empty());
}

// The copies of the held folder that are kept for sending again.
std::vector<std::string> keptFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : delivery::testing::ListDir(dir)) {
    if (n.starts_with("kept-")) out.push_back(n);
  }
  return out;
}

// A delivered job's copy stays while it is followed; the office printer's
// last word decides: only a failed one keeps it, and "再打一次" sends that
// one again through the local queue as a new job with a new token, which
// is followed in its turn. A second try finds the copy consumed.
TEST(Follow, AFailedJobsCopyIsKeptAndSentAgainOnce) {
  officeAndMac t;
  auto kept = delivery::KeptCopies::Open({.Dir = t.env.heldDir(), .Floor = 0});
  auto s = t.settings();
  s.Ended = [kept](const std::string& token, const std::string& end) { kept->Ended(token, end); };
  t.follow = delivery::JobFollower::Open(s);
  t.f->Follow = t.follow;
  t.f->Kept = kept;
  ASSERT_TRUE(t.f->Start());
  t.env.started.push_back(t.f);

  struct job {
    std::optional<rprint::JobStatus> end;
    std::pair<rprint::JobRecord, std::string> sent;
  };
  std::vector<job> jobs = {{status("aborted", 0, {}, "卡纸")},
                           {status("completed", 1)},
                           {status("canceled")},
                           {std::nullopt}};
  for (size_t i = 0; i < jobs.size(); ++i) {
    auto sent = t.Print({pdf("job " + std::to_string(i))});
    ASSERT_EQ(sent.size(), 1u);
    jobs[i].sent = sent[0];
  }
  // Followed: every copy is there, nothing is offered yet.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return t.follow->Following() == 4; }));
  EXPECT_EQ(keptFiles(t.env.heldDir()).size(), 8u);
  EXPECT_TRUE(kept->Views().empty());
  for (const auto& j : jobs) t.office.pdf->SetJobState(j.sent.second, j.end);
  ASSERT_TRUE(base::testing::WaitUntil([&] {
    return t.follow->Following() == 0 && keptFiles(t.env.heldDir()).size() == 2 && kept->Views().size() == 1;
  })) << ::testing::PrintToString(keptFiles(t.env.heldDir()));
  const auto& [failedRec, failedToken] = jobs[0].sent;
  auto views = kept->Views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views.begin()->first, delivery::JobFollower::HistoryKey(failedRec));
  EXPECT_EQ(views.begin()->second.Token, failedToken);

  // Sent again: the print system gets the copy held, releases it, and
  // sends it to the forwarder as it would any job.
  t.env.holder->replayPort = t.f->Port();
  const size_t before = t.office.pdf->Jobs().size();
  auto id = kept->Reprint(failedToken, t.f->R.QueueName(), *t.env.holder);
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return t.office.pdf->Jobs().size() == before + 1; }));
  const auto again = t.office.pdf->Jobs().back();
  EXPECT_EQ(again.data, t.office.pdf->Jobs()[before - 4].data);
  EXPECT_EQ(again.mark.size(), 32u);
  EXPECT_NE(again.mark, failedToken);
  // Followed in its turn, with a copy of its own; the failed line says it
  // was sent again.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return t.follow->Following() == 1 && kept->Find(again.mark); }));
  views = kept->Views();
  ASSERT_EQ(views.count(delivery::JobFollower::HistoryKey(failedRec)), 1u);
  EXPECT_TRUE(views[delivery::JobFollower::HistoryKey(failedRec)].Reprinted);
  auto twice = kept->Reprint(failedToken, t.f->R.QueueName(), *t.env.holder);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), delivery::kReprintedAlready);
  EXPECT_EQ(t.env.holder->Holds(), 1u);
  t.office.pdf->SetJobState(again.mark, status("completed", 1));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return t.follow->Following() == 0 && !kept->Find(again.mark); }));
}

// Towards a share host that does not tell, nothing is kept.
TEST(Follow, NoCopyIsKeptForAShareHostThatDoesNotTell) {
  officeAndMac t(false);
  auto kept = delivery::KeptCopies::Open({.Dir = t.env.heldDir(), .Floor = 0});
  auto s = t.settings();
  s.Ended = [kept](const std::string& token, const std::string& end) { kept->Ended(token, end); };
  t.follow = delivery::JobFollower::Open(s);
  t.f->Follow = t.follow;
  t.f->Kept = kept;
  ASSERT_TRUE(t.f->Start());
  t.env.started.push_back(t.f);
  t.Print({pdf("one")});
  ASSERT_TRUE(base::testing::WaitUntil([&] { return t.asked->infos.load() == 1 && t.follow->Following() == 0; }));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return keptFiles(t.env.heldDir()).empty(); }));
  // Known now: the next job makes no copy at all.
  t.Print({pdf("two")});
  EXPECT_TRUE(keptFiles(t.env.heldDir()).empty());
  EXPECT_EQ(t.env.logs.Count("不留副本"), 0) << t.env.logs.All();
}

// A damaged file is said in the log and lost alone: following goes on and
// the file is written anew; the job history keeps its bytes.
TEST(Follow, ADamagedFileIsLoggedAndReplaced) {
  officeAndMac t;
  {
    std::ofstream bad(t.path());
    bad << "{\"jobs\": [";
  }
  t.Start();
  EXPECT_EQ(t.env.logs.Count("跟踪中的作业文件"), 1) << t.env.logs.All();
  EXPECT_EQ(t.follow->Following(), 0);
  auto sent = t.Print({pdf("one")});
  ASSERT_EQ(sent.size(), 1u);
  auto history = base::ReadFile(t.env.jobLog->path());
  ASSERT_TRUE(history);
  t.office.pdf->SetJobState(sent[0].second, status("completed", 1));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return t.Shows(sent[0].first, status("completed", 1)); }));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return t.follow->Following() == 0; }));
  auto text = base::ReadFile(t.path());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(sent[0].second), std::string::npos) << *text;
  EXPECT_EQ(*base::ReadFile(t.env.jobLog->path()), *history);
}

// This product's share host as the office computer, with a fake PDF
// printer, and the configuration of a runtime of this computer with one
// remote printer towards it.
struct officeAndRuntime {
  sharehost::testing::HostFixture office;
  delivery::testing::ForwardEnv env;
  std::string cfgPath = env.dir.path() + "/config.json";

  officeAndRuntime() {
    office.spool->SetPrinters({sharehost::testing::Printer("HP LaserJet")});
    office.pdf->SetCaps("HP LaserJet", rprint::PrinterCaps{});
    rprint::ShareConfig share;
    share.Enabled = true;
    share.Printers = std::vector<std::string>{"HP LaserJet"};
    office.Start(share);
    rprint::Remote r = delivery::testing::ForwardEnv::BaseRemote({"127.0.0.1"}, office.port());
    r.Mode = "pdf";
    r.LocalPort = remote::testing::DeadPort();
    rprint::Config c;
    c.Remotes = std::vector<rprint::Remote>{r};
    EXPECT_TRUE(rprint::SaveConfig(cfgPath, c));
  }
  // A started runtime that follows its jobs quickly; `tune` sets more
  // before the start.
  std::unique_ptr<Runtime> Make(const std::function<void(Runtime&)>& tune = nullptr) {
    auto rt = std::make_unique<Runtime>();
    rt->CfgPath = cfgPath;
    rt->Spool = std::make_shared<rprint::testing::FakeSpooler>();
    rt->Log = env.jobLog;
    rt->Name = "Mac";
    rt->Version = "1.0.0";
    rt->Executor = env.io.executor();
    rt->HeldDir = env.heldDir();
    rt->FollowPath = env.dir.path() + "/" + delivery::kFollowFileName;
    rt->FollowSettings.First = 10ms;
    rt->FollowSettings.Max = 40ms;
    if (tune) tune(*rt);
    rt->Start();
    return rt;
  }
};

// The service's runtime gives every forwarder its follower, which reaches
// the share host through the remote's forwarder; a second start of the
// runtime reads what the first one learnt.
TEST(Follow, TheRuntimeFollowsTheJobsOfItsForwarders) {
  officeAndRuntime t;
  auto& office = t.office;
  auto& env = t.env;
  auto makeRuntime = [&] { return t.Make(); };
  auto rt = makeRuntime();
  auto fwds = rt->Forwarders();
  ASSERT_EQ(fwds.size(), 1u);
  ASSERT_EQ(remote::testing::SendJob(fwds.begin()->second->Port(), pdf("one")), remote::testing::Ending::Close);
  auto recs = env.WaitRecords(1);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return office.pdf->Jobs().size() == 1; }));
  const std::string key = delivery::JobFollower::HistoryKey(recs[0]);
  auto shows = [&](Runtime& x, const rprint::JobStatus& want) {
    auto all = x.Follow->States();
    auto it = all.find(key);
    return it != all.end() && same(it->second, want);
  };
  ASSERT_TRUE(base::testing::WaitUntil([&] { return shows(*rt, status("pending")); }));
  office.pdf->SetJobState(office.pdf->Jobs()[0].mark, status("completed", 2));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return shows(*rt, status("completed", 2)) && rt->Follow->Following() == 0; }));
  ASSERT_TRUE(base::testing::WaitUntil([&] {
    auto text = base::ReadFile(env.dir.path() + "/" + delivery::kFollowFileName);
    return text && text->find("\"completed\"") != std::string::npos;
  }));
  rt->Stop();
  rt = makeRuntime();
  EXPECT_TRUE(shows(*rt, status("completed", 2)));
  rt->Stop();
}

// The runtime keeps the copies of its forwarders' followed jobs: a failed
// one is still offered after a restart, and its Reprint goes through the
// remote's queue (here the print system stood in, which sends the
// released job to the forwarder again).
TEST(Follow, TheRuntimeOffersAFailedJobAfterARestartAndSendsItAgain) {
  officeAndRuntime t;
  auto& office = t.office;
  auto& env = t.env;
  auto makeRuntime = [&] {
    return t.Make([&](Runtime& rt) {
      rt.Holder = env.holder;
      rt.KeptSettings.Floor = 0;
    });
  };
  auto reprint = [&](Runtime& x, std::string token) {
    return asio::co_spawn(env.io.executor(), x.Reprint(std::move(token)), asio::use_future).get();
  };
  auto rt = makeRuntime();
  ASSERT_EQ(remote::testing::SendJob(rt->Forwarders().begin()->second->Port(), pdf("one")), remote::testing::Ending::Close);
  auto recs = env.WaitRecords(1);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return office.pdf->Jobs().size() == 1; }));
  const std::string key = delivery::JobFollower::HistoryKey(recs[0]);
  const std::string token = office.pdf->Jobs()[0].mark;
  office.pdf->SetJobState(token, status("aborted", 0, {}, "卡纸"));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return rt->Reprints().count(key) == 1; }));
  rt->Stop();

  rt = makeRuntime();
  auto offered = rt->Reprints();
  ASSERT_EQ(offered.count(key), 1u);
  EXPECT_EQ(offered[key].Token, token);
  EXPECT_FALSE(offered[key].Reprinted);
  auto unknown = reprint(*rt, std::string(32, 'f'));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), delivery::kNoKeptCopy);

  env.holder->replayPort = rt->Forwarders().begin()->second->Port();
  auto sent = reprint(*rt, token);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return office.pdf->Jobs().size() == 2; }));
  EXPECT_EQ(office.pdf->Jobs()[1].data, office.pdf->Jobs()[0].data);
  EXPECT_NE(office.pdf->Jobs()[1].mark, token);
  EXPECT_TRUE(rt->Reprints()[key].Reprinted);
  auto twice = reprint(*rt, token);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), delivery::kReprintedAlready);
  EXPECT_EQ(env.holder->Holds(), 1u);
  rt->Stop();
}

}  // namespace
}  // namespace runtime
