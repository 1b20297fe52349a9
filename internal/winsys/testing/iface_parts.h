// The pieces of the interface operations (iface.h), each over data given
// to it, so that tests can try them on tables of their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/winsys/iface.h"

namespace winsys {

// One address of an interface as listed: 4 or 16 bytes each; `Mask` is
// empty when the address carries none.
struct IfaceAddr {
  std::vector<std::uint8_t> IP;
  std::vector<std::uint8_t> Mask;
};
// One interface as listed, with its addresses in listing order.
struct Interface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::vector<IfaceAddr> Addrs;
};

// The system's interface table; nullopt when it can't be read.
std::optional<std::vector<Interface>> listInterfaces();
// The interface walk of adaptersMatching over a given table.
std::vector<ZTAddr> walkInterfaces(const std::vector<Interface>& ifaces, const NamePredicate& accept);
// The LAN rule over given ZeroTier and all-interface lists.
std::vector<ZTAddr> lanFrom(const std::vector<ZTAddr>& zt, const std::vector<ZTAddr>& all);
// FindZeroTierCli with the fixed places and the search path (a PATH value;
// null when unset) given.
std::string findZeroTierCliIn(const std::vector<std::string>& fixed, const char* searchPath);

}  // namespace winsys
