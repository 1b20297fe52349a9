/*
 * Gives a share host a lasting TLS identity, the SHA-256 of its certificate's DER bytes, and
 * builds the TLS contexts for both ends. LoadOrCreateHostIdentity reads the PEM pair from a folder
 * or makes and saves one; its result goes to ServerContext. A client connects with ClientContext
 * and, once the handshake is done, takes the host's identity from PeerIdentity to compare with its
 * pin. Both ends hash through IdentityOfCert, so the same certificate gives the same string on
 * each. Failures are read from OpenSSL's per-thread error queue, which must be emptied where its
 * text is not used, or a later message would carry stale errors.
 */
#include "internal/tlsid/identity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "internal/base/file.h"

namespace tlsid {

namespace {

using base::Error;
using base::Fail;

// Thin owners of OpenSSL's objects.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  // Drops one reference and frees the object at the last one, so the same owner fits a new
  // certificate and one obtained from a live connection.
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

// The certificate says who made it; clients never read it (the pin is the
// trust), people looking at it with a tool do.
constexpr const char* kCommonName = "RovoVoriroZivar share host";
// No well-defined end of validity: the pin is replaced, never renewed.
constexpr const char* kNotAfter = "99991231235959Z";

// OpenSSL's queued error texts, oldest first, and the queue emptied.
std::string SslErrors() {
  std::string out;
  // ERR_get_error removes what it returns, so the loop ends at 0 with the queue empty and the next
  // failure starts from a clean one.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    // Cuts a long text to the buffer and still ends it with a null.
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown OpenSSL error" : out;
}

// Call it right after the failing OpenSSL call and on the same thread: the queue belongs to the
// thread, and reading it here uses it up.
Error SslError(std::string_view what) { return Error(fmt::format("{}: {}", what, SslErrors())); }

std::string ToHex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    // High half first, so a byte 0x0a becomes "0a" and each byte always takes two digits.
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xf];
  }
  return out;
}

// Encodes in two passes, the first only for the length. Empty means failure, with OpenSSL's errors
// left queued for the caller to report or clear.
std::string Der(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<size_t>(n), '\0');
  // i2d_X509 moves the pointer it is given past the bytes written, hence a separate variable.
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &p) != n) return {};
  return der;
}

Result<std::string> BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || data == nullptr) return Fail(SslError("写出证书失败"));
  // The data still belongs to the BIO, so it is copied out before the BIO is freed.
  return std::string(data, static_cast<size_t>(n));
}

Result<X509Ptr> ParseCert(const std::string& pem, const std::string& path) {
  // The BIO reads the string in place without copying it; pem outlives it here.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail(SslError("内存不足"));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Fail(SslError(fmt::format("共享端证书 {} 已损坏", path)));
  return cert;
}

Result<PkeyPtr> ParseKey(const std::string& pem, const std::string& path) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail(SslError("内存不足"));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail(SslError(fmt::format("共享端密钥 {} 已损坏", path)));
  return key;
}

