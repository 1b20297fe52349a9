// Receiving print jobs on the share host, through real HTTP on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <regex>

#include "internal/sharehost/host.h"
#include "internal/sharehost/testing/host_env.h"

namespace sharehost {
namespace {

using namespace sharehost::testing;

// Lowercase filler of `total` bytes with the eight-byte header written over it at `headerAt`. The
// filler never holds "%PDF-" itself, and the length stays `total` as long as headerAt + 8 does not
// pass it.
std::string pdfDoc(size_t headerAt, size_t total = 4000) {
  std::string s(total, ' ');
  for (size_t i = 0; i < total; ++i) s[i] = static_cast<char>('a' + i % 26);
  s.replace(headerAt, 8, "%PDF-1.7");
  return s;
}

// The fixed seed gives the same bytes on every run. They hardly compress, so a gzipped body stays
// about as long as `n`; a repetitive body would shrink to almost nothing on the wire.
std::string noise(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// One HTTP/1.1 chunk: the length in hex, then the data, so 50000 bytes go out behind "c350". No
// closing zero-length chunk is added, which leaves the body open; empty `data` would itself come
// out as that closing chunk.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// A host with a PDF printer and two printers. Only the HP gets trays, and their order matters: a
// `source` number in a request counts from 1, so 2 is "Manual Feed".
struct PrintHost : HostFixture {
  PrintHost() : HostFixture(true) {
    spool->SetPrinters({Printer("HP LaserJet"), Printer("Canon")});
    rprint::PrinterCaps caps;
    caps.Sources = std::vector<std::string>{"Tray 1", "Manual Feed"};
    pdf->SetCaps("HP LaserJet", caps);
  }
};

const std::vector<std::pair<std::string, std::string>> kKey = {{"X-VeziZadud-Key", "k"}};

// Every refusal and failure in the order the host checks, with whether it
// leaves a failed record in the job history.
TEST(HostPrint, RefusalsAndFailures) {
  const std::string gz = Gzip(pdfDoc(0));
  // A gzip member ends in an eight-byte checksum and length. Cutting six bytes leaves the
  // compressed data whole and breaks only this trailer, so the host must read to the very end to
  // notice.
  std::string cutGz = gz.substr(0, gz.size() - 6);
  static const std::string kNotShared = "共享端没有共享打印机「Brother」";
  struct Case {
    const char* name;
    http::verb method;
    std::string target;
    bool withKey;
    std::string body;
    int status;
    std::string error;  // "" for an empty reply body
    bool recorded;
  };
  // The rows pin the order of the checks: a GET without the key gets 405 rather than 401, and a
  // missing key is reported before the body is looked at. In "trailing garbage" the ten extra
  // bytes are as long as a gzip header, so they are read as a second member and fail as an invalid
  // header, not as a short read.
  const std::vector<Case> cases = {
      {"get", http::verb::get, "/v1/print?printer=HP+LaserJet", false, "", 405, "", false},
      {"get pdf", http::verb::get, "/v1/print-pdf?printer=HP+LaserJet", true, "", 405, "", false},
      {"no key", http::verb::post, "/v1/print-pdf?printer=HP+LaserJet", false, gz, 401, "访问口令不对", false},
      {"not shared", http::verb::post, "/v1/print?printer=Brother", true, gz, 404, kNotShared, false},
      {"gone", http::verb::post, "/v1/print?printer=gone", true, gz, 404,
       "共享端找不到打印机「gone」，可能已被删除", false},
      {"plain pdf", http::verb::post, "/v1/print-pdf?printer=HP+LaserJet", true, pdfDoc(0), 400,
       "打印数据不完整: gzip: invalid header", true},
      {"empty", http::verb::post, "/v1/print?printer=HP+LaserJet", true, "", 400, "打印数据不完整: EOF", true},
      {"cut gzip", http::verb::post, "/v1/print?printer=HP+LaserJet", true, cutGz, 400,
       "打印数据传输中断: unexpected EOF", true},
      {"trailing garbage", http::verb::post, "/v1/print?printer=HP+LaserJet", true, gz + "junk!junk!", 400,
       "打印数据传输中断: gzip: invalid header", true},
      {"not pdf", http::verb::post, "/v1/print-pdf?printer=HP+LaserJet", true, Gzip("hello"), 415,
       "收到的不是 PDF", true},
  };
  PrintHost f;
  // "Gone" is shared but is not among the spooler's printers, which sets its 404 apart from the
  // one for "Brother", a printer that isn't shared at all.
  f.Start(Share("k", {"HP LaserJet", "Canon", "Gone"}));
  // One host serves all the cases, so its history keeps growing and is compared with a running
  // count.
  size_t records = 0;
  for (const auto& c : cases) {
    Client cl(f.port());
    auto r = cl.Do(c.method, c.target, c.withKey ? kKey : decltype(kKey){},
                   c.method == http::verb::post ? std::optional<std::string>(c.body) : std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.name;
    std::string want = c.error.empty() ? "" : "{\"ok\":false,\"job\":0,\"error\":\"" + c.error + "\"}\n";
    EXPECT_EQ(r.body, want) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.headers[http::field::content_type], "application/json; charset=utf-8");
    }
    if (c.recorded) ++records;
    // The client can have its reply before the handler has ended. Waiting for the host to go idle
    // keeps one case's leftovers out of the next one's checks.
    ASSERT_TRUE(WaitFor([&] { return f.host->Busy() == 0; })) << c.name;
    auto jobs = f.Jobs();
    ASSERT_EQ(jobs.size(), records) << c.name;
    if (c.recorded) {
      const auto& j = jobs.back();
      EXPECT_EQ(j.Dir, "in") << c.name;
      EXPECT_EQ(j.Printer, "HP LaserJet") << c.name;
      EXPECT_FALSE(j.OK) << c.name;
      EXPECT_EQ(j.Error, c.error) << c.name;
      // A job that failed while being received is recorded with zero sizes, even the cut one that
      // had delivered nearly all its data. The 415 job was received whole, so it is left out here.
      if (c.status == 400) {
        EXPECT_EQ(j.Bytes, 0) << c.name;
        EXPECT_EQ(j.Wire, 0) << c.name;
      }
    }
    EXPECT_TRUE(f.SpoolFiles().empty()) << c.name;
  }
  EXPECT_TRUE(f.spool->Jobs().empty());
  EXPECT_TRUE(f.pdf->Jobs().empty());
}

// The handler looks for a PDF printer before it receives anything. That is why a GET for an
// unknown printer without a key gets 501 instead of 405, 401 or 404, and why no history record is
// made.
TEST(HostPrint, NoPDFPrinterRefusesBeforeAnythingElse) {
  HostFixture f(/*withPDF=*/false);
  f.spool->SetPrinters({Printer("HP")});
  f.Start(Share("k", {"HP"}));
  const std::string want =
      "{\"ok\":false,\"job\":0,\"error\":\"共享端不支持 PDF 打印，请把接打印机的电脑上的 Dazozazu "
      "换成安装版并升级到最新版\"}\n";
  auto get = Get(f.port(), "/v1/print-pdf?printer=nothing");
  EXPECT_EQ(get.status, 501);
  EXPECT_EQ(get.body, want);
  auto post = Post(f.port(), "/v1/print-pdf?printer=HP", Gzip(pdfDoc(0)), kKey);
  EXPECT_EQ(post.status, 501);
  EXPECT_EQ(post.body, want);
  EXPECT_TRUE(f.Jobs().empty());
}

// When the printers can't be listed, the spooler's own error text is passed on unchanged, and the
// request ends before there is a job to record.
TEST(HostPrint, PrinterListFailureIs500AndUnrecorded) {
  PrintHost f;
  f.spool->FailPrinters("lpstat: 打印系统没有运行");
  f.Start(Share("", {"HP LaserJet"}));
  auto r = Post(f.port(), "/v1/print?printer=HP+LaserJet", Gzip("x"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"ok\":false,\"job\":0,\"error\":\"lpstat: 打印系统没有运行\"}\n");
  EXPECT_TRUE(f.Jobs().empty());
}

// These jobs carry no delivery token, so the print system isn't asked whether it has them after
// all; the failure goes straight into the record and the reply.
TEST(HostPrint, PrintSystemRefusalIs502) {
  PrintHost f;
  f.spool->FailPrint("printer jammed");
  f.pdf->FailPrint("no toner");
  f.Start(Share("", {"HP LaserJet"}));
  auto raw = Post(f.port(), "/v1/print?printer=HP+LaserJet&doc=a", Gzip("raw data"));
  EXPECT_EQ(raw.status, 502);
  EXPECT_EQ(raw.body, "{\"ok\":false,\"job\":0,\"error\":\"交给打印机失败: printer jammed\"}\n");
  auto pdf = Post(f.port(), "/v1/print-pdf?printer=HP+LaserJet&doc=b", Gzip(pdfDoc(0)));
  EXPECT_EQ(pdf.status, 502);
  EXPECT_EQ(pdf.body, "{\"ok\":false,\"job\":0,\"error\":\"交给打印机失败: no toner\"}\n");
  ASSERT_TRUE(WaitFor([&] { return f.Jobs().size() == 2; }));
  auto jobs = f.Jobs();
  EXPECT_EQ(jobs[0].Error, "交给打印机失败: printer jammed");
  // Sizes count unpacked bytes, and a job refused by the print system keeps them: "raw data" is 8
  // bytes, the PDF 4000.
  EXPECT_EQ(jobs[0].Bytes, 8);
  EXPECT_EQ(jobs[1].Error, "交给打印机失败: no toner");
  EXPECT_EQ(jobs[1].Bytes, 4000);
  // No waiting needed: after a failed handover the spool file is deleted before the reply goes
  // out.
  EXPECT_TRUE(f.SpoolFiles().empty());
}

// Share list, request and spooler each spell the printer differently; the match ignores case and
// the spooler's spelling is used from then on. The `doc` value decodes to blanks only, so the
// default name takes its place, and without `from` the sender is its address.
TEST(HostPrint, RawJobIsPrintedAndRecorded) {
  PrintHost f;
  f.Start(Share("k", {"hp laserjet"}));
  const std::string data = noise(300000) + "\x1b%-12345X@PJL";
  // Two gzip members in a row read as one stream.
  const std::string body = Gzip(data.substr(0, 1000)) + Gzip(data.substr(1000));
  auto r = Post(f.port(), "/v1/print?printer=HP+LASERJET&doc=+%09+&copies=3", body, kKey);
  EXPECT_EQ(r.status, 200);
  // A raw job's reply carries the number the spooler gave it.
  EXPECT_EQ(r.body, "{\"ok\":true,\"job\":41}\n");
  auto printed = f.spool->Jobs();
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].printer, "HP LaserJet");
  // The sender is added only to the name the print system sees; the history keeps document and
  // sender apart.
  EXPECT_EQ(printed[0].doc, "远程打印（来自 127.0.0.1）");
  // Compared inside EXPECT_TRUE so that a mismatch doesn't dump 300 KB of binary data into the
  // test output.
  EXPECT_TRUE(printed[0].data == data) << "printed data differs";

