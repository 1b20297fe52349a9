// The share host's server: peer guard, access key, routing, information,
// capabilities, driver archives, slow-request log, start and stop.
#include "internal/sharehost/host.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/base/log.h"
#include "internal/sharehost/testing/host_env.h"

namespace sharehost {
namespace {

using namespace sharehost::testing;

TEST(AllowedPeer, Ranges) {
  static constexpr struct {
    const char* ip;
    bool allowed;
  } cases[] = {
      {"192.168.1.5", true},      {"10.1.2.3", true},         {"172.31.0.1", true},
      {"172.16.0.1", true},       {"169.254.10.10", true},    {"127.0.0.1", true},
      {"127.200.1.1", true},      {"::1", true},              {"fd00::5", true},
      {"fc00::1", true},          {"fe80::1", true},          {"febf::1", true},
      {"100.64.0.1", true},       {"100.127.255.254", true},  {"::ffff:192.168.1.5", true},
      {"::ffff:100.64.0.1", true}, {"::ffff:127.0.0.1", true}, {"8.8.8.8", false},
      {"172.32.0.1", false},      {"172.15.255.255", false},  {"100.63.255.255", false},
      {"100.128.0.1", false},     {"169.253.1.1", false},     {"::ffff:8.8.8.8", false},
      {"fec0::1", false},         {"2001:db8::1", false},     {"0.0.0.0", false},
      {"::", false},              {"", false},                {"fe80::1%1", false},
      {"fe80::1%eth0", false},    {"192.168.1.5:80", false},  {"localhost", false},
      {"192.168.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AllowedPeer(std::string_view(c.ip)), c.allowed) << c.ip;
  // The address parser stops at a NUL byte; text holding one is no address.
  EXPECT_FALSE(AllowedPeer(std::string_view("10.0.0.1\0junk", 13)));
  // The explicit length 4 keeps the NUL in the view. Without it the view would end before the NUL
  // and hold plain "::1", which is allowed.
  EXPECT_FALSE(AllowedPeer(std::string_view("::1\0", 4)));
}

// An allowed peer comes back as the text of its address without the port, a refused one as
// nullopt. The name has one form for IPv4, so a peer reads the same whether it came in over an
// IPv4 or a dual-stack socket.
TEST(GuardPeer, MappedAddressesAreNamedAsIPv4AndZonesAreRefused) {
  auto ep = [](const char* ip) { return tcp::endpoint(asio::ip::make_address(ip), 4000); };
  EXPECT_EQ(guardPeer(ep("::ffff:192.168.1.5")), "192.168.1.5");
  EXPECT_EQ(guardPeer(ep("127.0.0.1")), "127.0.0.1");
  EXPECT_EQ(guardPeer(ep("::1")), "::1");
  EXPECT_EQ(guardPeer(ep("::ffff:8.8.8.8")), std::nullopt);
  auto zoned = asio::ip::make_address_v6("fe80::1");
  // The zone is the sole difference from the fe80::1 that passes two lines down, so the refusal
  // can come from nothing else.
  zoned.scope_id(2);
  EXPECT_EQ(guardPeer(tcp::endpoint(zoned, 4000)), std::nullopt);
  EXPECT_EQ(guardPeer(ep("fe80::1")), "fe80::1");
}

// Paths match exactly: a trailing slash, another letter case or a missing last letter is enough
// for 404. The body is plain text here, unlike the JSON that known paths answer with.
TEST(Host, UnknownPathsGetThePlainNotFound) {
  HostFixture f;
  f.Start(Share("", {}));
  for (const char* target : {"/", "/v1/info/", "/v1/Info", "/v1/printer", "/v2/info?x=1"}) {
    auto r = Get(f.port(), target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
    EXPECT_EQ(r.headers[http::field::content_type], "text/plain; charset=utf-8");
  }
}

// The printers shown are those both shared and present: "Brother" is not shared and "Gone" does
// not exist, so neither appears. Names are matched without regard to case, but the reply uses the
// print system's spelling and order, not the configuration's.
TEST(Host, InfoShowsPrintersOnlyWithTheRightKey) {
  HostFixture f;
  f.host->Addrs = [] { return std::vector<std::string>{"10.147.17.5", "192.168.1.20"}; };
  f.spool->SetPrinters({Printer("Canon <Office>"), Printer("HP LaserJet"), Printer("Brother")});
  f.Start(Share("s3cret", {"hp laserjet", "canon <office>", "Gone"}));

  const std::string head =
      R"({"name":"OFFICE-PC","version":"1.0.0","needKey":true,)";
  const std::string addrs = R"("addrs":["10.147.17.5","192.168.1.20"],)";
  static const struct {
    const char* key;  // nullptr: no header
    // ADDRS stands for the address list, which is put in below; each body must contain it, since
    // the replace would throw on a position of npos.
    const char* body;
  } cases[] = {
      {nullptr, R"("authorized":false,ADDRS"printers":null,"pdf":true})"},
      {"S3CRET", R"("authorized":false,ADDRS"printers":null,"pdf":true})"},
      {"s3cret!", R"("authorized":false,ADDRS"printers":null,"pdf":true})"},
      {"s3cret",
       R"("authorized":true,ADDRS"printers":[)"
       R"({"name":"Canon \u003cOffice\u003e","driver":"Generic Driver","port":"USB001","status":"就绪","online":true,"jobs":0,"default":false},)"
       R"({"name":"HP LaserJet","driver":"Generic Driver","port":"USB001","status":"就绪","online":true,"jobs":0,"default":false}],"pdf":true})"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    // The header name is in lower case here and in mixed case in the other tests; HTTP header
    // names are matched without regard to case, while the key itself is not, as "S3CRET" shows.
    if (c.key) h.emplace_back("x-vezizadud-key", c.key);
    auto r = Get(f.port(), "/v1/info", h);
    std::string want = head + c.body + "\n";
    want.replace(want.find("ADDRS"), 5, addrs);
    EXPECT_EQ(r.status, 200) << (c.key ? c.key : "(none)");
    EXPECT_EQ(r.body, want) << (c.key ? c.key : "(none)");
    EXPECT_EQ(r.headers[http::field::content_type], "application/json; charset=utf-8");
  }
}

// Empty lists differ in form: no addresses give null, no shared printers give []. Without a PDF
// printer the "pdf" member is left out rather than sent as false.
TEST(Host, InfoWithoutKeyPDFOrAddresses) {
  HostFixture f(/*withPDF=*/false);
  f.host->Addrs = [] { return std::vector<std::string>{}; };
  f.spool->SetPrinters({Printer("HP LaserJet")});
  f.Start(Share("", {}));
  // Any key, or none, is fine while none is set; nothing shared gives [].
  for (const char* key : {"", "whatever"}) {
    std::vector<std::pair<std::string, std::string>> h;
    // An empty key sends no header at all, so the two rounds cover a missing key and an unexpected
    // one.
    if (*key) h.emplace_back("X-VeziZadud-Key", key);
    auto r = Get(f.port(), "/v1/info", h);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              R"({"name":"OFFICE-PC","version":"1.0.0","needKey":false,"authorized":true,"addrs":null,"printers":[]})"
              "\n");
  }
}

// With the wrong key the request still succeeds, so the print system's error text reaches the
// holder of the key and nobody else. The 500 reply carries just "error", without the "ok" and
// "job" members that a refused printer request has.
TEST(Host, InfoReportsAPrinterListFailureToTheRightKeyOnly) {
  HostFixture f;
  f.spool->FailPrinters("lpstat 超时");
  f.Start(Share("k", {"HP"}));
  auto ok = Get(f.port(), "/v1/info", {{"X-VeziZadud-Key", "k"}});
  EXPECT_EQ(ok.status, 500);
  EXPECT_EQ(ok.body, "{\"error\":\"lpstat 超时\"}\n");
  auto wrong = Get(f.port(), "/v1/info", {{"X-VeziZadud-Key", "x"}});
  EXPECT_EQ(wrong.status, 200);
}

// The refusals are those of findShared, in its order: key (401), sharing (404), then the print
// system's list (404 with another text). "gone" passes the sharing check through "Gone" in the
// configuration and fails at the list. "+Canon" decodes to " Canon", and the space is not trimmed,
// so it is not shared.
TEST(Host, CapsChecksKeyAndPrinter) {
  HostFixture f;
  f.spool->SetPrinters({Printer("HP LaserJet"), Printer("Canon")});
  rprint::PrinterCaps caps;
  caps.Duplex = true;
  caps.Color = true;
  caps.Media = std::vector<std::string>{"A4", "Letter"};
  // Set under the list's spelling, yet asked for as "hp laserjet" below: capabilities are found by
  // the name from the print system's list, not by the one in the request. Canon has none set and
  // answers with false and empty lists.
  f.pdf->SetCaps("HP LaserJet", caps);
  f.Start(Share("k", {"HP LaserJet", "Canon", "Gone"}));
  static const struct {
    const char* target;
    const char* key;
    int status;
    const char* body;
  } cases[] = {
      {"/v1/caps?printer=hp+laserjet", "k", 200,
       R"({"duplex":true,"color":true,"media":["A4","Letter"],"sources":[]})"},
      {"/v1/caps?printer=Canon", "k", 200, R"({"duplex":false,"color":false,"media":[],"sources":[]})"},
      {"/v1/caps?printer=Canon", "K", 401, R"({"ok":false,"job":0,"error":"访问口令不对"})"},
      {"/v1/caps?printer=Canon", "", 401, R"({"ok":false,"job":0,"error":"访问口令不对"})"},
      {"/v1/caps?printer=Brother", "k", 404,
       R"({"ok":false,"job":0,"error":"共享端没有共享打印机「Brother」"})"},
      {"/v1/caps?printer=+Canon", "k", 404, R"({"ok":false,"job":0,"error":"共享端没有共享打印机「 Canon」"})"},
      {"/v1/caps?printer=gone", "k", 404,
       R"({"ok":false,"job":0,"error":"共享端找不到打印机「gone」，可能已被删除"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (*c.key) h.emplace_back("X-VeziZadud-Key", c.key);
    auto r = Get(f.port(), c.target, h);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.key;
    EXPECT_EQ(r.body, std::string(c.body) + "\n") << c.target << " " << c.key;
  }
}

TEST(Host, CapsWithoutPDFPrinterAndWithAFailingList) {
  HostFixture f(/*withPDF=*/false);
  f.spool->SetPrinters({Printer("HP LaserJet")});
  f.Start(Share("", {"HP LaserJet"}));
  auto r = Get(f.port(), "/v1/caps?printer=HP%20LaserJet");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"duplex\":false,\"color\":false,\"media\":[],\"sources\":[]}\n");

  // The failure is set after a request that succeeded, and it must show in the next one:
  // findShared asks for the list anew each time and keeps no copy.
  f.spool->FailPrinters("打印系统没有响应");
  r = Get(f.port(), "/v1/caps?printer=HP%20LaserJet");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"ok\":false,\"job\":0,\"error\":\"打印系统没有响应\"}\n");
}

TEST(Host, OneConnectionCarriesSeveralRequests) {
  HostFixture f;
  f.Start(Share("", {}));
  Client c(f.port());
  // A reply whose end the client could not tell would upset the round after it, so completeness is
  // checked each time as well as the status.
  for (int i = 0; i < 3; ++i) {
    auto r = c.Do(http::verb::get, "/v1/info");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete) << r.error;
  }
}

// Everything the host sends on one connection until it closes it.
std::string readToEnd(Client& c) {
  // The client's buffer may already hold bytes read beyond an earlier reply; they come first in
  // the stream.
  std::string out = beast::buffers_to_string(c.buf.data());
  char chunk[4096];
  beast::error_code ec;
  for (;;) {
    size_t n = c.stream.socket().read_some(asio::buffer(chunk), ec);
    // The end of the stream arrives as an error too. The loop therefore needs a host that closes
    // the connection, and would wait on one that is kept alive.
    if (ec) break;
    out.append(chunk, n);
  }
  return out;
}

TEST(Host, HeadGetsTheHeaderAlone) {
  HostFixture f;
  f.Start(Share("", {}));
  Client c(f.port());
  // The reply to HEAD must end at its header, or the bytes of its body
  // would be read as the start of the next reply.
  c.SendRaw("HEAD /v1/info HTTP/1.1\r\nHost: x\r\n\r\nGET /v1/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The second request asks for "Connection: close", which is what lets readToEnd return.
  std::string all = readToEnd(c);
  auto end = all.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << all;
  std::string head = all.substr(0, end + 4);
  std::string rest = all.substr(end + 4);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  // A separate GET gives the length to expect: HEAD must announce the size its body would have
  // had, though none is sent.
  auto get = Get(f.port(), "/v1/info");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(get.body.size()) + "\r\n"), std::string::npos) << head;
  // Had the HEAD reply carried its body, the JSON would stand here in place of a status line.
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest;
  EXPECT_TRUE(rest.ends_with("\r\n\r\n" + get.body)) << rest;
}

TEST(Host, AbsoluteFormTargetsEndTheirAuthorityAtSlashQueryOrHash) {
  HostFixture f;
  f.spool->SetPrinters({Printer("HP")});
  f.Start(Share("", {"HP"}));
  static const struct {
    const char* target;
    int status;
  } cases[] = {
      {"http://127.0.0.1:9640/v1/info", 200},
      {"http://127.0.0.1:9640/v1/caps?printer=HP", 200},
      {"http://127.0.0.1:9640/v1/caps?printer=Nope", 404},
      // Nothing after the authority but a query: the path is "/".
      {"http://127.0.0.1:9640?printer=HP", 404},
      // A slash inside the query or the fragment is no path.
      {"http://127.0.0.1:9640?a=/v1/info", 404},
      {"http://127.0.0.1:9640#/v1/info", 404},
  };
  // The two caps targets differ in the printer alone, so 200 for one and 404 for the other shows
  // that the query survives when the authority is split off.
  for (const auto& c : cases) {
    auto r = Get(f.port(), c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
  }
}

// The entries of a zip archive, in archive order, with their contents.
std::vector<std::pair<std::string, std::string>> unzip(const std::string& data) {
  std::vector<std::pair<std::string, std::string>> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_memory(a, data.data(), data.size()), ARCHIVE_OK) << archive_error_string(a);
  struct archive_entry* e;
  // Any result but ARCHIVE_OK ends the loop, the normal end as well as a damaged header, so the
  // caller has to check the number of entries.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string content;
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
    // The read loop leaves 0 at the end of an entry and a negative number on failure.
    EXPECT_GE(n, 0) << archive_error_string(a);
    out.emplace_back(archive_entry_pathname(e), content);
  }
  archive_read_free(a);
  return out;
}

void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before
  // the host can read it.
  std::ofstream(path, std::ios::binary) << data;
}

