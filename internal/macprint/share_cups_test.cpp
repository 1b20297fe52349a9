// A share host's spooler and PDF printer against a real CUPS daemon (the
// sandbox's own): the queues' devices are listeners of this test.
// ctest: labels=cups timeout=400 wrap=scripts/sandbox.sh
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/testing/scratch.h"
#include "internal/macprint/pdf_printer.h"
#include "internal/macprint/run.h"
#include "internal/macprint/share_spooler.h"
#include "internal/macprint/testpage.h"

namespace macprint {
namespace {

using namespace std::chrono_literals;

// A socket device: takes every connection CUPS makes and keeps what it sent.
class Sink {
 public:
  Sink() {
    fd_ = base::Fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 8) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("listen failed");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
  }
  std::string uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }

  // Waits until a whole job (one connection to its end) has arrived.
  std::string waitJob(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        if (!jobs_.empty()) return jobs_.front();
      }
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      base::Fd c(::accept(fd_.get(), nullptr, nullptr));
      std::string data;
      char buf[65536];
      for (;;) {
        pollfd q{c.get(), POLLIN, 0};
        if (::poll(&q, 1, 100) != 1) {
          if (stop_) return;
          continue;
        }
        ssize_t n = ::read(c.get(), buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      std::lock_guard lock(mu_);
      if (!data.empty()) jobs_.push_back(std::move(data));
    }
  }

  base::Fd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> jobs_;
};

std::string testdata(const char* name) { return std::string(RVZ_SOURCE_DIR) + "/internal/macprint/testdata/" + name; }

void admin(const std::vector<std::string>& args) {
  auto r = run(30s, kLpadmin, args);
  ASSERT_TRUE(r.ok()) << r.output;
}

// The number of the newest job on a queue, from "lpstat -W all -o" (a name
// that begins with "-" can't be given to it).
int newestJob(const std::string& queue) {
  auto r = run(10s, kLpstat, {"-W", "all", "-o"});
  int newest = 0;
  std::string_view out = r.output;
  // lpstat writes a name beyond ASCII escaped, as in a URL path.
  for (std::string prefix : {queue + "-", printerPath(queue).substr(std::strlen("/printers/")) + "-"}) {
    for (size_t at = out.find(prefix); at != std::string_view::npos; at = out.find(prefix, at + 1)) {
      newest = std::max(newest, std::atoi(std::string(out.substr(at + prefix.size(), 12)).c_str()));
    }
  }
  return newest;
}

class ShareCups : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    client = std::make_shared<ippClient>(DefaultIppClient());
  }
  void TearDown() override {
    for (const auto& q : queues) {
      run(30s, "/usr/bin/cancel", {"-a", "-x", q});
      run(30s, kLpadmin, {"-x", q});
    }
    ::unsetenv("TMPDIR");
  }
  void addQueue(const std::string& name, const std::string& uri, const std::string& ppd) {
    queues.push_back(name);
    std::vector<std::string> args = {"-p", name, "-E", "-v", uri};
    if (ppd.empty()) {
      args.insert(args.end(), {"-m", "raw"});
    } else {
      args.insert(args.end(), {"-P", ppd});
    }
    admin(args);
  }

  base::testing::TempDir tmp;
  std::shared_ptr<ippClient> client;
  std::vector<std::string> queues;
};

// A computer without printers: CUPS answers the list request with "not
// found", which is an empty list to the share host and the sharing card.
TEST_F(ShareCups, NoQueuesAtAllIsAnEmptyList) {
  auto dests = run(10s, kLpstat, {"-e"});
  if (!dests.output.empty()) GTEST_SKIP() << "this CUPS has queues: " << dests.output;
  auto raw = client->Do("/", getPrintersRequest(client->user));
  ASSERT_TRUE(raw) << raw.error().message();
  ASSERT_GE(raw->size(), 4u);
  EXPECT_EQ((static_cast<unsigned char>((*raw)[2]) << 8) | static_cast<unsigned char>((*raw)[3]), kIppNotFound)
      << "CUPS no longer answers an empty list with not-found; this test no longer shows that case";

  auto queues = client->printers();
  ASSERT_TRUE(queues) << queues.error().message();
  EXPECT_TRUE(queues->empty());
  ShareSpooler s(client);
  auto list = s.Printers();
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->empty());
}

TEST_F(ShareCups, PrintersListsLocalQueuesButNotTheServicesOwn) {
  Sink sink;
  addQueue("Office_DC", sink.uri(), testdata("office_duplex_color.ppd"));
  addQueue("Paused-Raw", "ipp://alice:secret@127.0.0.1:1/printers/x", "");
  addQueue("Closed", sink.uri(), "");
  addQueue("Viri_Forwarded", sink.uri(), "");
  admin({"-d", "Office_DC"});
  ASSERT_TRUE(run(10s, "/usr/sbin/cupsdisable", {"Paused-Raw"}).ok());
  ASSERT_TRUE(run(10s, "/usr/sbin/cupsreject", {"Closed"}).ok());

  ShareSpooler s(client);
  auto list = s.Printers();
  ASSERT_TRUE(list) << list.error().message();
  auto find = [&](const std::string& name) -> const rprint::PrinterInfo* {
    for (const auto& p : *list) {
      if (p.Name == name) return &p;
    }
    return nullptr;
  };
  EXPECT_EQ(find("Viri_Forwarded"), nullptr);

  const rprint::PrinterInfo* office = find("Office_DC");
  ASSERT_NE(office, nullptr);
  EXPECT_EQ(office->Driver, "Office Colour Duplex");
  EXPECT_EQ(office->Port, sink.uri());
  EXPECT_EQ(office->Status, kStatusIdle);
  EXPECT_TRUE(office->Online);
  EXPECT_EQ(office->Jobs, 0);
  EXPECT_TRUE(office->Default);

  const rprint::PrinterInfo* paused = find("Paused-Raw");
  ASSERT_NE(paused, nullptr);
  EXPECT_EQ(paused->Port, "ipp://127.0.0.1:1");  // no user, no password
  EXPECT_EQ(paused->Status, kStatusStopped);
  EXPECT_FALSE(paused->Default);

  const rprint::PrinterInfo* closed = find("Closed");
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->Status, kStatusOffline);
  EXPECT_FALSE(closed->Online);
}

