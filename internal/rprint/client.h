// The client side of the share protocol: who a share host is and what one
// of its printers can do. (Sending jobs is the forwarder's `post`.)
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "internal/rprint/proto.h"

namespace rprint {

// "http://addr:port" + pathAndQuery; an IPv6 address goes in brackets.
std::string HostURL(const std::string& addr, int port, const std::string& pathAndQuery);

// GET /v1/info with the key (when not empty); `limit` bounds the whole exchange.
boost::asio::awaitable<Result<HostInfo>> FetchInfo(std::string addr, int port, std::string key,
                                                   std::chrono::milliseconds limit);

// GET /v1/caps?printer=... with the key; `limit` bounds the whole exchange.
boost::asio::awaitable<Result<PrinterCaps>> FetchCaps(std::string addr, int port, std::string key,
                                                      std::string printer,
                                                      std::chrono::milliseconds limit);

}  // namespace rprint
