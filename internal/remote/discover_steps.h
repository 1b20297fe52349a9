// The steps of a scan (discover.h), each over data given to it, so that
// tests can try them on networks and answers of their own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/remote/discover.h"

namespace remote {

// An IPv4 network: its address and prefix length.
struct IPv4Net {
  winsys::IPv4 IP{};
  int Bits = 0;
};

// Every host address to probe on this computer's networks.
std::vector<std::string> scanTargets();
// The rule of scanTargets over given interface entries (ZeroTier first).
std::vector<std::string> targetsFor(const std::vector<winsys::ZTAddr>& entries);
// The host addresses of the networks, in order, without the network and
// broadcast addresses, the skipped ones and repeats. Networks of /31, /32 or
// larger than /22 give none.
std::vector<std::string> hostsIn(const std::vector<IPv4Net>& nets, const std::set<std::string>& skip);
// "a.b.c.d/n" as a network (masked); nullopt when it is not one.
std::optional<IPv4Net> parseIPv4CIDR(std::string_view text);
// Probes `targets` as Scan does.
boost::asio::awaitable<std::vector<FoundHost>> scanList(std::vector<std::string> targets, int port,
                                                        AskFunc ask);

}  // namespace remote