TEST_F(ShareCups, CapsFromTheQueuesDescription) {
  addQueue("Office_DC", "socket://127.0.0.1:9", testdata("office_duplex_color.ppd"));
  addQueue("Grey_Trays", "socket://127.0.0.1:9", testdata("grey_trays.ppd"));
  PDFPrinter pdf(client);

  auto caps = pdf.Caps("Office_DC");
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->Duplex);
  EXPECT_TRUE(caps->Color);
  EXPECT_EQ(caps->Media, (std::vector<std::string>{"A4", "A5", "Letter", "Legal"}));
  EXPECT_EQ(caps->Sources, (std::vector<std::string>{"Upper", "Lower", "ManualFeed"}));

  caps = pdf.Caps("Grey_Trays");
  ASSERT_TRUE(caps);
  EXPECT_FALSE(caps->Duplex);
  EXPECT_FALSE(caps->Color);
  EXPECT_EQ(caps->Media, (std::vector<std::string>{"Letter", "Legal"}));
  EXPECT_EQ(caps->Sources, (std::vector<std::string>{"Tray1", "Tray2", "Tray3"}));

  EXPECT_FALSE(pdf.Caps("No_Such_Queue"));
}

TEST_F(ShareCups, PrintPDFLandsWithEveryOption) {
  Sink sink;
  addQueue("Office_DC", sink.uri(), testdata("office_duplex_color.ppd"));
  std::string file = tmp.path() + "/job-1.pdf";
  ASSERT_TRUE(base::WriteFileAtomic(file, TestPagePDF("share test", std::chrono::system_clock::now()), 0600));

  rprint::PDFOptions o;
  o.Copies = 2;
  o.Sides = "two-sided-short-edge";
  o.Media = "A5";
  o.Source = "Lower";
  o.Color = "monochrome";
  o.Pages = "1-2";
  // A name that would be options if it were parsed as such.
  const std::string doc = "-o raw 报告 \"q\"（来自 alice mac）";
  PDFPrinter pdf(client);
  auto st = pdf.PrintPDF("Office_DC", doc, file, o, "");
  ASSERT_TRUE(st) << st.error().message();

  int id = newestJob("Office_DC");
  ASSERT_GT(id, 0);
  auto job = client->jobAttributes(id);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->get("job-name"), doc);
  EXPECT_EQ(job->get("job-originating-user-name"), "alice mac");
  EXPECT_EQ(job->get("copies"), "2");
  EXPECT_EQ(job->get("sides"), "two-sided-short-edge");
  EXPECT_EQ(job->get("media"), "iso_a5_148x210mm");
  EXPECT_EQ(job->get("print-color-mode"), "monochrome");
  EXPECT_EQ(job->get("page-ranges"), "1-2");
  EXPECT_EQ(job->get("InputSlot"), "Lower");
  EXPECT_EQ(job->attrs.count("raw"), 0u);
  EXPECT_FALSE(sink.waitJob(120s).empty());
}

// A queue name with any character CUPS allows comes back as it is and takes
// jobs under that name.
TEST_F(ShareCups, AnyQueueNameRoundTrips) {
  Sink sink;
  const std::string name = "-前台&Laser=1+@x";
  addQueue(name, sink.uri(), testdata("office_duplex_color.ppd"));
  ShareSpooler s(client);
  auto list = s.Printers();
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(std::any_of(list->begin(), list->end(), [&](const rprint::PrinterInfo& p) { return p.Name == name; }));

  PDFPrinter pdf(client);
  auto caps = pdf.Caps(name);
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->Duplex);
  std::string file = tmp.path() + "/job-2.pdf";
  ASSERT_TRUE(base::WriteFileAtomic(file, TestPagePDF("share test", std::chrono::system_clock::now()), 0600));
  rprint::PDFOptions o;
  o.Media = "A4";
  auto st = pdf.PrintPDF(name, "doc", file, o, "");
  ASSERT_TRUE(st) << st.error().message();
  auto job = client->jobAttributes(newestJob(name));
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->get("media"), "iso_a4_210x297mm");
  EXPECT_NE(job->get("job-printer-uri").find("/printers/"), std::string::npos);
}

TEST_F(ShareCups, PrintRawSendsTheBytesUnchanged) {
  Sink sink;
  addQueue("Raw_Sink", sink.uri(), "");
  struct StringReader : base::Reader {
    std::string data;
    size_t at = 0;
    Result<size_t> Read(char* buf, size_t n) override {
      n = std::min(n, data.size() - at);
      std::copy_n(data.data() + at, n, buf);
      at += n;
      return n;
    }
  } in;
  in.data = "\x1b%-12345X@PJL JOB NAME=\"x\"\r\nraw printer data\x0c";
  ShareSpooler s(client);
  auto n = s.PrintRaw("Raw_Sink", "raw（来自 pc）", in, "");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_GT(*n, 0);
  EXPECT_EQ(sink.waitJob(120s), in.data);
}

}  // namespace
}  // namespace macprint