TEST(Host, DriverArchiveHoldsTheTreeInOrder) {
  HostFixture f;
  TempDir pkgDir;
  std::string big(300 * 1024, '\0');
  // The pattern repeats every 251 bytes (0, 138, 25, ...), so it compresses well and the size
  // check further down means something. At 300 KiB the file is also far larger than the other
  // entries.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  writeFile(pkgDir.path() + "/sub/b.dll", big);
  writeFile(pkgDir.path() + "/a.inf", "[Version]\r\nSignature=\"$Windows NT$\"\r\n");
  writeFile(pkgDir.path() + "/Z.cat", "catalog");
  writeFile(pkgDir.path() + "/sub/a/c.ini", "c");
  std::filesystem::create_directories(pkgDir.path() + "/empty");
  f.spool->SetPrinters({Printer("HP LaserJet", "HP Universal")});
  // The host gets from the printer to its package by the driver's name, so this name must equal
  // the second argument of Printer above.
  f.spool->SetDriver("HP Universal", rprint::DriverPkg{"HP Universal", pkgDir.path(), "a.inf", false, "Windows x64"});
  f.Start(Share("k", {"HP LaserJet"}));

  auto r = Get(f.port(), "/v1/driver?printer=HP+LaserJet", {{"X-VeziZadud-Key", "k"}});
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.complete) << r.error;
  EXPECT_EQ(r.headers[http::field::content_type], "application/zip");
  EXPECT_EQ(r.headers["X-VeziZadud-Driver"], "HP Universal");
  EXPECT_EQ(r.headers["X-VeziZadud-Env"], "Windows x64");
  EXPECT_EQ(r.headers["X-VeziZadud-Inf"], "a.inf");
  auto entries = unzip(r.body);
  ASSERT_EQ(entries.size(), 4u);
  // Byte order puts "Z.cat" before "a.inf"; directories have no entries.
  EXPECT_EQ(entries[0].first, "Z.cat");
  EXPECT_EQ(entries[1].first, "a.inf");
  EXPECT_EQ(entries[1].second, "[Version]\r\nSignature=\"$Windows NT$\"\r\n");
  EXPECT_EQ(entries[2].first, "sub/a/c.ini");
  EXPECT_EQ(entries[3].first, "sub/b.dll");
  EXPECT_TRUE(entries[3].second == big) << "sub/b.dll differs";
  EXPECT_LT(r.body.size(), big.size()) << "entries are not compressed";

  // The central directory names no system and no file mode: "version made
  // by" 2.0 on MS-DOS (0x0014) and external attributes 0 in every record.
  const std::string& z = r.body;
  // Reads n bytes at `at`, lowest first, for n up to 4: the bytes 14 00 give 0x0014. The cast to
  // unsigned char keeps a byte of 0x80 or more from being sign-extended over the rest.
  auto le = [&z](size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(z[at + i]);
    return v;
  };
  ASSERT_GE(z.size(), 22u);
  // The end record is 22 bytes long when the archive has no comment, so it can be found from the
  // end; the signature check after this fails if a comment is ever added.
  const size_t eocd = z.size() - 22;
  ASSERT_EQ(z.compare(eocd, 4, "PK\x05\x06"), 0);
  // The end record holds the central directory's offset at 16 and its number of records at 10.
  size_t at = le(eocd + 16, 4);
  const size_t records = le(eocd + 10, 2);
  EXPECT_EQ(records, 4u);
  for (size_t i = 0; i < records; ++i) {
    ASSERT_EQ(z.compare(at, 4, "PK\x01\x02"), 0) << "record " << i;
    EXPECT_EQ(le(at + 4, 2), 0x0014u) << "record " << i;
    EXPECT_EQ(le(at + 38, 4), 0u) << "record " << i;
    // A record is 46 fixed bytes plus the name, extra field and comment, whose lengths stand at
    // 28, 30 and 32. "Z.cat" with neither of the latter two takes 46 + 5 = 51 bytes.
    at += 46 + le(at + 28, 2) + le(at + 30, 2) + le(at + 32, 2);
  }
  // The walk must land exactly on the end record: nothing lies between it and the last central
  // record.
  EXPECT_EQ(at, eocd);
}