  auto jobs = f.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const auto& j = jobs[0];
  EXPECT_FALSE(j.Time.empty());
  EXPECT_EQ(j.Dir, "in");
  EXPECT_EQ(j.Printer, "HP LaserJet");
  EXPECT_EQ(j.Doc, "远程打印");
  EXPECT_EQ(j.Peer, "127.0.0.1");
  EXPECT_EQ(j.Bytes, static_cast<int64_t>(data.size()));
  EXPECT_EQ(j.Wire, static_cast<int64_t>(body.size()));
  EXPECT_TRUE(j.OK);
  EXPECT_EQ(j.Error, "");
  EXPECT_TRUE(WaitFor([&] { return f.SpoolFiles().empty(); }));
}

TEST(HostPrint, PDFJobWithNamesOptionsAndSpoolFile) {
  PrintHost f;
  f.Start(Share("", {"HP LaserJet"}));
  struct stat dirSt {}, fileSt {};
  std::string spoolName;
  // Runs while the job is being printed, the time when the spool file is sure to exist. If there
  // isn't exactly one file, `spoolName` stays empty and the pattern check below fails.
  f.pdf->OnPrint([&] {
    auto names = f.SpoolFiles();
    if (names.size() == 1) spoolName = names[0];
    ::stat(f.spoolDir().c_str(), &dirSt);
    ::stat((f.spoolDir() + "/" + spoolName).c_str(), &fileSt);
  });
  const std::string doc = pdfDoc(10);
  auto r = Post(f.port(),
                "/v1/print-pdf?copies=2&doc=+%E6%8A%A5%E5%91%8A.pdf+&from=+Mac-mini+&printer=hp+laserjet&source=2",
                Gzip(doc));
  EXPECT_EQ(r.status, 200);
  // A PDF job's reply always has job number 0, whatever the printer returned.
  EXPECT_EQ(r.body, "{\"ok\":true,\"job\":0}\n");
  auto printed = f.pdf->Jobs();
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].printer, "HP LaserJet");
  EXPECT_EQ(printed[0].doc, "报告.pdf（来自 Mac-mini）");
  EXPECT_EQ(printed[0].data, doc);
  EXPECT_EQ(printed[0].options.Copies, 2);
  EXPECT_EQ(printed[0].options.Source, "Manual Feed");
  EXPECT_TRUE(std::regex_match(spoolName, std::regex("job-[0-9]+\\.pdf"))) << spoolName;
  // Received documents are private to the account the host runs under: nobody else may list the
  // directory or read the file.
  EXPECT_EQ(dirSt.st_mode & 0777, 0700u);
  EXPECT_EQ(fileSt.st_mode & 0777, 0600u);
  auto jobs = f.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Doc, "报告.pdf");
  EXPECT_EQ(jobs[0].Peer, "Mac-mini");
  // The reply goes out first; the spool file is deleted right after.
  EXPECT_TRUE(WaitFor([&] { return f.SpoolFiles().empty(); }));

  // A tray number the printer doesn't have means automatic selection.
  r = Post(f.port(), "/v1/print-pdf?printer=HP+LaserJet&source=5", Gzip(doc));
  EXPECT_EQ(r.status, 200);
  printed = f.pdf->Jobs();
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[1].options.Source, "");
}

