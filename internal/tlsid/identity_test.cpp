#include "internal/tlsid/identity.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/testing/scratch.h"

namespace tlsid {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

std::string Slurp(const fs::path& p) {
  auto r = base::ReadFile(p.string());
  return r ? *r : std::string();
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

X509* ParsePEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}

TEST(Identity, DigestAndForms) {
  // SHA-256 of "abc" (FIPS 180-2's first example).
  const std::string abc = "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(IdentityOfDer("abc"), abc);
  EXPECT_EQ(IdentityOfCert(nullptr), "");

  static const struct {
    std::string in;
    bool valid;
    std::string shortForm;
  } cases[] = {
      {abc, true, "ba78:16bf:8f01:cfea"},
      {"sha256:" + std::string(64, '0'), true, "0000:0000:0000:0000"},
      {"sha256:BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", false, ""},  // upper case
      {abc.substr(0, abc.size() - 1), false, ""},                                              // 63 digits
      {abc + "0", false, ""},                                                                  // 65 digits
      {"SHA256:" + abc.substr(7), false, ""},
      {"sha1:" + abc.substr(7), false, ""},
      {"sha256:" + std::string(63, 'a') + "g", false, ""},
      {abc.substr(7), false, ""},  // no prefix
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidIdentity(c.in), c.valid) << c.in;
    EXPECT_EQ(ShortIdentity(c.in), c.shortForm) << c.in;
  }
}

TEST(Identity, MadeOnceThenKept) {
  base::testing::TempDir tmp;
  fs::path dir = fs::path(tmp.path()) / "state";  // made when missing
  auto a = LoadOrCreateHostIdentity(dir);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(ValidIdentity(a->Identity)) << a->Identity;

  // The files hold what was returned, with their modes, and no left-overs.
  EXPECT_EQ(Slurp(dir / kHostCertFile), a->CertPEM);
  EXPECT_EQ(Slurp(dir / kHostKeyFile), a->KeyPEM);
  EXPECT_EQ(Mode(dir / kHostKeyFile), 0600u);
  EXPECT_EQ(Mode(dir / kHostCertFile), 0644u);
  EXPECT_FALSE(fs::exists(dir / (std::string(kHostKeyFile) + ".tmp")));
  EXPECT_FALSE(fs::exists(dir / (std::string(kHostCertFile) + ".tmp")));

  // The identity is the digest of the certificate's DER bytes; the key is
  // ECDSA P-256 and the certificate signed by it.
  X509* cert = ParsePEM(a->CertPEM);
  ASSERT_NE(cert, nullptr);
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  ASSERT_GT(n, 0);
  EXPECT_EQ(IdentityOfDer(std::string_view(reinterpret_cast<char*>(der), n)), a->Identity);
  OPENSSL_free(der);
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[64] = {};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert, pub), 1);
  X509_free(cert);

  // A restart (or an upgrade) loads the same pair; a loose key mode is
  // narrowed on the way.
  ::chmod((dir / kHostKeyFile).c_str(), 0644);
  auto b = LoadOrCreateHostIdentity(dir);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Identity, a->Identity);
  EXPECT_EQ(b->CertPEM, a->CertPEM);
  EXPECT_EQ(b->KeyPEM, a->KeyPEM);
  EXPECT_EQ(Mode(dir / kHostKeyFile), 0600u);

  // Another directory is another computer.
  base::testing::TempDir other;
  auto c = LoadOrCreateHostIdentity(other.path());
  ASSERT_TRUE(c);
  EXPECT_NE(c->Identity, a->Identity);
}