// A new ECDSA P-256 key and a self-signed certificate for it, as PEM.
Result<HostIdentity> MakeIdentity() {
  PkeyCtxPtr kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kctx.get(), NID_X9_62_prime256v1) <= 0 ||
      EVP_PKEY_keygen(kctx.get(), &raw) <= 0) {
    return Fail(SslError("生成共享端密钥失败"));
  }
  // The generated key is the caller's to free, so it gets its owner before anything else can
  // return early.
  PkeyPtr key(raw);

  X509Ptr cert(X509_new());
  if (!cert) return Fail(SslError("生成共享端证书失败"));
  // A random positive serial of 127 bits, as RFC 5280 allows (at most 20 octets).
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail(SslError("读取随机数失败"));
  // Clearing the top bit (0xff becomes 0x7f) keeps the DER integer from needing a leading zero
  // octet, so it fits in 16.
  serial[0] &= 0x7f;
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  NamePtr name(X509_NAME_new());
  // The chain stops at the first failure, leaving that call's errors for the message below.
  // Version numbers start at zero, so 2 means X.509 v3. Subject and issuer are the same name, as
  // the certificate is self-signed. Signing must stay last, because the signature covers every
  // field set before it; it returns the signature's length, hence the test for more than 0.
  bool ok = bn && name && X509_set_version(cert.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            // A day back, so that a peer whose clock is a little behind
            // does not see a certificate from the future.
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600) != nullptr &&
            ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), kNotAfter) == 1 &&
            X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(kCommonName), -1, -1, 0) == 1 &&
            X509_set_subject_name(cert.get(), name.get()) == 1 &&
            X509_set_issuer_name(cert.get(), name.get()) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return Fail(SslError("生成共享端证书失败"));

  BioPtr cbio(BIO_new(BIO_s_mem()));
  BioPtr kbio(BIO_new(BIO_s_mem()));
  // No cipher is passed, so the key's PEM is unencrypted and relies on the file mode it is saved
  // with.
  if (!cbio || !kbio || PEM_write_bio_X509(cbio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(kbio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(SslError("写出共享端证书失败"));
  }
  HostIdentity id;
  auto c = BioText(cbio.get());
  if (!c) return Fail(c.error());
  auto k = BioText(kbio.get());
  if (!k) return Fail(k.error());
  id.CertPEM = std::move(*c);
  id.KeyPEM = std::move(*k);
  // PEM is only a text form of the same DER bytes, so loading the saved file later gives this same
  // identity.
  id.Identity = IdentityOfCert(cert.get());
  return id;
}

// Loads a pair and checks that the key is the certificate's.
Result<HostIdentity> LoadIdentity(std::string certPEM, std::string keyPEM, const std::string& certPath,
                                  const std::string& keyPath) {
  auto cert = ParseCert(certPEM, certPath);
  if (!cert) return Fail(cert.error());
  auto key = ParseKey(keyPEM, keyPath);
  if (!key) return Fail(key.error());
  if (X509_check_private_key(cert->get(), key->get()) != 1) {
    // The mismatch also queues an OpenSSL error. The message here does not use it, so it is
    // dropped.
    ERR_clear_error();
    return Fail(fmt::format("共享端密钥 {} 与证书 {} 不配对", keyPath, certPath));
  }
  HostIdentity id;
  id.Identity = IdentityOfCert(cert->get());
  if (id.Identity.empty()) return Fail(SslError(fmt::format("共享端证书 {} 已损坏", certPath)));
  id.CertPEM = std::move(certPEM);
  id.KeyPEM = std::move(keyPEM);
  return id;
}

// Returns whether the question could be answered; the answer itself is in exists. Only ENOENT
// counts as absent. Something like a denied permission is an error, so that a pair which may be
// there is not taken for missing and replaced by a new one.
bool Exists(const std::string& path, bool& exists, Error& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    exists = true;
    return true;
  }
  if (errno == ENOENT) {
    exists = false;
    return true;
  }
  err = Error::Sys("stat", path, errno);
  return false;
}

}  // namespace

std::string IdentityOfDer(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr) != 1 || n != 32) {
    ERR_clear_error();
    return {};
  }
  // The prefix has 7 characters and the 32 bytes give 64 digits: 71 in all, the length
  // ValidIdentity expects.
  return "sha256:" + ToHex(md, n);
}

std::string IdentityOfCert(X509* cert) {
  // Null gives an empty identity, which PeerIdentity relies on when the peer showed no
  // certificate.
  if (cert == nullptr) return {};
  std::string der = Der(cert);
  if (der.empty()) {
    ERR_clear_error();
    return {};
  }
  return IdentityOfDer(der);
}