TEST(HostPrint, PDFHeaderMustBeInTheFirst1024Bytes) {
  // The five bytes of "%PDF-" must lie wholly inside the first 1024: at 1019 they end exactly at
  // 1024 and pass, at 1020 the last one falls outside.
  static constexpr struct {
    size_t at;
    int status;
  } cases[] = {{0, 200}, {500, 200}, {1019, 200}, {1020, 415}, {1030, 415}};
  PrintHost f;
  f.Start(Share("", {"HP LaserJet"}));
  for (const auto& c : cases) {
    auto r = Post(f.port(), "/v1/print-pdf?printer=HP+LaserJet", Gzip(pdfDoc(c.at)));
    EXPECT_EQ(r.status, c.status) << "header at " << c.at;
  }
  EXPECT_EQ(f.pdf->Jobs().size(), 3u);
  EXPECT_TRUE(WaitFor([&] { return f.SpoolFiles().empty(); }));
}

// The limit applies to unpacked data: 1001 equal letters gzip to a few dozen bytes and are still
// refused, while exactly 1000 pass. The message names 4 GB even with the limit lowered, as its
// text is fixed.
TEST(HostPrint, SizeLimit) {
  PrintHost f;
  f.host->Limits.MaxJobBytes = 1000;
  f.Start(Share("", {"HP LaserJet"}));
  auto at = Post(f.port(), "/v1/print?printer=HP+LaserJet", Gzip(std::string(1000, 'a')));
  EXPECT_EQ(at.status, 200);
  auto over = Post(f.port(), "/v1/print?printer=HP+LaserJet", Gzip(std::string(1001, 'a')));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "{\"ok\":false,\"job\":0,\"error\":\"打印数据超过 4 GB\"}\n");
  // Far beyond the limit: refused without reading the rest, and the sender
  // still gets the reply.
  auto huge = Post(f.port(), "/v1/print?printer=HP+LaserJet", Gzip(noise(8 << 20)));
  EXPECT_EQ(huge.status, 413);
  EXPECT_TRUE(huge.complete) << huge.error;
  auto printed = f.spool->Jobs();
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].data.size(), 1000u);
  auto jobs = f.Jobs();
  ASSERT_EQ(jobs.size(), 3u);
  // Index 0 is the job that was printed; 1 and 2 are the two refused ones, which are recorded as
  // well.
  EXPECT_EQ(jobs[1].Error, "打印数据超过 4 GB");
  EXPECT_EQ(jobs[1].Bytes, 0);
  EXPECT_TRUE(WaitFor([&] { return f.SpoolFiles().empty(); }));
}

