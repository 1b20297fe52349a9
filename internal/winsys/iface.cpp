#include "internal/winsys/iface.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "internal/base/fold.h"
#include "internal/base/platform.h"
#include "internal/winsys/testing/iface_parts.h"

namespace winsys {

namespace {

// Name fragments of virtual adapters, tried in this order.
constexpr std::string_view kVirtualFragments[] = {
    "zerotier", "vethernet", "hyper-v",   "vmware",    "vmnet",
    "virtualbox", "vbox",    "docker",    "wsl",       "tap-",
    "tailscale", "wireguard", "openvpn",  "npcap",     "loopback",
};

std::uint32_t toU32(const IPv4& ip) {
  return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) |
         (std::uint32_t{ip[2]} << 8) | std::uint32_t{ip[3]};
}

// The prefix length of a mask made of one run of ones, or -1.
int prefixLength(const IPv4& mask) {
  std::uint32_t m = toU32(mask);
  int ones = std::countl_one(m);
  if (ones < 32 && (m << ones) != 0) return -1;
  return ones;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string IPString(const IPv4& ip) {
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

std::vector<std::string> LocalAddrs() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::vector<ZTAddr>& list) {
    for (const auto& a : list) {
      std::string text = IPString(a.IP);
      if (seen.insert(text).second) out.push_back(std::move(text));
    }
  };
  add(ZeroTierAddrs());
  add(LANAddrs());
  return out;
}

std::optional<IPv4> To4(std::span<const std::uint8_t> ip) {
  IPv4 out{};
  if (ip.size() == 4) {
    std::copy(ip.begin(), ip.end(), out.begin());
    return out;
  }
  if (ip.size() == 16) {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(ip.begin(), ip.begin() + 12, std::begin(kMapped))) return std::nullopt;
    std::copy(ip.begin() + 12, ip.end(), out.begin());
    return out;
  }
  return std::nullopt;
}

std::string ZTAddr::HostCIDR() const {
  auto slash = CIDR.find('/');
  if (slash == std::string::npos) return IPString(IP);
  return IPString(IP) + CIDR.substr(slash);
}

bool IsZeroTierIface(std::string_view name) {
  std::string n = base::AsciiLower(name);
  return n.find("zerotier") != std::string::npos || n.starts_with("feth") || n.starts_with("zt");
}

bool IsVirtualIface(std::string_view name) {
  std::string n = base::AsciiLower(name);
  for (std::string_view frag : kVirtualFragments) {
    if (n.find(frag) != std::string::npos) return true;
  }
  return IsZeroTierIface(name);
}

