// Removing queues against a real CUPS daemon that goes away and comes back:
// a queue CUPS does not have is removed already, a queue it could not be
// asked about waits for it; and what the uninstall mode says about jobs
// that still wait. Runs in a network and mount namespace of its own with a
// private cupsd, which the tests stop and start.
// ctest: labels=cups,daemon timeout=600 wrap=scripts/sandbox.sh needs=print-service
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "cmd/print-service/launcher.h"
#include "cmd/print-service/testing/child.h"
#include "cmd/print-service/testing/sandbox_cupsd.h"
#include "cmd/print-service/testing/webui_harness.h"
#include "cmd/print-service/webui.h"
#include "internal/base/file.h"
#include "internal/base/testing/scratch.h"
#include "internal/base/testing/tool_shim.h"
#include "internal/macprint/cups.h"
#include "internal/macprint/hold.h"
#include "internal/macprint/ppd.h"
#include "internal/macprint/run.h"
#include "internal/delivery/held_store.h"
#include "internal/rprint/config.h"

namespace {

using namespace std::chrono_literals;
using base::testing::ToolShim;
using testing_support::Child;
using testing_support::SandboxCupsd;
using testing_support::ServiceBinary;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit, std::chrono::milliseconds step = 100ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (f()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

bool queueExists(const std::string& q) { return macprint::run(10s, macprint::kLpstat, {"-p", q}).ok(); }

// The sandbox's CUPS daemon, stopped and started by the tests.
SandboxCupsd& sandboxCups() {
  static SandboxCupsd c;
  return c;
}
void stopCups() { ASSERT_EQ(sandboxCups().Stop(), ""); }
void startCups() { ASSERT_EQ(sandboxCups().Start(), ""); }

class QueueRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::getenv("RVZ_IN_SANDBOX"), std::string("1")) << "run through scripts/sandbox.sh";
    startCups();
    data = scratch.path() + "/data";
    fs::create_directories(data);
    ::setenv("RVZ_DATA_DIR", data.c_str(), 1);
  }
  void TearDown() override {
    startCups();
    for (const auto& q : made) {
      (void)macprint::run(30s, "/usr/bin/cancel", {"-a", q});
      (void)macprint::run(30s, macprint::kLpadmin, {"-x", q});
    }
    ::unsetenv("RVZ_DATA_DIR");
  }

  // A queue of the service, made as an add makes it.
  void addQueue(const std::string& q, int port) {
    made.push_back(q);
    auto st = macprint::AddQueue(q, q + " 本机", macprint::QueueLocation("OFFICE-PC"), port,
                                 macprint::BuildPPD("Office", nullptr));
    ASSERT_TRUE(st) << st.error().message();
  }
  std::string ppd(const std::string& q) { return data + "/ppd/" + q + ".ppd"; }

  static rprint::Remote remote(const std::string& id, const std::string& queue, int port) {
    rprint::Remote r;
    r.ID = id;
    r.HostName = "OFFICE-PC";
    r.Addrs = std::vector<std::string>{"127.0.0.1"};
    r.Port = 9640;
    r.Printer = "Office";
    r.LocalName = queue + " 本机";
    r.LocalPort = port;
    r.Mode = "pdf";
    r.Queue = queue;
    return r;
  }
  void saveConfig(const std::vector<rprint::Remote>& remotes) {
    rprint::Config cfg;
    cfg.Remotes = remotes;
    auto st = rprint::SaveConfig(data + "/config.json", cfg);
    ASSERT_TRUE(st) << st.error().message();
  }

  base::testing::TempDir scratch;
  std::string data;
  std::vector<std::string> made;
};

