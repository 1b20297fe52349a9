// Queues, jobs and job options against the machine's real CUPS daemon.
// ctest: labels=cups lock=cups timeout=300
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/file.h"
#include "internal/macprint/cups.h"
#include "internal/macprint/ipp.h"
#include "internal/macprint/ppd.h"
#include "internal/macprint/queues.h"
#include "internal/macprint/run.h"
#include "internal/macprint/spooler.h"
#include "internal/macprint/testing/fake_cups.h"
#include "internal/macprint/testpage.h"

namespace macprint {
namespace {

using namespace std::chrono_literals;

// CUPS's socket backend first spends about 4 seconds on an SNMP query, then
// the filters run: allow plenty.
constexpr auto kJobArrival = 90s;

bool queueExists(const std::string& q) { return run(10s, kLpstat, {"-p", q}).ok(); }

// The queue's device: a listener on 127.0.0.1 with a port of the system's
// choice, taking one connection at a time.
class Device {
 public:
  Device() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 4) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("listen failed");
    }
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }
  // Keeps the receive window of the connections to come small, so that a
  // job of a few MiB can't all sit in the kernel's buffers (loopback grows
  // them to several MiB) while the test reads only its start: the sender's
  // writes must still be going when the connection is reset.
  void smallWindow() {
    int size = 64 * 1024;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  // Waits for CUPS to connect.
  base::Fd accept(std::chrono::milliseconds limit) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return base::Fd();
    return base::Fd(::accept(fd_.get(), nullptr, nullptr));
  }

  // Reads the job to its end (CUPS closes its side), then closes ours.
  static std::string readAll(base::Fd conn, std::chrono::milliseconds limit) {
    std::string out;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{conn.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  base::Fd fd_;
  int port_ = 0;
};

class CupsLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto r = run(30s, "/bin/bash", {std::string(RVZ_SOURCE_DIR) + "/scripts/cupsd.sh", "start"});
    ASSERT_TRUE(r.ok()) << r.output;
  }

  void SetUp() override {
    ::setenv("RVZ_DATA_DIR", data.path().c_str(), 1);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
  }

  void TearDown() override {
    for (const auto& q : queues) {
      run(30s, "/usr/bin/cancel", {"-a", q});
      run(30s, kLpadmin, {"-x", q});
    }
    ::unsetenv("RVZ_DATA_DIR");
    ::unsetenv("TMPDIR");
  }

  // A queue name of this test; removed at the end, also on failure.
  std::string queue(const std::string& suffix) {
    std::string q = "Viri_cupslive_" + suffix;
    queues.push_back(q);
    if (queueExists(q)) run(30s, kLpadmin, {"-x", q});  // left by an aborted run
    return q;
  }

  // The printer attributes CUPS reports, checked with ipptool.
  void expectPrinterAttrs(const std::string& q, const std::string& expects) {
    std::string file = tmp.path() + "/attrs.test";
    ASSERT_TRUE(base::WriteFileAtomic(file,
                                      "{\n OPERATION Get-Printer-Attributes\n GROUP operation-attributes-tag\n"
                                      " ATTR charset attributes-charset utf-8\n"
                                      " ATTR naturalLanguage attributes-natural-language en\n"
                                      " ATTR uri printer-uri $uri\n STATUS successful-ok\n" +
                                          expects + "}\n",
                                      0644));
    auto r = run(30s, "/usr/bin/ipptool", {"-t", "ipp://localhost/printers/" + q, file});
    EXPECT_TRUE(r.ok()) << r.output;
  }

  Result<void> lp(const std::string& q, const std::vector<std::string>& options) {
    std::string file = tmp.path() + "/doc.pdf";
    if (auto st = base::WriteFileAtomic(file, TestPagePDF("live test", std::chrono::system_clock::now()), 0644);
        !st) {
      return st;
    }
    std::vector<std::string> args = {"-d", q};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file);
    auto r = run(30s, kLp, args);
    if (!r.ok()) return std::unexpected(*r.error);
    return base::Ok();
  }

  testing::TempDir data;
  testing::TempDir tmp;
  std::vector<std::string> queues;
};