bool IsPrivateIPv4(std::span<const std::uint8_t> ip) {
  auto v4 = To4(ip);
  if (!v4) return false;
  const IPv4& a = *v4;
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

std::string networkCIDR(std::span<const std::uint8_t> ip, std::span<const std::uint8_t> mask) {
  auto a = To4(ip);
  auto m = To4(mask);
  if (!a || !m) return "";
  IPv4 net{};
  for (int i = 0; i < 4; ++i) net[i] = (*a)[i] & (*m)[i];
  int bits = prefixLength(*m);
  if (bits < 0) return fmt::format("{}/{:08x}", IPString(net), toU32(*m));
  return fmt::format("{}/{}", IPString(net), bits);
}

IPv4 broadcastOf(std::span<const std::uint8_t> ip, std::span<const std::uint8_t> mask) {
  auto a = To4(ip);
  auto m = To4(mask);
  if (!a || !m) return IPv4{255, 255, 255, 255};
  IPv4 out{};
  for (int i = 0; i < 4; ++i) out[i] = (*a)[i] | static_cast<std::uint8_t>(~(*m)[i]);
  return out;
}

std::optional<std::vector<Interface>> listInterfaces() {
  struct ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::nullopt;
  std::unique_ptr<struct ifaddrs, decltype(&::freeifaddrs)> guard(head, &::freeifaddrs);

  // The table has one entry per interface and address; gather them per
  // interface, interfaces in order of first appearance.
  std::vector<Interface> out;
  auto find = [&out](std::string_view name) -> Interface& {
    for (auto& i : out) {
      if (i.Name == name) return i;
    }
    Interface fresh;
    fresh.Name = std::string(name);
    return out.emplace_back(std::move(fresh));
  };
  for (const struct ifaddrs* e = head; e != nullptr; e = e->ifa_next) {
    if (e->ifa_name == nullptr) continue;
    Interface& iface = find(e->ifa_name);
    iface.Up = (e->ifa_flags & IFF_UP) != 0;
    iface.Loopback = (e->ifa_flags & IFF_LOOPBACK) != 0;
    if (e->ifa_addr == nullptr) continue;
    int family = e->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;  // link-layer entries
    IfaceAddr a;
    a.IP = base::platform::SockaddrIP(e->ifa_addr, family);
    a.Mask = base::platform::SockaddrIP(e->ifa_netmask, family);
    if (a.IP.empty()) continue;
    iface.Addrs.push_back(std::move(a));
  }
  return out;
}

std::vector<ZTAddr> walkInterfaces(const std::vector<Interface>& ifaces, const NamePredicate& accept) {
  std::vector<ZTAddr> out;
  for (const auto& iface : ifaces) {
    if (!iface.Up || iface.Loopback) continue;
    if (!accept(iface.Name)) continue;
    for (const auto& a : iface.Addrs) {
      if (a.Mask.empty()) continue;
      auto ip = To4(a.IP);
      if (!ip) continue;
      // The whole 169.0.0.0/8 block, not only link-local 169.254.0.0/16.
      if ((*ip)[0] == 169) continue;
      out.push_back(ZTAddr{iface.Name, *ip, networkCIDR(*ip, a.Mask), broadcastOf(*ip, a.Mask)});
    }
  }
  return out;
}

std::vector<ZTAddr> adaptersMatching(const NamePredicate& accept) {
  auto ifaces = listInterfaces();
  if (!ifaces) return {};
  return walkInterfaces(*ifaces, accept);
}

std::vector<ZTAddr> ZeroTierAddrs() { return adaptersMatching(IsZeroTierIface); }

std::vector<ZTAddr> AllIPv4Addrs() {
  return adaptersMatching([](std::string_view) { return true; });
}

std::vector<ZTAddr> lanFrom(const std::vector<ZTAddr>& zt, const std::vector<ZTAddr>& all) {
  std::set<std::string> ztText;
  for (const auto& a : zt) ztText.insert(IPString(a.IP));
  std::vector<ZTAddr> out;
  for (const auto& a : all) {
    if (ztText.contains(IPString(a.IP))) continue;
    if (IsVirtualIface(a.Iface)) continue;
    if (!IsPrivateIPv4(a.IP)) continue;
    out.push_back(a);
  }
  return out;
}

std::vector<ZTAddr> LANAddrs() { return lanFrom(ZeroTierAddrs(), AllIPv4Addrs()); }

std::string findZeroTierCliIn(const std::vector<std::string>& fixed, const char* searchPath) {
  for (const auto& p : fixed) {
    if (exists(p)) return p;
  }
  if (searchPath == nullptr) return "";
  std::string_view rest(searchPath);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Relative entries (an empty one means ".") would depend on the working
    // directory; only absolute ones count.
    if (dir.starts_with('/')) {
      std::string path(dir);
      if (path.back() != '/') path += '/';
      path += kZeroTierCliName;
      if (isExecutableFile(path)) return path;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

std::string FindZeroTierCli() {
  return findZeroTierCliIn({kZeroTierCliPaths.begin(), kZeroTierCliPaths.end()}, std::getenv("PATH"));
}

bool ZeroTierInstalled() { return !FindZeroTierCli().empty() || !ZeroTierAddrs().empty(); }

}  // namespace winsys
