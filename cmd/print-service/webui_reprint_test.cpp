// "再打一次" in the web UI's API: the state reply says which job that failed
// at the office printer can be sent again (or was), and "/api/reprint"
// sends its kept copy once, with the copies kept for real and the print
// system stood in.
#include <gtest/gtest.h>

#include <unistd.h>

#include "cmd/print-service/testing/webui_harness.h"
#include "cmd/print-service/webui.h"
#include "internal/base/async.h"
#include "internal/base/file.h"
#include "internal/base/testing/scratch.h"
#include "internal/delivery/kept_copies.h"
#include "internal/delivery/testing/forward_env.h"
#include "internal/rprint/joblog.h"

namespace {

namespace asio = boost::asio;
using webui_test::Action;
using webui_test::Reply;
using webui_test::Send;

// Drives the reprint API over HTTP against a local server, with real kept copies in a scratch
// directory and a fake print system that counts what reaches it. The fixture keeps copies of two
// jobs but ends only the first as failed, so one can be sent again and the other is still
// followed. Copy, history line and job status are tied together by the history key, which is
// computed from the same record each time. Service passes the server's calls on to the kept
// copies.
const std::string kFailed(32, 'a');
const std::string kStillFollowed(32, 'b');

// The service's side: the kept copies, and a print system that takes held
// jobs.
class Service : public webui::Networks, public webui::RemoteJobs {
 public:
  // The parameters shadow the members, so the moves take from the parameters. Both may be null as
  // long as reprints() and reprint() are not called.
  Service(std::shared_ptr<delivery::KeptCopies> kept, std::shared_ptr<delivery::testing::FakeHolder> holder)
      : kept(std::move(kept)), holder(std::move(holder)) {}
  std::vector<std::string> ztAddrs() override { return {}; }
  std::vector<std::string> lanAddrs() override { return {}; }
  bool ztInstalled() override { return false; }
  std::map<std::string, rprint::JobStatus> remoteJobs() override {
    // Server threads may ask at the same time; the map is copied out under the lock.
    std::lock_guard lk(mu);
    return states;
  }
  std::map<std::string, delivery::KeptView> reprints() override { return kept->Views(); }
  asio::awaitable<base::Result<void>> reprint(std::string token) override {
    // The closure owns copies of both pointers and the token, so the work on the blocking pool
    // does not lean on this object. The queue is the one the fixture stores with its copies.
    auto send = [k = kept, h = holder, token] { return k->Reprint(token, "Viri_Office", *h); };
    auto id = co_await base::RunBlocking(std::move(send));
    // The page needs only success or the message, so the print system's job id is dropped.
    if (!id) co_return std::unexpected(id.error());
    co_return base::Ok();
  }

  std::mutex mu;
  std::map<std::string, rprint::JobStatus> states;
  std::shared_ptr<delivery::KeptCopies> kept;
  std::shared_ptr<delivery::testing::FakeHolder> holder;
};

// Fixed fields, the time included: two calls with the same doc must give the same history key, or
// copy, log line and status would not find each other. The 9 bytes are the length of "%PDF-one!".
rprint::JobRecord line(const char* doc) {
  rprint::JobRecord j;
  j.Time = "2025-03-07 09:00:00";
  j.Dir = "out";
  j.Printer = "Office";
  j.Doc = doc;
  j.Peer = "OFFICE-PC";
  j.Bytes = 9;
  j.OK = true;
  return j;
}

class ReprintAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both copies are made from this one file, so its content is what the fake print system should
    // receive.
    ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/job-copy", "%PDF-one!", 0600));
    delivery::KeptCopies::Settings ks;
    ks.Dir = dir.path();
    ks.Floor = 0;
    kept = delivery::KeptCopies::Open(ks);
    for (const auto& [token, doc] : {std::pair{kFailed, "a.pdf"}, std::pair{kStillFollowed, "b.pdf"}}) {
      delivery::KeptCopy c;
      c.Token = token;
      c.Remote = "aaaaaaaaaaaa";
      c.Queue = "Viri_Office";
      c.Doc = doc;
      c.Key = delivery::JobFollower::HistoryKey(line(doc));
      c.Bytes = 9;
      c.Sent = std::chrono::system_clock::now();
      ASSERT_TRUE(kept->Keep(c, dir.path() + "/job-copy", 0, false));
    }
    // Only a.pdf's job is ended. b.pdf's copy exists as well but its job has no outcome yet, which
    // is what keeps it from being offered.
    kept->Ended(kFailed, "aborted");
    rprint::JobLog log(dir.path() + "/jobs.log", 300);
    log.Add(line("a.pdf"));
    log.Add(line("b.pdf"));
    service = std::make_shared<Service>(kept, holder);
    // Filled without the lock, which works because the server, and with it any other thread that
    // reads the map, starts only at the end of SetUp.
    service->states[delivery::JobFollower::HistoryKey(line("a.pdf"))] = rprint::JobStatus{"aborted", 0, {}, "卡纸"};
    service->states[delivery::JobFollower::HistoryKey(line("b.pdf"))] = rprint::JobStatus{"pending", 0, {}, ""};
    webui::Settings s;
    s.cfgPath = dir.path() + "/config.json";
    s.jobsPath = dir.path() + "/jobs.log";
    webui_test::Use(s, service);
    server = std::make_unique<webui_test::Server>(std::move(s));
  }
  // The state reply's record of a.pdf, from its "remote" key on.
  std::string failedLine() {
    Reply r = Send(server->port(), "GET", "/api/state");
    const std::string from = "\"doc\":\"a.pdf\"";
    auto at = r.body.find(from);
    // Without the record the whole body is returned, so the failed comparison prints what the
    // server did say.
    if (at == std::string::npos) return r.body;
    auto remote = r.body.find("\"remote\":", at);
    // Cuts up to the second closing brace: the first ends the "remote" object, the next ends the
    // record, so a "reprint" or "reprinted" field between them is included. This relies on the
    // status texts holding no brace of their own.
    return r.body.substr(remote, r.body.find('}', r.body.find('}', remote) + 1) - remote + 1);
  }

  // Members are destroyed in reverse order, so the server stops first and the directory is removed
  // last, after everything that uses files in it.
  base::testing::TempDir dir;
  std::shared_ptr<delivery::KeptCopies> kept;
  std::shared_ptr<delivery::testing::FakeHolder> holder = std::make_shared<delivery::testing::FakeHolder>();
  std::shared_ptr<Service> service;
  std::unique_ptr<webui_test::Server> server;
};