TEST_F(QueueRemoval, AMissingQueueIsRemovedAndOneCupsCouldNotBeAskedAboutWaits) {
  addQueue("Viri_Present", 19651);
  addQueue("Viri_NoFile", 19652);
  addQueue("Viri_Kept", 19653);
  fs::remove(ppd("Viri_NoFile"));

  // CUPS answers: a queue it has goes with its file; one it does not have
  // is no failure, and its leftover file goes.
  auto st = macprint::RemoveQueue("Viri_Present");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(queueExists("Viri_Present"));
  EXPECT_FALSE(fs::exists(ppd("Viri_Present")));
  ASSERT_TRUE(base::WriteFileAtomic(ppd("Viri_Absent"), "left over", 0644));
  st = macprint::RemoveQueue("Viri_Absent");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(fs::exists(ppd("Viri_Absent")));

  // CUPS is down: the removal fails as "no answer" and the description
  // file stays as its note, written when the queue had none.
  stopCups();
  for (const char* q : {"Viri_Kept", "Viri_NoFile"}) {
    auto down = macprint::RemoveQueue(q);
    ASSERT_FALSE(down) << q;
    EXPECT_TRUE(macprint::CupsNoAnswer(down.error())) << down.error().message();
    EXPECT_THAT(down.error().message(), ::testing::StartsWith("删除本机打印机失败: 打印系统（CUPS）没有回答: "));
    EXPECT_TRUE(fs::exists(ppd(q))) << q;
  }
  // Both are now removals still to do, unless a remote names the queue.
  EXPECT_EQ(macprint::LeftQueues({}), (std::vector<std::string>{"Viri_Kept", "Viri_NoFile"}));
  EXPECT_EQ(macprint::LeftQueues({remote("a1", "viri_kept", 19653)}), (std::vector<std::string>{"Viri_NoFile"}));
  auto waiting = macprint::RemoveLeftQueues({});
  ASSERT_EQ(waiting.size(), 2u);
  for (const auto& w : waiting) EXPECT_TRUE(!w.outcome && macprint::CupsNoAnswer(w.outcome.error())) << w.queue;

  // CUPS is back, with both queues: they go now, files and all.
  startCups();
  ASSERT_TRUE(queueExists("Viri_Kept"));
  ASSERT_TRUE(queueExists("Viri_NoFile"));
  auto done = macprint::RemoveLeftQueues({});
  ASSERT_EQ(done.size(), 2u);
  for (const auto& d : done) EXPECT_TRUE(d.outcome) << d.queue << ": " << d.outcome.error().message();
  EXPECT_FALSE(queueExists("Viri_Kept"));
  EXPECT_FALSE(queueExists("Viri_NoFile"));
  EXPECT_TRUE(macprint::LeftQueues({}).empty());
}

