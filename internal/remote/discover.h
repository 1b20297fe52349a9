// Host discovery: this computer's own addresses, and the share hosts on the
// networks it sits on.
//
// There is no discovery protocol: a scan tries a TCP connection to the share
// port of every host address of this computer's ZeroTier and LAN networks
// (and of the addresses the user typed), and asks each address that accepts
// for the share host's information. Nothing is broadcast.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/remote/client.h"
#include "internal/rprint/proto.h"
#include "internal/winsys/iface.h"

namespace remote {

using base::Result;

// One share host found by a scan.
struct FoundHost {
  std::string Addr;  // the address that answered, as it stood in the target list
  rprint::HostInfo Info;     // its answer to the information request
  // The identity its TLS handshake proved (a share host of this product's
  // newer editions); "" for a host that speaks plain HTTP only.
  std::string Identity;
};
// {"addr":…,"info":{…}}, and "identity" after them when there is one.
base::json::Value ToJSON(const FoundHost& h);

// Probes running at the same time during one scan.
inline constexpr std::size_t kScanWindow = 128;
// How long a probe waits for the TCP connection.
inline constexpr std::chrono::milliseconds kProbeConnectLimit{800};
// How long a probe waits for the information request, once connected.
inline constexpr std::chrono::milliseconds kProbeInfoLimit{15000};
// A network with more host bits than this (larger than /22) is scanned only
// in the /24 around this computer's address.
inline constexpr int kMaxScanHostBits = 10;

// How a scan asks one address that accepted its connection: the answer,
// with the identity a TLS handshake proved (InfoReply::Shown). `limit`
// bounds each question.
using AskFunc = std::function<boost::asio::awaitable<Result<InfoReply>>(std::string addr, int port,
                                                                        std::chrono::milliseconds limit)>;
// The page's asking (FetchInfoToPin): first without the key; again with the
// key, over TLS to a host that names an identity. The key goes only to
// hosts that answered.
AskFunc AskWithKey(std::string key, InfoReplyFunc fetch = FetchInfoReply);

// Finds the share hosts listening on `port`: first at the `extra` addresses
// (IPv4 in dotted text, in the order given), then at every host address of
// this computer's networks but its own. At most kScanWindow probes run at
// once, on the calling coroutine's executor, taken in target order. Gives one
// entry per host name, sorted by name byte by byte; a host that needs a key
// is listed (unauthorised) even when `key` is wrong. Scans share nothing and
// may run at the same time.
boost::asio::awaitable<std::vector<FoundHost>> Scan(int port, std::string key, std::vector<std::string> extra);
// The same with another way of asking each address.
boost::asio::awaitable<std::vector<FoundHost>> Scan(int port, std::vector<std::string> extra, AskFunc ask);

}  // namespace remote