TEST_F(ReprintAPI, AFailedJobIsOfferedThenSentOnceAndSaysSo) {
  EXPECT_EQ(failedLine(),
            "\"remote\":{\"state\":\"aborted\",\"pages\":0,\"reasons\":[],\"message\":\"卡纸\"},"
            "\"reprint\":\"" + kFailed + "\"}");
  // The job still followed offers nothing.
  Reply st = Send(server->port(), "GET", "/api/state");
  // Searches for the field with its token, since b.pdf's line itself is in the reply and only the
  // offer must be absent.
  EXPECT_EQ(st.body.find("\"reprint\":\"" + kStillFollowed), std::string::npos) << st.body;

  Reply r = Action(server->port(), "/api/reprint", "{\"token\":\"" + kFailed + "\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // One hold and one release: the copy was handed over as a held job and then let go, once each.
  EXPECT_EQ(holder->Holds(), 1u);
  EXPECT_EQ(holder->Releases(), 1u);
  EXPECT_EQ(holder->data, (std::vector<std::string>{"%PDF-one!"}));
  EXPECT_EQ(failedLine(),
            "\"remote\":{\"state\":\"aborted\",\"pages\":0,\"reasons\":[],\"message\":\"卡纸\"},"
            "\"reprinted\":true}");

  // A second click finds the copy consumed; nothing more reaches the print system.
  r = Action(server->port(), "/api/reprint", "{\"token\":\"" + kFailed + "\"}");
  EXPECT_EQ(r.body, "{\"error\":\"这个作业已经再打过一次了\"}\n");
  // Still 1 from the first click, so the refusal came before the print system was asked.
  EXPECT_EQ(holder->Holds(), 1u);
}

TEST_F(ReprintAPI, Refusals) {
  // The copy of the followed job, deleted behind the service's back, made failed.
  kept->Ended(kStillFollowed, "aborted");
  // Only the data file goes, the record stays. The token is therefore still found, and the answer
  // is that the copy has vanished rather than that none was kept.
  ASSERT_EQ(::unlink(kept->DataPath(*kept->Find(kStillFollowed)).c_str()), 0);
  // An unknown token and one shaped like a path get the same answer, as neither names a kept copy.
  // A number in place of the string and an empty body already fail as requests.
  static const struct {
    std::string body;
    std::string reply;
  } cases[] = {
      {"{\"token\":\"" + std::string(32, 'c') + "\"}", "{\"error\":\"这个作业没有留下可以再打一次的副本\"}\n"},
      {"{\"token\":\"../../etc/passwd\"}", "{\"error\":\"这个作业没有留下可以再打一次的副本\"}\n"},
      {"{\"token\":\"" + kStillFollowed + "\"}", "{\"error\":\"这个作业的副本不见了，不能再打一次\"}\n"},
      {"{\"token\":7}", "{\"error\":\"请求不对\"}\n"},
      {"", "{\"error\":\"请求不对\"}\n"},
  };
  for (const auto& c : cases) {
    Reply r = Action(server->port(), "/api/reprint", c.body);
    // Refusals of the operation travel in the body with status 200; the 403 further down comes
    // from the guard on the request itself.
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // The page's guard: a POST without its header, and a GET, do nothing.
  Reply bare = Send(server->port(), "POST", "/api/reprint", "{\"token\":\"" + kFailed + "\"}",
                    {{"Content-Type", "application/json"}});
  EXPECT_EQ(bare.status, 403);
  Reply get = Send(server->port(), "GET", "/api/reprint");
  EXPECT_EQ(get.status, 403);
  // Covers everything above: none of the refused requests got as far as the print system.
  EXPECT_EQ(holder->Holds(), 0u);
  // The print system refuses: said, and the copy stays for another try.
  holder->failHold = true;
  Reply r = Action(server->port(), "/api/reprint", "{\"token\":\"" + kFailed + "\"}");
  EXPECT_EQ(r.body, "{\"error\":\"再打一次失败: 交回本机队列失败: lp: 打印系统不在\"}\n");
  holder->failHold = false;
  // The same token succeeds now, which shows that the failed attempt did not use up the copy.
  EXPECT_EQ(Action(server->port(), "/api/reprint", "{\"token\":\"" + kFailed + "\"}").body, "{\"ok\":true}\n");
}

// Without a running service no copy is kept.
TEST(ReprintDefaults, WithoutTheServiceNothingCanBeSentAgain) {
  base::testing::TempDir dir;
  webui::Settings s;
  s.cfgPath = dir.path() + "/config.json";
  s.jobsPath = dir.path() + "/jobs.log";
  webui_test::Use(s, std::make_shared<Service>(nullptr, nullptr));
  s.remoteJobs = nullptr;
  webui_test::Server server(std::move(s));
  EXPECT_EQ(Action(server.port(), "/api/reprint", "{\"token\":\"" + kFailed + "\"}").body,
            "{\"error\":\"这个作业没有留下可以再打一次的副本\"}\n");
}

}  // namespace