TEST(Host, DriverInboxMissingAndBroken) {
  HostFixture f;
  TempDir pkgDir;
  writeFile(pkgDir.path() + "/a.inf", std::string(100000, 'a'));
  // A link to a directory is a file entry that can't be read.
  std::filesystem::create_directories(pkgDir.path() + "/d");
  std::filesystem::create_directory_symlink(pkgDir.path() + "/d", pkgDir.path() + "/b.dll");
  // "Lost" has no package at first, so NoPkg meets a missing driver; further down the same name
  // gets a package whose directory does not exist.
  f.spool->SetPrinters({Printer("Inbox", "Microsoft PS"), Printer("NoPkg", "Lost"),
                        Printer("Broken", "Broken")});
  f.spool->SetDriver("Microsoft PS", rprint::DriverPkg{"Microsoft PS", "", "ntprint.inf", true, "Windows x64"});
  f.spool->SetDriver("Broken", rprint::DriverPkg{"Broken", pkgDir.path(), "a.inf", false, "Windows x64"});
  f.Start(Share("", {"Inbox", "NoPkg", "Broken"}));

  auto inbox = Get(f.port(), "/v1/driver?printer=inbox");
  EXPECT_EQ(inbox.status, 204);
  EXPECT_EQ(inbox.body, "");
  EXPECT_EQ(inbox.headers["X-VeziZadud-Driver"], "Microsoft PS");
  EXPECT_EQ(inbox.headers["X-VeziZadud-Env"], "Windows x64");
  // The package does name an inf file, but for an inbox driver there is no archive to find it in,
  // and the header is left out.
  EXPECT_EQ(inbox.headers.count("X-VeziZadud-Inf"), 0u);

  auto missing = Get(f.port(), "/v1/driver?printer=NoPkg");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "{\"ok\":false,\"job\":0,\"error\":\"读取驱动失败: 找不到驱动 Lost\"}\n");

  // Part of the archive has gone out when the second file fails: the reply
  // is cut short.
  auto broken = Get(f.port(), "/v1/driver?printer=Broken");
  // The status line went out before the failure, so it still says 200; a receiver can tell the
  // failure only from the reply being incomplete.
  EXPECT_EQ(broken.status, 200);
  EXPECT_FALSE(broken.complete);

  // An unreadable directory: nothing goes out at all.
  f.spool->SetDriver("Lost", rprint::DriverPkg{"Lost", pkgDir.path() + "/none", "x.inf", false, "Windows x64"});
  auto gone = Get(f.port(), "/v1/driver?printer=NoPkg");
  EXPECT_FALSE(gone.complete);
  EXPECT_EQ(gone.status, 0) << gone.body;
}