// Checks the form only, not that such a certificate exists. Uppercase digits are refused, so each
// hash has one accepted spelling and identities can be compared as plain strings.
bool ValidIdentity(std::string_view identity) {
  constexpr std::string_view prefix = "sha256:";
  if (identity.size() != prefix.size() + 64 || !identity.starts_with(prefix)) return false;
  for (char c : identity.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Shows the first 16 hex digits in groups of four: "sha256:0123456789abcdef..." gives
// "0123:4567:89ab:cdef". That is 64 of the 256 bits, so it does not replace the full identity in a
// comparison. Malformed input gives an empty string.
std::string ShortIdentity(std::string_view identity) {
  if (!ValidIdentity(identity)) return {};
  std::string_view hex = identity.substr(7);
  std::string out;
  for (int g = 0; g < 4; g++) {
    if (g) out += ':';
    out += hex.substr(g * 4, 4);
  }
  return out;
}

Result<HostIdentity> LoadOrCreateHostIdentity(const std::filesystem::path& dir) {
  const std::string certPath = (dir / kHostCertFile).string();
  const std::string keyPath = (dir / kHostKeyFile).string();
  bool haveCert = false, haveKey = false;
  Error err;
  if (!Exists(certPath, haveCert, err) || !Exists(keyPath, haveKey, err)) {
    return Fail(Error::Wrap("读取共享端证书失败", err));
  }

  if (haveCert) {
    // Peers may have pinned this certificate, so a lost key is reported instead of being covered
    // up by a new pair with another identity.
    if (!haveKey) return Fail(fmt::format("共享端证书 {} 缺少密钥 {}", certPath, keyPath));
    auto cert = base::ReadFile(certPath);
    if (!cert) return Fail(Error::Wrap("读取共享端证书失败", cert.error()));
    auto key = base::ReadFile(keyPath);
    if (!key) return Fail(Error::Wrap("读取共享端密钥失败", key.error()));
    auto id = LoadIdentity(std::move(*cert), std::move(*key), certPath, keyPath);
    if (!id) return id;
    // The key is for this computer's service alone.
    struct stat st {};
    // Tests the group and other bits: 0640 leaves 040 and is narrowed to 0600, while 0600 leaves 0
    // and is not touched.
    if (::stat(keyPath.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      if (::chmod(keyPath.c_str(), 0600) != 0) {
        return Fail(Error::Wrap("共享端密钥权限过宽", Error::Sys("chmod", keyPath, errno)));
      }
    }
    return id;
  }

  // No certificate: nobody can have pinned this pair, so a key alone (a
  // making cut short) is replaced as well.
  if (auto r = base::MkdirAll(dir.string(), 0755); !r) return Fail(Error::Wrap("生成共享端证书失败", r.error()));
  auto id = MakeIdentity();
  if (!id) return id;
  // A left-over temporary file would keep its own, maybe wider, mode.
  ::unlink((keyPath + ".tmp").c_str());
  // The key must be saved before the certificate, whose presence marks a finished pair. A stop
  // between the two writes leaves a lone key, which the next call replaces; in the opposite order
  // it would leave a certificate without a key, and every later call would fail.
  if (auto r = base::WriteFileAtomic(keyPath, id->KeyPEM, 0600); !r) {
    return Fail(Error::Wrap("保存共享端密钥失败", r.error()));
  }
  if (auto r = base::WriteFileAtomic(certPath, id->CertPEM, 0644); !r) {
    return Fail(Error::Wrap("保存共享端证书失败", r.error()));
  }
  return id;
}

Result<std::shared_ptr<boost::asio::ssl::context>> ServerContext(const HostIdentity& id) {
  namespace ssl = boost::asio::ssl;
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    // A direct OpenSSL call reports failure by its return value, unlike the Asio calls around it,
    // which throw and end in the catch below.
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
      return Fail(SslError("设置 TLS 版本失败"));
    }
    ctx->use_certificate_chain(boost::asio::buffer(id.CertPEM));
    ctx->use_private_key(boost::asio::buffer(id.KeyPEM), ssl::context::pem);
    return ctx;
  } catch (const boost::system::system_error& e) {
    ERR_clear_error();
    return Fail(fmt::format("共享端证书无法使用: {}", e.what()));
  }
}

std::shared_ptr<boost::asio::ssl::context> ClientContext() {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // The error_code overloads keep these settings from throwing.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // No CA: the caller compares the peer's identity with its pin.
  ctx->set_verify_mode(ssl::verify_none, ec);
  return ctx;
}

std::string PeerIdentity(const SSL* ssl) {
  if (ssl == nullptr) return {};
  // Takes a reference of its own, which X509Ptr releases; the connection keeps its certificate.
  X509Ptr cert(SSL_get1_peer_certificate(ssl));
  return IdentityOfCert(cert.get());
}

}  // namespace tlsid
