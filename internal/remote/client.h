// The client side of the share protocol: who a share host is and what one
// of its printers can do. (Sending jobs is the forwarder's `post`.)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "internal/rprint/proto.h"

namespace rprint {

// "http://addr:port" + pathAndQuery; an IPv6 address goes in brackets.
std::string HostURL(const std::string& addr, int port, const std::string& pathAndQuery);

// GET /v1/info with the key (when not empty); `limit` bounds the whole exchange.
boost::asio::awaitable<Result<HostInfo>> FetchInfo(std::string addr, int port, std::string key,
                                                   std::chrono::milliseconds limit);

// GET /v1/info, for its header only: whether the share host remembers the
// delivery tokens of the jobs it printed (and answers a repeat without
// printing it again). Any answer but a 200 with the header is "no"; an
// error only when nothing answered.
boost::asio::awaitable<Result<bool>> FetchDedupe(std::string addr, int port, std::string key,
                                                 std::chrono::milliseconds limit);

// GET /v1/caps?printer=... with the key; `limit` bounds the whole exchange.
boost::asio::awaitable<Result<PrinterCaps>> FetchCaps(std::string addr, int port, std::string key,
                                                      std::string printer,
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

}  // namespace rprint