using base::testing::LogCapture;

TEST(Host, SlowRequestsAreLoggedButNotPrintsOrDrivers) {
  HostFixture f;
  // Listing the printers takes 150 ms against this limit of 100 ms. A print job lists them too, in
  // findShared before its body is read, so it is slow as well and its absence from the log is due
  // to its path.
  f.host->Limits.SlowRequest = std::chrono::milliseconds(100);
  // The print system takes a while to list its printers.
  f.spool->OnPrinters([] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); });
  f.spool->SetPrinters({Printer("HP")});
  f.spool->SetDriver("Generic Driver", rprint::DriverPkg{"Generic Driver", "", "", true, "x64"});
  f.Start(Share("", {"HP"}));
  // Capturing starts after the host does, so that lines logged on starting don't count towards the
  // single one expected.
  LogCapture logs;
  EXPECT_EQ(Get(f.port(), "/v1/caps?printer=HP").status, 200);
  EXPECT_EQ(Get(f.port(), "/v1/driver?printer=HP").status, 204);
  EXPECT_EQ(Post(f.port(), "/v1/print-pdf?printer=HP", "not gzip").status, 400);
  EXPECT_EQ(Post(f.port(), "/v1/print?printer=HP", "not gzip").status, 400);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The time is expected to begin with "0.", so this holds as long as the request takes less than
  // a second.
  EXPECT_NE(lines[0].find(" 请求 /v1/caps 来自 127.0.0.1 用了 0."), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" 秒\n")) << lines[0];
}

