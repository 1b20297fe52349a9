// ctest: labels=e2e lock=ports,cups timeout=1500 wrap=scripts/sandbox.sh needs=print-service,rvz-test-share-host
// The whole product as a user meets it: the real service as root, the real
// CUPS daemon and a share host on loopback, driven only through the web
// page's API and the CUPS tools. Runs inside network and mount namespaces of
// its own (scripts/sandbox.sh) with a private CUPS daemon, so that the scan
// sees no real network and the queues are the test's alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/testing/scratch.h"
#include "internal/macprint/run.h"
#include "testing/child.h"
#include "testing/e2e.h"
#include "testing/http.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::Eventually;
using testing_support::MultiPagePDF;
using testing_support::Slurp;
using testing_support::Tool;
using testing_support::ServiceBinary;
using testing_support::UiGet;
using testing_support::UiPost;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const std::string kPrinter = "Office Laser";
// The queue takes its name from the host's printer, with an underscore for the space, although A
// adds the printer under the Chinese kLocalName. The tests look up this exact spelling in CUPS.
const std::string kQueue = "Viri_Office_Laser";
const std::string kLocalName = "办公室激光";
const std::string kHostName = "OFFICE-PC";

// The tests tell one story over static state and must run in the order they are written: A starts
// both processes and adds the printer, B to F use it, and G stops everything. B to F first assert
// that both processes exist, so picking one of them by a filter, without A, fails at that line.
class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only the reason is stored here; SetUp turns it into a skip for each test. Returning early
    // leaves the paths empty and dir_ null, which no test body gets to use.
    if (::geteuid() != 0 || std::getenv("RVZ_IN_SANDBOX") == nullptr) {
      skip_ = "runs as root inside scripts/sandbox.sh";
      return;
    }
    // CUPS's filters run as another user and read the test's files.
    dir_ = std::make_unique<base::testing::TempDir>();
    root_ = dir_->path();
    ::chmod(root_.c_str(), 0755);
    // The data directory outlives a service process: every start gets the same one, so a restarted
    // service finds the printers added before.
    data_ = root_ + "/data";
    jobs_ = root_ + "/received";
    // The Chinese file name doubles as the job title in B, which expects to find it unchanged in
    // the host's record and in the page's history.
    pdf_ = root_ + "/季度报告.pdf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before CUPS reads it.
    std::ofstream(pdf_, std::ios::binary) << MultiPagePDF(3);
  }
  static void TearDownTestSuite() {
    // After a full run G has already cleared both processes and these resets do nothing. When a
    // run ends early, the processes are let go before the directory that they write into.
    service_.reset();
    host_.reset();
    dir_.reset();
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // Each start uses the same directory and port, so after the restart in D the earlier job records
  // still count and the saved printer address still fits. The function returns void because
  // ASSERT_TRUE can't be used in one that returns a value.
  static void startHost() {
    host_ = std::make_unique<Child>(std::vector<std::string>{
        std::string(RVZ_BINARY_DIR) + "/rvz-test-share-host", "-dir", jobs_, "-printer", kPrinter, "-printer",
        "Backup Printer", "-name", kHostName, "-port", "9640", "-media", "A4,Letter,A5", "-sources",
        "Tray 1,Manual Feed", "-duplex", "-color"});
    ASSERT_TRUE(host_->WaitReady([] { return host_->Stdout().find("listening on 9640") != std::string::npos; }))
        << "the test share host did not start: " << host_->Stderr();
  }
  static void stopHost() {
    host_->Signal(SIGTERM);
    // A missing status becomes -1, so a host that is still running after 40 seconds fails the
    // check just like one that exits with an error.
    EXPECT_EQ(host_->Wait(40s).value_or(-1), 0);
    host_.reset();
  }
  static void startService() {
    service_ = std::make_unique<Child>(std::vector<std::string>{ServiceBinary(), "-daemon"},
                                       testing_support::ChildOptions{.env = {"RVZ_DATA_DIR=" + data_}});
    // The service counts as started once its page answers with JSON, so a caller can use the API
    // straight away.
    ASSERT_TRUE(service_->WaitReady([] { return !UiGet("/api/state").is_null(); }))
        << "the page at 127.0.0.1:9641 did not answer; the service logged:\n" << service_->Stderr();
  }
  static std::string stopService() {
    service_->Signal(SIGTERM);
    int status = service_->Wait(60s).value_or(-1);
    EXPECT_EQ(status, 0) << "the service did not stop cleanly";
    // The log is read after the process has ended, so that it holds the last lines, and before the
    // reset, which destroys the object that collected it. It covers only the process started last.
    std::string log = service_->Stderr();
    service_.reset();
    return log;
  }
  // Received jobs, by number: the JSON record of each.
  static std::vector<Json> received() {
    std::vector<Json> out;
    if (!fs::exists(jobs_)) return out;
    // The set sorts the paths as text, and callers take back() as the newest job, so the file
    // names must sort in the order of arrival.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(jobs_)) {
      std::string n = e.path().filename();
      // The length is tested before the subtraction: for a bare "job-" of 4 characters, size() - 5
      // would wrap round to a huge offset and substr would throw. The suffix leaves out the stored
      // PDFs in the same directory.
      if (n.rfind("job-", 0) == 0 && n.size() > 5 && n.substr(n.size() - 5) == ".json") names.insert(e.path());
    }
    for (const auto& n : names) out.push_back(Json::parse(Slurp(n)));
    return out;
  }
  // The id is generated when a printer is added, so it is looked up by the local name. With no
  // match the result is empty, and the caller's check of the API reply is what reports it.
  static std::string remoteID() {
    auto state = UiGet("/api/state");
    for (const auto& r : state["remotes"]) {
      if (r["localName"] == kLocalName) return r["id"];
    }
    return "";
  }
  static std::string lp(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"-d", kQueue};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = Tool(macprint::kLp, args);
    EXPECT_TRUE(r.ok()) << "lp failed: " << r.output;
    return r.output;
  }

  static inline std::unique_ptr<base::testing::TempDir> dir_;
  static inline std::string skip_, root_, data_, jobs_, pdf_;
  static inline std::unique_ptr<Child> host_, service_;
};