TEST_F(CupsLive, AddAndRemoveQueues) {
  std::string q = queue("Add");
  EXPECT_EQ(QueueName("cupslive Add", queueExists), q);  // not there yet

  rprint::PrinterCaps caps{true, true, std::vector<std::string>{"A4", "Letter"},
                           std::vector<std::string>{"上层纸盒", "Lower"}};
  const std::string ppd = BuildPPD("Office Laser", &caps);
  auto added = AddQueue(q, "前台 Laser", QueueLocation("Front-PC"), 19777, ppd);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(QueueName("cupslive Add", queueExists), q + "_2");

  auto stored = base::ReadFile(PPDPath(q));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, ppd);
  struct stat st {};
  ASSERT_EQ(::stat(PPDPath(q).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  EXPECT_EQ(run(10s, kLpstat, {"-v", q}).output, "device for " + q + ": socket://127.0.0.1:19777");
  // CUPS's copy of the description file tells the socket backend not to
  // query the loopback device over SNMP before each job.
  auto installed = base::ReadFile("/etc/cups/ppd/" + q + ".ppd");
  ASSERT_TRUE(installed);
  EXPECT_NE(installed->find("\n*cupsSNMPSupplies: False\n"), std::string::npos);
  auto options = run(10s, "/usr/bin/lpoptions", {"-p", q, "-l"}).output;
  EXPECT_NE(options.find("InputSlot/Media Source: *Auto Tray1 Tray2"), std::string::npos) << options;
  expectPrinterAttrs(q,
                     " EXPECT printer-info WITH-VALUE \"前台 Laser\"\n"
                     " EXPECT printer-location WITH-VALUE \"Dazozazu · Front-PC\"\n"
                     " EXPECT printer-is-shared WITH-VALUE false\n"
                     " EXPECT printer-error-policy WITH-VALUE \"retry-job\"\n"
                     " EXPECT printer-is-accepting-jobs WITH-VALUE true\n"
                     " EXPECT printer-state WITH-VALUE 3\n");

  auto removed = RemoveQueue(q);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(queueExists(q));
  EXPECT_FALSE(std::filesystem::exists(PPDPath(q)));

  // An unknown queue: no error, and the leftover file goes.
  std::string unknown = queue("Unknown");
  ASSERT_TRUE(base::WriteFileAtomic(PPDPath(unknown), ppd, 0644));
  auto r = RemoveQueue(unknown);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(PPDPath(unknown)));

  // lpadmin's failure is wrapped.
  std::string broken = queue("Broken");
  auto bad = addQueueFromFile(broken, "B", "L", 19778, data.path() + "/missing.ppd");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("添加本机打印机失败: lpadmin: ")) << bad.error().message();
}

// The configuration's operations reach CUPS through Queues: a new queue's
// name skips the names CUPS has (which it compares without regard to case)
// and the ones the configuration claims; the queue is made and removed.
TEST_F(CupsLive, QueuesOfTheConfigurationsOperations) {
  std::string q = queue("Ops");
  Queues queues;
  auto made = queues.AddQueue(q, "前台 Laser", "Front-PC", 19779, "Office Laser", std::nullopt);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(HasQueue(q).value_or(false));
  EXPECT_EQ(run(10s, kLpstat, {"-v", q}).output, "device for " + q + ": socket://127.0.0.1:19779");

  auto claimed = [](const std::string& name) { return name == "Viri_cupslive_ops_2"; };
  EXPECT_EQ(queues.NewQueueName("cupslive ops", claimed), "Viri_cupslive_ops_3");
  EXPECT_EQ(queues.NewQueueName("cupslive Other", claimed), "Viri_cupslive_Other");

  auto removed = queues.RemoveQueue(q);
  ASSERT_TRUE(removed) << removed.error().message();
  auto has = HasQueue(q);
  ASSERT_TRUE(has) << has.error().message();
  EXPECT_FALSE(*has);
  EXPECT_FALSE(queueExists(q));
}