TEST(Identity, DamagedPairIsAnErrorAndLeftAlone) {
  base::testing::TempDir otherDir;
  auto other = LoadOrCreateHostIdentity(otherDir.path());
  ASSERT_TRUE(other);

  enum Damage { kCertGarbage, kKeyGarbage, kCertTruncated, kKeyOfAnother, kNoKey, kCertEmpty };
  static const struct {
    const char* name;
    Damage damage;
    const char* wantInError;
  } cases[] = {
      {"certificate not PEM", kCertGarbage, "共享端证书"},
      {"key not PEM", kKeyGarbage, "共享端密钥"},
      {"certificate cut short", kCertTruncated, "共享端证书"},
      {"key of another pair", kKeyOfAnother, "不配对"},
      {"certificate without key", kNoKey, "缺少密钥"},
      {"empty certificate", kCertEmpty, "共享端证书"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir tmp;
    fs::path dir = tmp.path();
    auto made = LoadOrCreateHostIdentity(dir);
    ASSERT_TRUE(made);
    fs::path certPath = dir / kHostCertFile, keyPath = dir / kHostKeyFile;
    switch (c.damage) {
      case kCertGarbage:
        ASSERT_TRUE(base::WriteFileAtomic(certPath, "not a certificate\n", 0644));
        break;
      case kKeyGarbage:
        ASSERT_TRUE(base::WriteFileAtomic(keyPath, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 0600));
        break;
      case kCertTruncated:
        ASSERT_TRUE(base::WriteFileAtomic(certPath, made->CertPEM.substr(0, made->CertPEM.size() / 2), 0644));
        break;
      case kKeyOfAnother:
        ASSERT_TRUE(base::WriteFileAtomic(keyPath, other->KeyPEM, 0600));
        break;
      case kNoKey:
        fs::remove(keyPath);
        break;
      case kCertEmpty:
        ASSERT_TRUE(base::WriteFileAtomic(certPath, "", 0644));
        break;
    }
    std::string certBefore = Slurp(certPath), keyBefore = Slurp(keyPath);
    auto r = LoadOrCreateHostIdentity(dir);
    ASSERT_FALSE(r) << "loaded " << r->Identity;
    EXPECT_NE(r.error().message().find(c.wantInError), std::string::npos) << r.error().message();
    // Never replaced: the files are what they were.
    EXPECT_EQ(Slurp(certPath), certBefore);
    EXPECT_EQ(Slurp(keyPath), keyBefore);
    EXPECT_EQ(fs::exists(keyPath), c.damage != kNoKey);
  }
}

TEST(Identity, KeyWithoutCertificateIsMadeAnew) {
  // A first start cut short between the key and the certificate: nobody
  // has seen that identity, so a new pair is made.
  base::testing::TempDir tmp;
  fs::path dir = tmp.path();
  ASSERT_TRUE(base::WriteFileAtomic(dir / kHostKeyFile, "half made\n", 0644));
  auto r = LoadOrCreateHostIdentity(dir);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Slurp(dir / kHostKeyFile), r->KeyPEM);
  EXPECT_EQ(Mode(dir / kHostKeyFile), 0600u);
  auto again = LoadOrCreateHostIdentity(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Identity, r->Identity);
}

TEST(Identity, UnwritableDirectoryIsAnError) {
  // A file where the directory should be (root ignores modes, not this).
  base::testing::TempDir tmp;
  fs::path file = fs::path(tmp.path()) / "file";
  ASSERT_TRUE(base::WriteFileAtomic(file, "x", 0644));
  auto r = LoadOrCreateHostIdentity(file / "state");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
}

// A server with `server` and a client with `client` over loopback: the
// client's view of the server's identity, or "" when the handshake failed,
// and the bytes the client read back after writing "ping".
struct Handshake {
  std::string seen;
  std::string echoed;
  bool serverFailed = false;
};

Handshake Connect(asio::ssl::context& server, asio::ssl::context& client) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Handshake h;
  std::thread srv([&] {
    boost::system::error_code ec;
    asio::ssl::stream<tcp::socket> s(io, server);
    acc.accept(s.next_layer(), ec);
    if (!ec) s.handshake(asio::ssl::stream_base::server, ec);
    if (ec) {
      h.serverFailed = true;
      return;
    }
    char buf[4];
    asio::read(s, asio::buffer(buf), ec);
    if (!ec) asio::write(s, asio::buffer(buf, sizeof buf), ec);
    s.shutdown(ec);
  });
  boost::system::error_code ec;
  asio::ssl::stream<tcp::socket> c(io, client);
  c.next_layer().connect(acc.local_endpoint(), ec);
  if (!ec) c.handshake(asio::ssl::stream_base::client, ec);
  if (!ec) {
    h.seen = PeerIdentity(c.native_handle());
    asio::write(c, asio::buffer("ping", 4), ec);
    char buf[4];
    if (!ec && asio::read(c, asio::buffer(buf), ec) == 4) h.echoed.assign(buf, 4);
  }
  c.next_layer().close(ec);
  srv.join();
  return h;
}

TEST(Identity, ClientSeesTheHostsIdentity) {
  base::testing::TempDir tmp;
  auto id = LoadOrCreateHostIdentity(tmp.path());
  ASSERT_TRUE(id);
  auto server = ServerContext(*id);
  ASSERT_TRUE(server) << server.error().message();
  auto client = ClientContext();
  Handshake h = Connect(**server, *client);
  EXPECT_EQ(h.seen, id->Identity);
  EXPECT_EQ(h.echoed, "ping");
  EXPECT_EQ(PeerIdentity(nullptr), "");

  // A client that offers nothing newer than TLS 1.1 is refused.
  asio::ssl::context old(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(old.native_handle(), 0);
  SSL_CTX_set_max_proto_version(old.native_handle(), TLS1_1_VERSION);
  SSL_CTX_set_security_level(old.native_handle(), 0);
  Handshake o = Connect(**server, old);
  EXPECT_EQ(o.seen, "");
  EXPECT_TRUE(o.serverFailed);
}

TEST(Identity, ServerContextRefusesAMismatchedPair) {
  base::testing::TempDir a, b;
  auto x = LoadOrCreateHostIdentity(a.path());
  auto y = LoadOrCreateHostIdentity(b.path());
  ASSERT_TRUE(x && y);
  HostIdentity mixed = *x;
  mixed.KeyPEM = y->KeyPEM;
  EXPECT_FALSE(ServerContext(mixed));
  mixed.KeyPEM = "garbage";
  EXPECT_FALSE(ServerContext(mixed));
}

}  // namespace
}  // namespace tlsid