TEST_F(EndToEnd, A_AddAPrinterFoundByAScan) {
  startHost();
  startService();

  auto scan = UiPost("/api/scan", {{"key", ""}, {"extra", "127.0.0.1"}});
  ASSERT_TRUE(scan.contains("hosts")) << "the search showed an error: " << scan.dump();
  // This has to be an ASSERT, since the next line reads the first host.
  ASSERT_EQ(scan["hosts"].size(), 1u) << "the search did not list exactly the share host: " << scan.dump();
  std::string hostText = scan["hosts"][0].dump();
  EXPECT_NE(hostText.find(kHostName), std::string::npos) << hostText;
  EXPECT_NE(hostText.find(kPrinter), std::string::npos) << hostText;

  // The name is sent with a space on either side, and the reply must show it trimmed. The whole
  // reply is compared, so an additional field fails too.
  auto add = UiPost("/api/add", {{"addr", "127.0.0.1"}, {"key", ""}, {"printer", kPrinter}, {"name", " " + kLocalName + " "}});
  ASSERT_EQ(add, Json({{"ok", true}, {"name", kLocalName}})) << "adding the printer failed: " << add.dump();

  // The CUPS queue, with the choices of the host's capabilities.
  auto st = Tool(macprint::kLpstat, {"-p", kQueue});
  ASSERT_TRUE(st.ok()) << "the print queue is missing: " << st.output;
  // The three checks below mirror the flags given in startHost: -duplex, -sources and -media. They
  // show that the host's abilities reached the options CUPS offers.
  auto opts = Tool("/usr/bin/lpoptions", {"-p", kQueue, "-l"});
  ASSERT_TRUE(opts.ok()) << opts.output;
  EXPECT_NE(opts.output.find("Duplex"), std::string::npos) << "the print dialog offers no two-sided printing:\n" << opts.output;
  EXPECT_NE(opts.output.find("InputSlot"), std::string::npos) << "the print dialog offers no trays:\n" << opts.output;
  EXPECT_NE(opts.output.find("A5"), std::string::npos) << "the print dialog lacks the host's A5 paper:\n" << opts.output;
  auto device = Tool(macprint::kLpstat, {"-v", kQueue});
  // CUPS prints to the service's forwarder on local port 19640, not to the share host on 9640.
  // Both ports appear in the configuration checked below.
  EXPECT_NE(device.output.find("socket://127.0.0.1:19640"), std::string::npos) << device.output;

  // The configuration file.
  auto cfg = Json::parse(Slurp(data_ + "/config.json"));
  ASSERT_EQ(cfg["remotes"].size(), 1u);
  const auto& r = cfg["remotes"][0];
  EXPECT_EQ(r["hostName"], kHostName);
  EXPECT_EQ(r["addrs"][0], "127.0.0.1");
  EXPECT_EQ(r["port"], 9640);
  EXPECT_EQ(r["printer"], kPrinter);
  EXPECT_EQ(r["localName"], kLocalName);
  EXPECT_EQ(r["localPort"], 19640);
  EXPECT_EQ(r["mode"], "pdf");
  EXPECT_EQ(r["queue"], kQueue);
  // regex_match has to cover the whole string, so the id is exactly 12 lowercase hexadecimal
  // digits.
  EXPECT_TRUE(std::regex_match(r["id"].get<std::string>(), std::regex("[0-9a-f]{12}")));

  // The forwarder listens within about 2 seconds.
  EXPECT_TRUE(Eventually([] { return testing_support::PortOpen(19640); }, 5s))
      << "the printer's forwarder does not listen on 127.0.0.1:19640";
}