// A share host's name and a printer's name reach CUPS's configuration as the
// queue's location and description; a line feed in them must not start a
// line of their own there.
TEST_F(CupsLive, NamesWithLineFeedsStayOnOneLine) {
  std::string q = queue("Names");
  const std::string ppd = BuildPPD("Office Laser", nullptr);
  auto added = AddQueue(q, "Laser\x7f\nDeviceURI file:///tmp/desc", QueueLocation("PC\r\nDeviceURI file:///tmp/loc"),
                        19779, ppd);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(run(10s, kLpstat, {"-v", q}).output, "device for " + q + ": socket://127.0.0.1:19779");
  expectPrinterAttrs(q,
                     " EXPECT printer-info WITH-VALUE \"Laser  DeviceURI file:///tmp/desc\"\n"
                     " EXPECT printer-location WITH-VALUE \"Dazozazu · PC  DeviceURI file:///tmp/loc\"\n");
  // CUPS writes its configuration some time after the change (its
  // DirtyCleanInterval, 30 seconds by default).
  std::string conf;
  for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
    conf = base::ReadFile("/etc/cups/printers.conf").value_or("");
    if (conf.find("<Printer " + q + ">") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_NE(conf.find("<Printer " + q + ">"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\nInfo Laser  DeviceURI file:///tmp/desc\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\nLocation Dazozazu · PC  DeviceURI file:///tmp/loc\n"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("\nDeviceURI file:"), std::string::npos) << conf;
}

TEST_F(CupsLive, RestoreQueues) {
  const std::string fresh = queue("RestoreFresh");
  const std::string kept = queue("RestoreKept");
  const std::string present = queue("RestorePresent");
  const std::string other = queue("RestoreOther");

  // A lost queue whose description file is still there, with its trays.
  rprint::PrinterCaps trays{false, false, std::vector<std::string>{"A4"}, std::vector<std::string>{"A", "B", "C"}};
  const std::string keptPPD = BuildPPD("Kept", &trays);
  ASSERT_TRUE(base::MkdirAll(PPDDir()));
  ASSERT_TRUE(base::WriteFileAtomic(PPDPath(kept), keptPPD, 0644));
  // A queue CUPS still has, whose file has gone.
  ASSERT_TRUE(AddQueue(present, "Present", QueueLocation("H"), 19700, BuildPPD("Present", nullptr)));
  std::filesystem::remove(PPDPath(present));

  auto remote = [](std::string mode, std::string q, std::string printer, int port) {
    rprint::Remote r;
    r.Mode = std::move(mode);
    r.Queue = std::move(q);
    r.Printer = std::move(printer);
    r.LocalName = "Local " + r.Printer;
    r.HostName = "Host-PC";
    r.LocalPort = port;
    return r;
  };
  RestoreQueues({
      remote("pdf", fresh, "Fresh Printer", 19701),
      remote("pdf", kept, "Kept", 19702),
      remote("pdf", present, "Present", 19703),
      remote("", other, "Other", 19704),
      remote("pdf", "", "NoQueue", 19705),
  });

  ASSERT_TRUE(queueExists(fresh));
  auto written = base::ReadFile(PPDPath(fresh));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, BuildPPD("Fresh Printer", nullptr));
  EXPECT_EQ(run(10s, kLpstat, {"-v", fresh}).output, "device for " + fresh + ": socket://127.0.0.1:19701");
  expectPrinterAttrs(fresh,
                     " EXPECT printer-info WITH-VALUE \"Local Fresh Printer\"\n"
                     " EXPECT printer-location WITH-VALUE \"Dazozazu · Host-PC\"\n");

  ASSERT_TRUE(queueExists(kept));
  EXPECT_EQ(*base::ReadFile(PPDPath(kept)), keptPPD);
  auto options = run(10s, "/usr/bin/lpoptions", {"-p", kept, "-l"}).output;
  EXPECT_NE(options.find("InputSlot/Media Source: *Auto Tray1 Tray2 Tray3"), std::string::npos) << options;

  EXPECT_FALSE(std::filesystem::exists(PPDPath(present)));
  EXPECT_EQ(run(10s, kLpstat, {"-v", present}).output, "device for " + present + ": socket://127.0.0.1:19700");

  EXPECT_FALSE(queueExists(other));
  EXPECT_FALSE(std::filesystem::exists(PPDPath(other)));
}

// Prints into a queue whose device is this test, and reads the job back
// over the socket and over TCP while CUPS is sending it.
TEST_F(CupsLive, JobOptionsWhileProcessing) {
  struct Case {
    const char* name;
    std::vector<std::string> lpOptions;
    rprint::PDFOptions want;
  };
  const Case cases[] = {
      {"IPP",
       {"-t", "季度报告 (Q3)", "-n", "3", "-o", "sides=two-sided-long-edge", "-o", "media=A5", "-o",
        "print-color-mode=monochrome", "-o", "media-source=tray-2"},
       {.Copies = 3, .Sides = "two-sided-long-edge", .Media = "A5", .Source = "2", .Color = "monochrome"}},
      {"description file",
       {"-t", "Letter job", "-o", "Duplex=DuplexTumble", "-o", "PageSize=Letter", "-o", "ColorModel=Gray", "-o",
        "InputSlot=Tray2"},
       {.Sides = "two-sided-short-edge", .Media = "Letter", .Source = "2", .Color = "monochrome"}},
  };
  Device device;
  std::string q = queue("Job");
  rprint::PrinterCaps caps{true, true, std::vector<std::string>{"A4", "A5", "Letter"},
                           std::vector<std::string>{"Upper", "Lower", "Bypass"}};
  ASSERT_TRUE(AddQueue(q, "Job", QueueLocation("H"), device.port(), BuildPPD("Job", &caps)));

  auto overSocket = std::make_shared<ippClient>(DefaultIppClient());
  auto overTCP = std::make_shared<ippClient>(DefaultIppClient());
  overTCP->socket.clear();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto printed = lp(q, c.lpOptions);
    ASSERT_TRUE(printed) << printed.error().message();
    base::Fd conn = device.accept(kJobArrival);
    ASSERT_TRUE(conn) << "CUPS did not connect";

    for (const auto& client : {overSocket, overTCP}) {
      SCOPED_TRACE(client->socket.empty() ? "TCP" : "socket");
      Spooler sp(client);
      auto doc = sp.CurrentDoc(q);
      EXPECT_EQ(doc.Doc, c.lpOptions[1]);
      EXPECT_EQ(doc.User, "root");
      auto [opts, ok] = sp.JobOptions(q);
      EXPECT_TRUE(ok);
      EXPECT_EQ(opts, c.want) << "copies " << opts.Copies << " sides " << opts.Sides << " media " << opts.Media
                              << " source " << opts.Source << " color " << opts.Color;
    }
    std::string pdf = Device::readAll(std::move(conn), 60s);
    EXPECT_TRUE(pdf.starts_with("%PDF-")) << pdf.substr(0, 32);
  }
}

TEST_F(CupsLive, PrintTestPageArrivesAsPDF) {
  Device device;
  std::string q = queue("TestPage");
  ASSERT_TRUE(AddQueue(q, "TestPage", QueueLocation("H"), device.port(), BuildPPD("TestPage", nullptr)));

  auto printed = PrintTestPage(q, "Mac (2)");
  ASSERT_TRUE(printed) << printed.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  base::Fd conn = device.accept(kJobArrival);
  ASSERT_TRUE(conn) << "CUPS did not connect";
  Spooler sp(std::make_shared<ippClient>(DefaultIppClient()));
  EXPECT_EQ(sp.CurrentDoc(q).Doc, "Dazozazu 测试页");
  std::string pdf = Device::readAll(std::move(conn), 60s);
  ASSERT_TRUE(pdf.starts_with("%PDF-")) << pdf.substr(0, 32);

  std::string file = tmp.path() + "/arrived.pdf";
  ASSERT_TRUE(base::WriteFileAtomic(file, pdf, 0644));
  auto text = run(30s, "/usr/bin/pdftotext", {file, "-"});
  ASSERT_TRUE(text.ok()) << text.output;
  EXPECT_NE(text.output.find("From: Mac (2)"), std::string::npos) << text.output;
}


// Whether CUPS reports job `id` of queue `q` held, and why.
std::pair<bool, std::vector<std::string>> heldWhy(const std::string& q, int64_t id) {
  auto jobs = DefaultIppClient().jobStates(q);
  if (!jobs) return {false, {}};
  for (const auto& j : *jobs) {
    if (j.Int("job-id") != id) continue;
    auto it = j.attrs.find("job-state-reasons");
    return {j.Int("job-state") == kJobHeld, it == j.attrs.end() ? std::vector<std::string>{} : it->second};
  }
  return {false, {}};
}

int64_t jobNumber(const std::string& lpAnswer) {
  auto dash = lpAnswer.rfind('-', lpAnswer.find(" ("));
  return dash == std::string::npos ? 0 : std::atoll(lpAnswer.c_str() + dash + 1);
}

// A job whose transfer broke (the service went away in the middle of it) is
// held by CUPS for its retry interval; it goes again at once, whole, and
// once, while a job held on purpose stays held.
TEST_F(CupsLive, AJobCutMidTransferIsSentAgainAtOnceAndOnlyThatOne) {
  Device dev;
  dev.smallWindow();
  const std::string q = queue("CutJob");
  ASSERT_TRUE(AddQueue(q, "Cut", QueueLocation("H"), dev.port(), BuildPPD("Cut", nullptr)));
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string file = tmp.path() + "/cut.bin";
  ASSERT_TRUE(base::WriteFileAtomic(file, data, 0644));
  auto cut = run(30s, kLp, {"-d", q, "-o", "raw", "-t", "cut", file});
  ASSERT_TRUE(cut.ok()) << cut.output;
  auto kept = run(30s, kLp, {"-d", q, "-o", "raw", "-t", "kept", "-H", "indefinite", file});
  ASSERT_TRUE(kept.ok()) << kept.output;
  int64_t cutId = jobNumber(cut.output), keptId = jobNumber(kept.output);
  ASSERT_GT(cutId, 0) << cut.output;
  ASSERT_GT(keptId, 0) << kept.output;

  {
    base::Fd conn = dev.accept(kJobArrival);
    ASSERT_TRUE(conn) << "CUPS never sent the job";
    char buf[65536];
    size_t got = 0;
    while (got < 256 * 1024) {
      ssize_t n = ::read(conn.get(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
    linger reset{1, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  auto deadline = std::chrono::steady_clock::now() + 60s;
  std::pair<bool, std::vector<std::string>> why;
  while (std::chrono::steady_clock::now() < deadline) {
    why = heldWhy(q, cutId);
    if (why.first) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(why.first) << "CUPS did not hold the cut job for a retry";

  rprint::Remote r;
  r.Queue = q;
  r.LocalName = "Cut";
  EXPECT_EQ(RetryCutJobs(DefaultIppClient(), {r}, 5s, {}), 1);
  base::Fd again = dev.accept(30s);
  ASSERT_TRUE(again) << "the cut job waited for CUPS's retry interval";
  EXPECT_TRUE(Device::readAll(std::move(again), 60s) == data) << "the job sent again is not the whole job";

  auto kw = heldWhy(q, keptId);
  EXPECT_TRUE(kw.first) << "a job held on purpose was let go";
  EXPECT_EQ(RetryCutJobs(DefaultIppClient(), {r}, 1s, {}), 0) << "a second look sent a job again";
  EXPECT_FALSE(dev.accept(2s)) << "a job went to the device a second time";
}

}  // namespace
}  // namespace macprint
