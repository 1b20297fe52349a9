// The share host's TLS identity: its key pair and self-signed certificate,
// the pin clients keep for it, and the TLS contexts of both sides.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tlsid {

using base::Result;

// The files of the share host's identity in its state directory.
inline constexpr const char* kHostCertFile = "host-cert.pem";
inline constexpr const char* kHostKeyFile = "host-key.pem";

// "sha256:" followed by the 64 lower-case hex digits of SHA-256 over the
// certificate's DER bytes.
std::string IdentityOfDer(std::string_view der);
// The same from an OpenSSL certificate; "" when null.
std::string IdentityOfCert(X509* cert);
// Exactly "sha256:" and 64 lower-case hex digits.
bool ValidIdentity(std::string_view identity);
// The first 4 groups of 4 hex digits joined by ':', e.g.
// "1a2b:3c4d:5e6f:7a8b"; "" when the identity is not valid.
std::string ShortIdentity(std::string_view identity);

// The share host's key pair (ECDSA P-256) and self-signed certificate.
struct HostIdentity {
  std::string CertPEM;
  std::string KeyPEM;
  std::string Identity;
};

// Loads the pair kept in `dir` (kHostCertFile 0644, kHostKeyFile 0600),
// or makes one when there is none. A pair that does not load (a damaged
// file, a key that is not the certificate's, a certificate without its
// key) is an error and stays as it is: a new pair would change the pin.
// A key without its certificate is a making that was cut short and is
// made anew. Creates `dir` (0755) when missing.
Result<HostIdentity> LoadOrCreateHostIdentity(const std::filesystem::path& dir);

// The share host's TLS context (TLS 1.2 and later) with its identity.
Result<std::shared_ptr<boost::asio::ssl::context>> ServerContext(const HostIdentity& id);
// A client's TLS context (TLS 1.2 and later). It verifies nothing against
// a CA: after the handshake the caller compares PeerIdentity with the pin
// before it writes any byte of a request.
std::shared_ptr<boost::asio::ssl::context> ClientContext();
// The identity of the certificate the peer of `ssl` showed; "" when none.
std::string PeerIdentity(const SSL* ssl);

}  // namespace tlsid