TEST_F(EndToEnd, B_PrintAPDFWithOptions) {
  ASSERT_TRUE(service_ && host_) << "the printer was not added";
  // Jobs are counted relative to this number, so the test doesn't depend on how many came before.
  size_t before = received().size();
  // CUPS knows the trays by generated names: Tray2 is the second entry of the host's list "Tray
  // 1,Manual Feed". The service must translate it back, which is why the record below is expected
  // to say "Manual Feed".
  lp({"-n", "2", "-o", "sides=two-sided-long-edge", "-o", "media=A4", "-o", "InputSlot=Tray2", "-o",
      "print-color-mode=monochrome", "-t", "季度报告.pdf", pdf_});
  ASSERT_TRUE(Eventually([&] { return received().size() > before; }, 120s))
      << "the job never reached the share host; CUPS shows:\n" << Tool(macprint::kLpstat, {"-o"}).output
      << "\nthe service logged:\n" << service_->Stderr();
  auto job = received().back();
  EXPECT_EQ(job["printer"], kPrinter);
  EXPECT_NE(job["doc"].get<std::string>().find("季度报告.pdf"), std::string::npos) << job.dump();
  EXPECT_EQ(job["options"]["copies"], 2) << job.dump();
  EXPECT_EQ(job["options"]["sides"], "two-sided-long-edge") << job.dump();
  EXPECT_EQ(job["options"]["media"], "A4") << job.dump();
  EXPECT_EQ(job["options"]["source"], "Manual Feed") << job.dump();
  EXPECT_EQ(job["options"]["color"], "monochrome") << job.dump();

  // The share host got a valid PDF with the document's pages.
  std::string stored;
  // The greatest path is the PDF whose name sorts last, matching the record that received().back()
  // picked.
  for (const auto& e : fs::directory_iterator(jobs_)) {
    if (e.path().extension() == ".pdf") stored = std::max(stored, e.path().string());
  }
  auto check = Tool("/usr/bin/qpdf", {"--check", stored});
  EXPECT_TRUE(check.ok()) << "the received PDF is broken: " << check.output;
  auto text = Tool("/usr/bin/pdftotext", {stored, "-"});
  // Text from the third and last page shows that the document arrived to its end.
  EXPECT_NE(text.output.find("Quarterly report, page 3"), std::string::npos) << text.output;

  // The job history and the page's state show it.
  ASSERT_TRUE(Eventually([] {
    auto s = UiGet("/api/state");
    return !s["jobs"].empty() && s["jobs"][0]["dir"] == "out";
  }, 10s));
  auto state = UiGet("/api/state");
  const auto& rec = state["jobs"][0];
  // The history shows the name the user chose, whereas the share host's record has the host's own
  // printer name.
  EXPECT_EQ(rec["printer"], kLocalName);
  EXPECT_EQ(rec["peer"], kHostName);
  EXPECT_EQ(rec["ok"], true) << rec.dump();
  EXPECT_NE(rec["doc"].get<std::string>().find("季度报告.pdf"), std::string::npos) << rec.dump();
  // Both sizes only have to be counted; how they relate is not checked.
  EXPECT_GT(rec["bytes"].get<int64_t>(), 0);
  EXPECT_GT(rec["wire"].get<int64_t>(), 0);
  EXPECT_EQ(state["remotes"][0]["queueOK"], true);
  // The page's state must leave out the printer's key field altogether.
  EXPECT_EQ(state["remotes"][0].contains("key"), false);
}

