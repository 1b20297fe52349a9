// The client side of the share protocol: who a share host is and what one
// of its printers can do. (Sending jobs is the forwarder's `post`.)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/rprint/proto.h"

namespace remote {

using base::Result;

// "http://addr:port" + pathAndQuery; an IPv6 address goes in brackets.
std::string HostURL(const std::string& addr, int port, const std::string& pathAndQuery);

// Identities. A share host of this product's newer editions has a key pair
// and a certificate; its identity is "sha256:" and the 64 hex digits of the
// certificate's SHA-256. A remote added from such a host keeps the identity
// (Remote::Identity), and every request to it goes over TLS and must see
// that certificate before anything, the key included, is written.
//
// The pin argument below: "" asks in plain HTTP (a host without identity,
// or a first question without the key); kAnyIdentity asks over TLS and
// accepts any certificate, reporting its identity (adding a printer: the
// identity is learnt from the handshake, never from what the host claims);
// any other value asks over TLS and fails, with nothing sent, unless the
// handshake proved exactly that identity.
inline constexpr std::string_view kAnyIdentity = "*";

// Whether an error says the host did not prove the pinned identity (it
// answered plain only, or showed another certificate); then nothing was
// sent to it. IdentityShown: the identity it showed, "" when none.
bool IdentityChanged(const base::Error& err);
std::string IdentityShown(const base::Error& err);
// The error of a host at `where` ("addr:port") that did not prove `pin`,
// having shown `shown` ("" for none). Stand-ins of the client use it too.
base::Error IdentityError(const std::string& where, const std::string& pin, const std::string& shown);

// A /v1/info reply with what came beside the body.
struct InfoReply {
  rprint::HostInfo Info;
  std::string Identity;  // the reply's identity header; "" when none (a claim, not a proof)
  bool Dedupe = false;   // the share host remembers delivery tokens
  std::string Shown;     // the identity the TLS handshake proved; "" over plain HTTP
  bool JobStates = false;  // the share host answers /v1/job
};

// GET /v1/info with the key (when not empty) and the pin; `limit` bounds the
// whole exchange, the handshake included.
boost::asio::awaitable<Result<InfoReply>> FetchInfoReply(std::string addr, int port, std::string key,
                                                         std::string pin, std::chrono::milliseconds limit);

// The first contact with a host that is being added: which identity to pin,
// decided here and nowhere else. Asks /v1/info in plain HTTP without the
// key; when the reply names an identity, asks again over TLS (any
// certificate) with the key, and the identity the handshake showed is the
// one to pin (InfoReply::Shown). A host whose reply names none (another
// edition) is asked again in plain HTTP with the key, and is not pinned.
// Each of the two questions may take `limit`.
// `fetch` asks one /v1/info (FetchInfoReply unless a caller stands in for it).
using InfoReplyFunc = std::function<boost::asio::awaitable<Result<InfoReply>>(
    std::string addr, int port, std::string key, std::string pin, std::chrono::milliseconds limit)>;
boost::asio::awaitable<Result<InfoReply>> FetchInfoToPin(std::string addr, int port, std::string key,
                                                         std::chrono::milliseconds limit,
                                                         InfoReplyFunc fetch = FetchInfoReply);

// GET /v1/info with the key (when not empty), in plain HTTP; `limit` bounds
// the whole exchange. Towards a remote, FetchInfoReply with its pin.
boost::asio::awaitable<Result<rprint::HostInfo>> FetchInfo(std::string addr, int port, std::string key,
                                                   std::chrono::milliseconds limit);

// GET /v1/info, for its header only: whether the share host remembers the
// delivery tokens of the jobs it printed (and answers a repeat without
// printing it again). Any answer but a 200 with the header is "no"; an
// error only when nothing answered.
boost::asio::awaitable<Result<bool>> FetchDedupe(std::string addr, int port, std::string key,
                                                 std::chrono::milliseconds limit);
boost::asio::awaitable<Result<bool>> FetchDedupe(std::string addr, int port, std::string key, std::string pin,
                                                 std::chrono::milliseconds limit);

// GET /v1/caps?printer=... with the key; `limit` bounds the whole exchange.
boost::asio::awaitable<Result<rprint::PrinterCaps>> FetchCaps(std::string addr, int port, std::string key,
                                                      std::string printer,
                                                      std::chrono::milliseconds limit);
boost::asio::awaitable<Result<rprint::PrinterCaps>> FetchCaps(std::string addr, int port, std::string key, std::string pin,
                                                      std::string printer, std::chrono::milliseconds limit);

// GET /v1/job?token=... with the key and the pin: what became of the job
// the share host printed with that delivery token. None when the share
// host does not know the token (404 with kJobUnknown); any other refusal
// is an error.
boost::asio::awaitable<Result<std::optional<rprint::JobStatus>>> FetchJob(std::string addr, int port, std::string key,
                                                                  std::string pin, std::string token,
                                                                  std::chrono::milliseconds limit);

// The longest JSON reply a client reads.
inline constexpr size_t kMaxReplyBody = 4 * 1024 * 1024;

// "addr:port", with an address that contains a colon in brackets.
std::string hostPort(std::string_view addr, int port);
// A key that can go into the request header: no CR or LF, which would end
// the header line and start another one ("访问口令里不能有换行").
Result<void> checkKey(std::string_view key);
inline constexpr const char* kKeyHasLineBreak = "访问口令里不能有换行";
// An address fit for a URL and a Host header: an IP address or a host name,
// nothing that could change the request around it.
Result<void> checkAddr(std::string_view addr);
// Opens a TCP connection to addr:port within `limit` (name lookup included).
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dialTCP(std::string addr, int port,
                                                                     std::chrono::milliseconds limit);
// "共享端返回 HTTP %d".
std::string statusText(int status);

}  // namespace remote