// lpadmin fails: with CUPS still listing the queue that is a failure; with
// CUPS gone meanwhile, the removal waits for it. Either way the queue's
// file stays.
TEST_F(QueueRemoval, LpadminFailingIsAFailureUnlessCupsWentAway) {
  static const struct {
    const char* name;
    bool stopsCups;
    const char* says;
    bool noAnswer;
    const char* error;
  } cases[] = {
      {"refused", false, "lpadmin: Forbidden", false, "删除本机打印机失败: lpadmin: lpadmin: Forbidden"},
      {"cups gone", true, "lpadmin: Unable to connect to server: Connection refused", true,
       "删除本机打印机失败: 打印系统（CUPS）没有回答: lpadmin: lpadmin: Unable to connect to server: Connection "
       "refused"},
  };
  for (const auto& c : cases) {
    startCups();
    // Stops the daemon and waits until it no longer answers.
    const std::string stopCups = "kill -TERM " + std::to_string(sandboxCups().Pid()) +
                                 "\nwhile /usr/bin/lpstat -r 2>/dev/null | grep -q 'scheduler is running'; do"
                                 " sleep 0.05; done\n";
    const std::string q = c.stopsCups ? "Viri_Gone_Cups" : "Viri_Refused";
    addQueue(q, 19654);
    {
      ToolShim shim(macprint::kLpadmin,
                std::string("#!/bin/sh\n") + (c.stopsCups ? stopCups : "") + "echo '" + c.says + "' >&2\nexit 1\n",
                scratch.path());
      ASSERT_TRUE(shim.ok()) << shim.error();
      auto st = macprint::RemoveQueue(q);
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(macprint::CupsNoAnswer(st.error()), c.noAnswer) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
    startCups();
    EXPECT_TRUE(queueExists(q)) << c.name;
    EXPECT_TRUE(fs::exists(ppd(q))) << c.name;
  }
}

// The service's log line for the removal of a left queue.
bool removedLater(const std::string& log, const std::string& queue) {
  return log.find("已删除打印队列 " + queue + "（它的远程打印机之前已删除）") != std::string::npos;
}

TEST_F(QueueRemoval, TheServiceRemovesTheQueueOnceCupsIsBackAlsoAfterARestart) {
  const auto stays = remote("stays1", "Viri_Stays", 19660);
  const auto first = remote("first1", "Viri_First", 19661);
  const auto second = remote("second", "Viri_Second", 19662);
  for (const auto& r : {stays, first, second}) made.push_back(r.Queue);
  // The service re-creates the queues of its configuration at its start.
  saveConfig({stays, first, second});
  auto service = std::make_unique<Child>(std::vector<std::string>{ServiceBinary(), "-daemon"},
                                         testing_support::ChildOptions{.env = {"RVZ_DATA_DIR=" + data}});
  ASSERT_TRUE(service->WaitReady([] { return launcher::uiAlive(webui::kUIPort, 200ms); })) << service->Stderr();
  for (const auto& r : {stays, first, second}) ASSERT_TRUE(queueExists(r.Queue)) << r.Queue;

  // Removed on the page while CUPS is down: the printer goes from the list
  // and the page says that its queue follows.
  stopCups();
  auto reply = webui_test::Action(webui::kUIPort, "/api/remove", R"({"id":"first1"})").body;
  EXPECT_EQ(reply,
            "{\"error\":\"已删除「Viri_First 本机」，但打印系统（CUPS）现在没有回答，本机打印队列 Viri_First "
            "还在；打印系统恢复后会自动删除它\"}\n");
  auto cfg = rprint::LoadConfig(data + "/config.json");
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->RemoteList().size(), 2u);
  EXPECT_EQ(cfg->RemoteList()[0].ID, "stays1");
  EXPECT_EQ(cfg->RemoteList()[1].ID, "second");
  EXPECT_TRUE(fs::exists(ppd("Viri_First")));

  // CUPS comes back while the service runs: the queue goes within a few seconds.
  startCups();
  EXPECT_TRUE(Eventually([&] { return removedLater(service->Stderr(), "Viri_First"); }, 30s)) << service->Stderr();
  EXPECT_FALSE(queueExists("Viri_First"));
  EXPECT_FALSE(fs::exists(ppd("Viri_First")));

  // Removed while CUPS is down, and the service stops before CUPS is back:
  // the next start removes the queue.
  stopCups();
  reply = webui_test::Action(webui::kUIPort, "/api/remove", R"({"id":"second"})").body;
  EXPECT_THAT(reply, HasSubstr("本机打印队列 Viri_Second 还在"));
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(60s).value_or(-1), 0) << service->Stderr();
  EXPECT_FALSE(removedLater(service->Stderr(), "Viri_Second"));
  startCups();
  ASSERT_TRUE(queueExists("Viri_Second")) << "CUPS lost the queue over its restart; the test shows nothing";
  service = std::make_unique<Child>(std::vector<std::string>{ServiceBinary(), "-daemon"},
                                    testing_support::ChildOptions{.env = {"RVZ_DATA_DIR=" + data}});
  ASSERT_TRUE(service->WaitReady([] { return launcher::uiAlive(webui::kUIPort, 200ms); })) << service->Stderr();
  EXPECT_TRUE(removedLater(service->Stderr(), "Viri_Second")) << service->Stderr();
  EXPECT_FALSE(queueExists("Viri_Second"));
  EXPECT_FALSE(fs::exists(ppd("Viri_Second")));
  // The printer that stays keeps its queue and its file throughout.
  EXPECT_TRUE(queueExists("Viri_Stays"));
  EXPECT_TRUE(fs::exists(ppd("Viri_Stays")));
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(60s).value_or(-1), 0);
}

