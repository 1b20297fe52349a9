// A connection to a share host: plain TCP towards a share host that has no
// identity, or TLS whose handshake proved the identity pinned for it.
//
// The pin is the only trust: no certificate authority is asked. A share
// host that was given an identity when it was added must show exactly that
// certificate (its SHA-256) before any request byte, the access key
// included, is written. Used by the protocol client (client.cpp) and the
// forwarder; not part of the module's interface beyond client.h.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace remote {

using base::Result;

// One stream over either kind of connection. It is an Asio stream (reads
// and writes of some bytes), so Beast's HTTP reads and writes take it; one
// read and one write may be under way at once. The TLS stream lives on the
// heap, so that moving a hostConn moves no stream that an operation uses.
class hostConn {
 public:
  using executor_type = boost::asio::any_io_executor;
  using tlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  explicit hostConn(boost::asio::ip::tcp::socket plain);
  hostConn(std::unique_ptr<tlsStream> tls, std::string identity);
  hostConn(hostConn&&) noexcept;
  hostConn& operator=(hostConn&&) noexcept;
  ~hostConn();

  executor_type get_executor();
  // The TCP connection underneath: its options, cancel, shutdown and close.
  boost::asio::ip::tcp::socket& socket();
  bool tls() const { return static_cast<bool>(secure); }
  // The identity the handshake showed; "" over plain TCP.
  const std::string& identity() const { return shown; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (secure) {
            secure->async_read_some(b, std::move(handler));
          } else {
            plain->async_read_some(b, std::move(handler));
          }
        },
        token, bufs);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (secure) {
            secure->async_write_some(b, std::move(handler));
          } else {
            plain->async_write_some(b, std::move(handler));
          }
        },
        token, bufs);
  }

 private:
  std::unique_ptr<tlsStream> secure;                  // over TLS; null over plain TCP
  std::optional<boost::asio::ip::tcp::socket> plain;  // over plain TCP
  std::string shown;                                  // the identity the handshake showed
};

// Opens a connection to addr:port within `limit` (the handshake included).
// pin "": plain TCP. pin kAnyIdentity: TLS, any certificate, its identity
// kept in the connection. Any other pin: TLS, and the certificate must be
// the pinned one, else IdentityError. A host that takes the TCP connection
// but never completes a TLS handshake (a plain-only server waits for a
// request that never comes) did not prove the identity either.
boost::asio::awaitable<Result<hostConn>> dialShareHost(std::string addr, int port, std::string pin,
                                                       std::chrono::milliseconds limit);

}  // namespace remote
