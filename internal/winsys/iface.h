// This computer's network interfaces: its ZeroTier and office-LAN IPv4
// addresses, and whether ZeroTier is installed.
//
// Every operation reads the system's interface table afresh; nothing is
// cached and no state is shared, so any thread may call any of them at any
// time. None reports an error: a failure gives an empty list, false or an
// empty path.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace winsys {

// An IPv4 address or mask in its 4-byte form, most significant byte first.
using IPv4 = std::array<std::uint8_t, 4>;

// Dotted text: "10.147.17.5".
std::string IPString(const IPv4& ip);

// The 4-byte form of an address or mask as the interface table gives it: 4
// bytes as they are, 16 bytes in the IPv4-mapped form (ten zero bytes, two
// 0xFF bytes, the IPv4 bytes). Anything else is not IPv4.
std::optional<IPv4> To4(std::span<const std::uint8_t> ip);

// One IPv4 address of one interface.
struct ZTAddr {
  std::string Iface;   // the interface's name as the system reports it
  IPv4 IP{};           // the address
  std::string CIDR;    // the network holding it: "10.147.17.0/24"
  IPv4 Broadcast{};    // the network's directed broadcast address

  // The address with the network's prefix length: "10.147.17.5/24".
  std::string HostCIDR() const;

  bool operator==(const ZTAddr&) const = default;
};

// Accepts or rejects an interface by name.
using NamePredicate = std::function<bool(std::string_view name)>;

// The IPv4 addresses of the interfaces that are up, are not loopback and
// whose names `accept` takes; never an address in 169.0.0.0/8. Interfaces in
// the system's order, addresses in each interface's order.
std::vector<ZTAddr> adaptersMatching(const NamePredicate& accept);
// The addresses on ZeroTier interfaces.
std::vector<ZTAddr> ZeroTierAddrs();
// The addresses on every interface.
std::vector<ZTAddr> AllIPv4Addrs();
// The office-LAN addresses: private addresses of physical interfaces that
// are not also ZeroTier addresses.
std::vector<ZTAddr> LANAddrs();

// This computer's IPv4 addresses in dotted text, ZeroTier first, then LAN,
// each once.
std::vector<std::string> LocalAddrs();

// "zt…", "feth…" or anything containing "zerotier", in any case.
bool IsZeroTierIface(std::string_view name);
// Virtual adapters (Hyper-V, VMware, VirtualBox, Docker, WSL, VPNs, …) and
// ZeroTier interfaces.
bool IsVirtualIface(std::string_view name);
// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16; `ip` is 4 or 16 bytes.
bool IsPrivateIPv4(std::span<const std::uint8_t> ip);

// The network holding `ip`: the address masked by `mask`, a slash and the
// prefix length ("10.147.17.0/24"). A mask that is not a run of ones is
// written as eight hex digits ("10.0.0.0/ff00ff00"); a mask or address that
// is not IPv4 gives "".
std::string networkCIDR(std::span<const std::uint8_t> ip, std::span<const std::uint8_t> mask);
// The directed broadcast address: each address byte OR the inverted mask
// byte; 255.255.255.255 when the address or the mask is not IPv4.
IPv4 broadcastOf(std::span<const std::uint8_t> ip, std::span<const std::uint8_t> mask);

// The path of ZeroTier's command-line tool, or "" when it is not found.
std::string FindZeroTierCli();
// True when the command-line tool is found or a ZeroTier address exists.
bool ZeroTierInstalled();

// The fixed places of the command-line tool, tried in this order before the
// executable search path.
inline constexpr std::array<const char*, 2> kZeroTierCliPaths = {
    "/usr/local/bin/zerotier-cli",
    "/Library/Application Support/ZeroTier/One/zerotier-cli",
};
inline constexpr const char* kZeroTierCliName = "zerotier-cli";

}  // namespace winsys