TEST_F(EndToEnd, C_TestPage) {
  ASSERT_TRUE(service_ && host_) << "the printer was not added";
  size_t before = received().size();
  auto res = UiPost("/api/test", {{"id", remoteID()}});
  // This reply says only that the page was accepted for printing. Its arrival at the host is
  // waited for separately.
  ASSERT_EQ(res, Json({{"ok", true}})) << "the test page was refused: " << res.dump();
  ASSERT_TRUE(Eventually([&] { return received().size() > before; }, 120s))
      << "the test page never reached the share host; the service logged:\n" << service_->Stderr();
  EXPECT_NE(received().back()["doc"].get<std::string>().find("Dazozazu 测试页"), std::string::npos)
      << received().back().dump();
}

TEST_F(EndToEnd, D_AJobWaitsWhileTheHostIsDownAndArrivesOnce) {
  ASSERT_TRUE(service_ && host_) << "the printer was not added";
  size_t before = received().size();
  stopHost();
  lp({"-t", "while-away.pdf", pdf_});
  // CUPS keeps the job (held) while the share host can't be reached.
  ASSERT_TRUE(Eventually([] {
    // CUPS builds a job's id from the queue name and a number, so the name in this list means a
    // job is still waiting.
    auto held = Tool(macprint::kLpstat, {"-o", kQueue});
    return held.output.find(kQueue) != std::string::npos;
  }, 60s)) << "CUPS lost the job while the share host was down";
  std::this_thread::sleep_for(8s);  // the forwarder has given up on this attempt
  // A second look after the pause: a failed attempt must not make CUPS drop the job.
  EXPECT_NE(Tool(macprint::kLpstat, {"-o", kQueue}).output.find(kQueue), std::string::npos)
      << "the job vanished from the print queue while the share host was down";
  EXPECT_EQ(received().size(), before);

  startHost();
  ASSERT_TRUE(Eventually([&] { return received().size() > before; }, 180s))
      << "the waiting job did not print when the share host came back; the service logged:\n" << service_->Stderr();
  std::this_thread::sleep_for(15s);  // a second copy would have arrived by now
  auto all = received();
  ASSERT_EQ(all.size(), before + 1) << "the job arrived more than once";
  EXPECT_NE(all.back()["doc"].get<std::string>().find("while-away.pdf"), std::string::npos) << all.back().dump();
  // An empty list shows that CUPS regards the job as finished and won't send it again.
  EXPECT_TRUE(Eventually([] { return Tool(macprint::kLpstat, {"-o", kQueue}).output.empty(); }, 30s));
}

