// The share host's port with TLS beside plain HTTP: the same replies over
// both, its identity in every reply, the identity kept across restarts, and
// the handshake's deadline.
#include <gtest/gtest.h>

#include <random>

#include "internal/sharehost/host.h"
#include "internal/sharehost/testing/host_env.h"

namespace sharehost {
namespace {

using namespace sharehost::testing;

const std::vector<std::pair<std::string, std::string>> kKey = {{"X-VeziZadud-Key", "k"}};

std::string pdfDoc() {
  std::string s = "%PDF-1.7\n";
  std::mt19937 rng(3);
  for (int i = 0; i < 200000; i++) s += static_cast<char>('a' + rng() % 26);
  return s;
}

struct Request {
  const char* name;
  http::verb method;
  std::string target;
  bool withKey;
  std::optional<std::string> body;
};

TEST(HostTLS, SameRepliesOverTLSAndPlainWithTheIdentity) {
  HostFixture f;
  f.spool->SetPrinters({Printer("HP LaserJet"), Printer("Canon")});
  const std::string id = f.UseIdentity();
  ASSERT_TRUE(tlsid::ValidIdentity(id));
  f.Start(Share("k", {"HP LaserJet"}));
  ASSERT_TRUE(f.host->TLS());

  const std::string job = Gzip(pdfDoc());
  const std::vector<Request> requests = {
      {"info", http::verb::get, "/v1/info", true, std::nullopt},
      {"info without key", http::verb::get, "/v1/info", false, std::nullopt},
      {"caps", http::verb::get, "/v1/caps?printer=HP+LaserJet", true, std::nullopt},
      {"not shared", http::verb::get, "/v1/caps?printer=Canon", true, std::nullopt},
      {"wrong key", http::verb::post, "/v1/print-pdf?printer=HP+LaserJet", false, job},
      {"unknown path", http::verb::get, "/v2/info", false, std::nullopt},
      {"pdf job", http::verb::post, "/v1/print-pdf?printer=HP+LaserJet&doc=a", true, job},
      {"raw job", http::verb::post, "/v1/print?printer=HP+LaserJet&doc=b", true, job},
  };
  // Both kinds of connection carry several requests.
  std::optional<Client> plain;
  std::optional<TLSClient> tls;
  plain.emplace(f.port());
  tls.emplace(f.port());
  ASSERT_EQ(tls->handshakeError, "");
  EXPECT_EQ(tls->Peer(), id);
  for (const auto& r : requests) {
    auto p = plain->Do(r.method, r.target, r.withKey ? kKey : decltype(kKey){}, r.body);
    auto t = tls->Do(r.method, r.target, r.withKey ? kKey : decltype(kKey){}, r.body);
    ASSERT_TRUE(p.complete) << r.name << ": " << p.error;
    ASSERT_TRUE(t.complete) << r.name << ": " << t.error;
    EXPECT_EQ(t.status, p.status) << r.name;
    if (r.target.starts_with("/v1/print?")) {
      // The raw job's number is the print system's, one more each time.
      EXPECT_TRUE(p.body.starts_with("{\"ok\":true,\"job\":")) << p.body;
      EXPECT_TRUE(t.body.starts_with("{\"ok\":true,\"job\":")) << t.body;
    } else {
      EXPECT_EQ(t.body, p.body) << r.name;
    }
    EXPECT_EQ(t.headers[http::field::content_type], p.headers[http::field::content_type]) << r.name;
    EXPECT_EQ(p.headers[rprint::kIdentityHeader], id) << r.name;
    EXPECT_EQ(t.headers[rprint::kIdentityHeader], id) << r.name;
    if (p.headers[http::field::connection] == "close" || t.headers[http::field::connection] == "close") {
      // A refusal before its body was read ends its connection: start anew.
      plain.emplace(f.port());
      tls.emplace(f.port());
    }
  }
  // Both jobs printed twice, once over each.
  EXPECT_EQ(f.spool->Jobs().size(), 2u);
  EXPECT_EQ(f.pdf->Jobs().size(), 2u);

  // A malformed request gets its short answer over TLS too, with the identity.
  TLSClient bad(f.port());
  asio::write(bad.stream, asio::buffer(std::string("GET /v1/info HTTP/1.1\r\nHost x\r\n\r\n")));
  auto r = bad.Read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.headers[rprint::kIdentityHeader], id);
}

TEST(HostTLS, WithoutIdentityPlainOnlyAndNoHeader) {
  // What the share hosts of the other editions look like.
  HostFixture f;
  f.Start(Share("", {}));
  EXPECT_FALSE(f.host->TLS());
  auto r = Get(f.port(), "/v1/info");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.count(rprint::kIdentityHeader), 0u);
  TLSClient tls(f.port());
  EXPECT_NE(tls.handshakeError, "");
}

TEST(HostTLS, IdentityKeptAcrossRestarts) {
  TempDir state;
  std::string first;
  for (int run = 0; run < 2; run++) {
    HostFixture f;
    auto id = tlsid::LoadOrCreateHostIdentity(state.path());
    ASSERT_TRUE(id);
    f.host->Identity = std::make_shared<const tlsid::HostIdentity>(*id);
    f.Start(Share("", {}));
    TLSClient tls(f.port());
    ASSERT_EQ(tls.handshakeError, "");
    auto r = tls.Do(http::verb::get, "/v1/info");
    ASSERT_EQ(r.status, 200);
    const std::string seen = r.headers[rprint::kIdentityHeader];
    EXPECT_EQ(tls.Peer(), seen);
    if (run == 0) first = seen;
    EXPECT_EQ(seen, first) << "run " << run;
  }
  EXPECT_TRUE(tlsid::ValidIdentity(first));
}

TEST(HostTLS, HandshakeThatStallsIsCutAtItsDeadline) {
  HostFixture f;
  f.UseIdentity();
  f.host->Limits.HeaderTimeout = std::chrono::milliseconds(5000);
  f.host->Limits.HandshakeTimeout = std::chrono::milliseconds(300);
  f.Start(Share("", {}));
  // The start of a ClientHello, enough to tell TLS, then nothing.
  Client c(f.port());
  c.SendRaw(std::string("\x16\x03\x01\x00\x80\x01\x00\x00\x7c", 9));
  const auto start = std::chrono::steady_clock::now();
  char b;
  beast::error_code ec;
  c.stream.socket().read_some(asio::buffer(&b, 1), ec);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  // The host goes on serving.
  TLSClient tls(f.port());
  EXPECT_EQ(tls.handshakeError, "");
}

}  // namespace
}  // namespace sharehost