TEST(Host, StartOnATakenPortFails) {
  HostFixture first;
  first.Start(Share("", {}));
  HostFixture second;
  // Start is called on the host itself, because its error is what is looked at here.
  auto st = second.host->Start(first.port());
  ASSERT_FALSE(st.has_value());
  const std::string want = "监听端口 " + std::to_string(first.port()) + " 失败（可能被占用）: ";
  EXPECT_TRUE(st.error().message().starts_with(want)) << st.error().message();
  EXPECT_NE(st.error().message().find("in use"), std::string::npos) << st.error().message();
  // The first host is unharmed.
  EXPECT_EQ(Get(first.port(), "/v1/info").status, 200);
}

// A Stop before Start must return promptly and must not spoil the host for a later Start; a second
// Stop has to be harmless.
TEST(Host, StopBeforeStartAndTwice) {
  HostFixture f;
  auto t0 = std::chrono::steady_clock::now();
  f.host->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  f.Start(Share("", {}));
  int port = f.port();
  f.host->Stop();
  f.host->Stop();
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket s(io);
  // Connecting reports through `ec` instead of throwing, since failure is the expected outcome.
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec) << "still listening after Stop";
}

TEST(Host, StopCutsAnUploadInProgress) {
  HostFixture f;
  f.spool->SetPrinters({Printer("HP")});
  f.Start(Share("", {"HP"}));
  Client c(f.port());
  // So uniform a text shrinks to a small fraction of its size, so half of the compressed bytes
  // still decompresses to plenty of data, but the gzip stream's end is missing.
  std::string gz = Gzip(std::string(200000, 'x') + "%PDF-");
  // Headers and the first part of the body; the rest never comes.
  std::string part = gz.substr(0, gz.size() / 2);
  c.SendRaw("POST /v1/print?printer=HP&doc=big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  char size[32];
  // A chunk is its size in hexadecimal, a line break, the data and another line break: 100 bytes
  // would start with "64". No chunk of size zero follows, so the host goes on waiting for more.
  std::snprintf(size, sizeof size, "%zx\r\n", part.size());
  c.SendRaw(std::string(size) + part + "\r\n");
  // The stop comes once the host has written decompressed data to the spool
  // file: by then the gzip header has been read, and the cut is a broken
  // transfer rather than data that never was gzip.
  ASSERT_TRUE(WaitFor([&] {
    if (f.host->Busy() != 1) return false;
    for (const auto& name : f.SpoolFiles()) {
      std::error_code ec;
      // The whole text is 200005 bytes, less than one spool piece of 262144, so no piece ever
      // fills. The file grows because spoolBody writes what it has before it waits for the sender.
      // The error code covers a file that vanishes between listing and asking its size.
      auto size = std::filesystem::file_size(f.spoolDir() + "/" + name, ec);
      if (!ec && size > 0) return true;
    }
    return false;
  }));

  auto t0 = std::chrono::steady_clock::now();
  f.host->Stop();
  // The sender never finishes, so Stop has to break off the pending read instead of waiting for
  // the body.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  auto r = c.Read();
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.status, 0);
  // The job is recorded as failed and its spool file is gone.
  ASSERT_TRUE(WaitFor([&] { return f.host->Busy() == 0 && f.Jobs().size() == 1; }));
  // A broken transfer is refused with 400, which refuseJob passes on to the history; a busy host's
  // 503 would leave no entry there.
  auto jobs = f.Jobs();
  EXPECT_FALSE(jobs[0].OK);
  // inflater::broken chooses this text once the gzip header is complete; before that it would be
  // the one for incomplete data.
  EXPECT_TRUE(jobs[0].Error.starts_with("打印数据传输中断: ")) << jobs[0].Error;
  EXPECT_TRUE(f.SpoolFiles().empty());
  // The body never arrived whole, so receiveJob returned no job and nothing reached the print
  // system.
  EXPECT_TRUE(f.spool->Jobs().empty());
}

}  // namespace
}  // namespace sharehost