TEST_F(EndToEnd, E_ALostQueueIsRestoredAtStart) {
  ASSERT_TRUE(service_ && host_) << "the printer was not added";
  // The queue is deleted behind the service's back, while its configuration still lists the
  // printer. That difference is what the page must show and the next start must repair.
  ASSERT_TRUE(Tool(macprint::kLpadmin, {"-x", kQueue}).ok());
  ASSERT_TRUE(Eventually([] { return UiGet("/api/state")["remotes"][0]["queueOK"] == false; }, 10s))
      << "the page does not show the lost queue";
  stopService();
  startService();
  // This looks only once, without waiting, so the queue must be back by the time the page first
  // answers.
  EXPECT_TRUE(Tool(macprint::kLpstat, {"-p", kQueue}).ok()) << "the lost queue was not re-created at start";
  EXPECT_EQ(UiGet("/api/state")["remotes"][0]["queueOK"], true);
  EXPECT_TRUE(Eventually([] { return testing_support::PortOpen(19640); }, 5s));
}

TEST_F(EndToEnd, F_RemoveThePrinterAndUninstall) {
  ASSERT_TRUE(service_ && host_) << "the printer was not added";
  // A second printer, which only the uninstall mode removes.
  auto add = UiPost("/api/add", {{"addr", "127.0.0.1"}, {"key", ""}, {"printer", "Backup Printer"}, {"name", ""}});
  ASSERT_EQ(add, Json({{"ok", true}, {"name", "Backup Printer"}})) << add.dump();

  auto res = UiPost("/api/remove", {{"id", remoteID()}});
  ASSERT_EQ(res, Json({{"ok", true}})) << "removing the printer failed: " << res.dump();
  // The queue must be gone as soon as the removal is confirmed, while the forwarder has 5 seconds
  // to close its port.
  EXPECT_FALSE(Tool(macprint::kLpstat, {"-p", kQueue}).ok()) << "the queue is still there after removing the printer";
  EXPECT_TRUE(Eventually([] { return !testing_support::PortOpen(19640); }, 5s)) << "the forwarder still listens";

  // The uninstall mode runs as a second process on the same data directory, with the daemon still
  // running.
  Child un({ServiceBinary(), "-remove-queues"}, {.env = {"RVZ_DATA_DIR=" + data_}});
  EXPECT_EQ(un.Wait(120s).value_or(-1), 0);
  // The output is compared whole: a single line for the second printer also proves that the first
  // one had left the configuration.
  EXPECT_EQ(un.Stdout(), "已删除打印队列 Viri_Backup_Printer（Backup Printer）\n");
  EXPECT_EQ(un.Stderr(), "");
  auto left = Tool(macprint::kLpstat, {"-p"});
  EXPECT_EQ(left.output.find("Viri_"), std::string::npos) << "queues left behind:\n" << left.output;
}

TEST_F(EndToEnd, G_StopsInOrder) {
  ASSERT_TRUE(service_) << "the service is not running";
  // This log begins at the restart in E. The start and ready lines expected below come from there,
  // so the ready line is present even though F has removed the printer since.
  std::string log = stopService();
  std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::istringstream in(log);
  // Each line is tested by itself, so a message spanning several lines would fail at its second
  // line.
  for (std::string l; std::getline(in, l);) EXPECT_TRUE(std::regex_search(l, line)) << "a log line without its time: " << l;
  EXPECT_NE(log.find("收到退出信号，停止服务"), std::string::npos) << log;
  EXPECT_NE(log.find("Dazozazu Mac 版 1.0.0 启动"), std::string::npos) << log;
  EXPECT_NE(log.find("远程打印机「" + kLocalName + "」→ " + kHostName + "「" + kPrinter + "」已就绪（本机端口 19640）"),
            std::string::npos)
      << log;
  stopHost();
}

}  // namespace