TEST(HostPrint, RefusalWhileTheSenderIsStillUploading) {
  PrintHost f;
  f.Start(Share("k", {"HP LaserJet"}));
  // Several megabytes the host never reads: the 401 must still arrive
  // whole instead of a reset.
  auto r = Post(f.port(), "/v1/print?printer=HP+LaserJet", Gzip(noise(6 << 20)),
                {{"X-VeziZadud-Key", "wrong"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(r.complete) << r.error;
  EXPECT_EQ(r.body, "{\"ok\":false,\"job\":0,\"error\":\"访问口令不对\"}\n");
}

TEST(HostPrint, BodyCutOffInTheMiddle) {
  PrintHost f;
  f.Start(Share("", {"HP LaserJet"}));
  const std::string gz = Gzip(noise(100000));
  Client c(f.port());
  c.SendRaw("POST /v1/print?printer=HP+LaserJet HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  c.SendRaw(chunk(gz.substr(0, 50000)));
  // Closes only the sending side, so the host sees the body end without its closing chunk while
  // the client can still read the reply.
  c.HalfClose();
  auto r = c.Read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"ok\":false,\"job\":0,\"error\":\"打印数据传输中断: unexpected EOF\"}\n");
  ASSERT_TRUE(WaitFor([&] { return f.Jobs().size() == 1; }));
  EXPECT_EQ(f.Jobs()[0].Error, "打印数据传输中断: unexpected EOF");
  EXPECT_TRUE(f.SpoolFiles().empty());
}

TEST(HostPrint, StalledBodyIsGivenUp) {
  PrintHost f;
  // Shortened before the host starts, so the test doesn't have to sit out the normal timeout.
  f.host->Limits.StallTimeout = std::chrono::milliseconds(300);
  f.Start(Share("", {"HP LaserJet"}));
  const std::string gz = Gzip(noise(100000));
  Client c(f.port());
  c.SendRaw("POST /v1/print?printer=HP+LaserJet HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  c.SendRaw(chunk(gz.substr(0, 50000)));
  // Nothing more is sent: the host gives up the connection and records why.
  auto r = c.Read();
  // Unlike a body cut off by its sender, a stalled one gets no complete reply; the reason is found
  // only in the history.
  EXPECT_FALSE(r.complete);
  ASSERT_TRUE(WaitFor([&] { return f.Jobs().size() == 1; }));
  EXPECT_EQ(f.Jobs()[0].Error, "打印数据传输中断: i/o timeout");
  EXPECT_TRUE(WaitFor([&] { return f.SpoolFiles().empty(); }));
}

TEST(HostPrint, SpoolDirectoryThatCantBeMade) {
  PrintHost f;
  // A plain file stands where a parent directory is needed, so creating the spool directory below
  // it fails whatever rights the test runs with.
  std::ofstream(f.dir.path() + "/file") << "x";
  f.host->TempDir = f.dir.path() + "/file/spool";
  f.Start(Share("", {"HP LaserJet"}));
  auto r = Post(f.port(), "/v1/print?printer=HP+LaserJet&doc=d", Gzip("data"));
  EXPECT_EQ(r.status, 500);
  auto jobs = f.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(jobs[0].OK);
  EXPECT_NE(jobs[0].Error.find("Not a directory"), std::string::npos) << jobs[0].Error;
  // The reply must repeat the recorded error word for word, so it is built from the record instead
  // of a fixed text.
  EXPECT_EQ(r.body, "{\"ok\":false,\"job\":0,\"error\":\"" + jobs[0].Error + "\"}\n");
}

}  // namespace
}  // namespace sharehost