TEST_F(QueueRemoval, UninstallSaysHowManyJobsWaitAndWhere) {
  addQueue("Viri_Wait", 19670);
  addQueue("Viri_Idle", 19671);
  saveConfig({remote("wait01", "Viri_Wait", 19670), remote("idle01", "Viri_Idle", 19671)});

  // A job the service handed back on hold, with its mark, in the queue.
  const std::string doc = scratch.path() + "/doc.pdf";
  ASSERT_TRUE(base::WriteFileAtomic(doc, "%PDF-1.4 waiting\n", 0644));
  macprint::Holder holder;
  auto held = holder.Hold(rprint::HeldJobSpec{.Queue = "Viri_Wait", .Path = doc, .Doc = "held.pdf", .Raw = true,
                                               .Token = "mark-in-cups"});
  ASSERT_TRUE(held) << held.error().message();

  // The held folder: a copy waiting for its hand-back, a copy that was on
  // its way when the service ended, a copy whose job the queue already
  // holds (the same mark), and a copy the service was still writing.
  const std::string heldDir = data + "/held";
  fs::create_directories(heldDir);
  auto copy = [&](const std::string& name, const std::string& beside, const std::string& mark) {
    std::ofstream(heldDir + "/" + name) << "%PDF-1.4 copy\n";
    if (beside.empty()) return;
    delivery::HeldJob j;
    j.Queue = "Viri_Wait";
    j.Doc = name;
    j.Token = mark;
    std::ofstream(heldDir + "/" + name + beside) << delivery::HeldJobText(j);
  };
  copy("job-wait01-aaa", ".meta", "mark-waiting");
  copy("job-wait01-bbb", ".inflight", "mark-flying");
  copy("job-wait01-ccc", ".meta", "mark-in-cups");
  copy("job-wait01-ddd", "", "");

  Child uninstall({ServiceBinary(), "-remove-queues"}, {.env = {"RVZ_DATA_DIR=" + data}});
  ASSERT_EQ(uninstall.Wait(60s).value_or(-1), 0);
  EXPECT_EQ(uninstall.Stdout(),
            "还有 3 个作业没有打印：\n"
            "  打印队列 Viri_Wait（Viri_Wait 本机）里有 1 个，删除打印队列时一起删除\n"
            "  文件夹 " + heldDir + " 里有 2 个作业副本\n"
            "已删除打印队列 Viri_Wait（Viri_Wait 本机）\n"
            "已删除打印队列 Viri_Idle（Viri_Idle 本机）\n");
  EXPECT_EQ(uninstall.Stderr(), "");
  EXPECT_FALSE(queueExists("Viri_Wait"));

  // CUPS is down: the user learns that nothing could be counted there and
  // that the queues are still there.
  addQueue("Viri_Wait", 19670);
  stopCups();
  Child blind({ServiceBinary(), "-remove-queues"}, {.env = {"RVZ_DATA_DIR=" + data}});
  ASSERT_EQ(blind.Wait(60s).value_or(-1), 0);
  // Without CUPS's marks, the copy whose job the queue held counts too.
  EXPECT_THAT(blind.Stdout(), ::testing::StartsWith("还有 3 个作业没有打印：\n  文件夹 " + heldDir +
                                                    " 里有 3 个作业副本\n打印系统（CUPS）没有回答，数不出打印队列里"
                                                    "没有打印的作业: "));
  EXPECT_THAT(blind.Stderr(),
              HasSubstr("删除打印队列 Viri_Wait 失败: 删除本机打印机失败: 打印系统（CUPS）没有回答: "));
  EXPECT_THAT(blind.Stderr(),
              HasSubstr("删除打印队列 Viri_Idle 失败: 删除本机打印机失败: 打印系统（CUPS）没有回答: "));
  startCups();
  EXPECT_TRUE(queueExists("Viri_Wait"));
}

}  // namespace
