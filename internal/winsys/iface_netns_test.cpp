// The interface walk against real interfaces, in a network namespace made
// for the test.
// ctest: labels=netns timeout=120
#include <gtest/gtest.h>

#include "internal/winsys/iface.h"
#include "internal/winsys/testing/netns.h"

namespace winsys {
namespace {

std::string lines(const std::vector<ZTAddr>& list) {
  std::string out;
  for (const auto& a : list) {
    out += a.Iface + " " + IPString(a.IP) + " " + a.CIDR + " " + IPString(a.Broadcast) + "\n";
  }
  return out;
}

// Adds an interface with no peer: a dummy one where the kernel has them,
// else an empty bridge.
std::string addLink(const nstest::Netns& ns, const std::string& name) {
  if (ns.Ip({"link", "add", name, "type", "dummy"}).empty()) return "";
  return ns.Ip({"link", "add", name, "type", "bridge"});
}

TEST(IfaceNetns, WalkOverRealInterfaces) {
  std::string why;
  auto ns = nstest::Netns::Make("iface", &why);
  if (!ns) GTEST_SKIP() << why;

  // name, up, addresses (in the order they are added)
  struct Link {
    std::string name;
    bool up;
    std::vector<std::string> addrs;
  };
  const std::vector<Link> links = {
      {"zt0", true, {"10.147.17.5/16"}},
      {"feth1234", true, {"10.200.0.7/24"}},
      {"ZeroTierOne", true, {"172.22.1.1/24", "10.147.17.5/16"}},
      {"eth0", true, {"192.168.1.20/24", "172.31.255.1/16", "10.1.0.2/8"}},
      {"eth1", true, {"100.64.1.2/10", "172.32.0.1/16", "10.200.0.7/24"}},
      {"vEthernet1", true, {"192.168.99.1/24"}},
      {"docker0", true, {"172.17.0.1/16"}},
      {"down0", false, {"192.168.60.1/24"}},
      {"ZTdown", false, {"10.147.99.1/24"}},
      {"v6only", true, {"fd00::1/64"}},
      {"ll0", true, {"169.254.3.4/16", "169.1.2.3/16"}},
      {"utun3", true, {"192.168.3.2/30"}},
  };
  for (const auto& l : links) {
    std::string err = addLink(*ns, l.name);
    for (const auto& a : l.addrs) {
      if (err.empty()) err = ns->Ip({"addr", "add", a, "dev", l.name});
    }
    if (err.empty() && l.up) err = ns->Ip({"link", "set", l.name, "up"});
    if (!err.empty()) GTEST_SKIP() << "can't build the test's interfaces: " << err;
  }
  // A private address on the loopback interface must not count either.
  if (auto err = ns->Ip({"addr", "add", "192.168.200.1/24", "dev", "lo"}); !err.empty()) GTEST_SKIP() << err;

  auto r = nstest::InNetns(ns->name(), [] {
    return "zt\n" + lines(ZeroTierAddrs()) + "lan\n" + lines(LANAddrs()) + "all\n" + lines(AllIPv4Addrs()) +
           "installed " + (ZeroTierInstalled() ? "yes" : "no") + "\n";
  });
  ASSERT_TRUE(r.ok) << r.error;

  EXPECT_EQ(r.out,
            "zt\n"
            "zt0 10.147.17.5 10.147.0.0/16 10.147.255.255\n"
            "feth1234 10.200.0.7 10.200.0.0/24 10.200.0.255\n"
            "ZeroTierOne 172.22.1.1 172.22.1.0/24 172.22.1.255\n"
            "ZeroTierOne 10.147.17.5 10.147.0.0/16 10.147.255.255\n"
            "lan\n"
            "eth0 192.168.1.20 192.168.1.0/24 192.168.1.255\n"
            "eth0 172.31.255.1 172.31.0.0/16 172.31.255.255\n"
            "eth0 10.1.0.2 10.0.0.0/8 10.255.255.255\n"
            "utun3 192.168.3.2 192.168.3.0/30 192.168.3.3\n"
            "all\n"
            "zt0 10.147.17.5 10.147.0.0/16 10.147.255.255\n"
            "feth1234 10.200.0.7 10.200.0.0/24 10.200.0.255\n"
            "ZeroTierOne 172.22.1.1 172.22.1.0/24 172.22.1.255\n"
            "ZeroTierOne 10.147.17.5 10.147.0.0/16 10.147.255.255\n"
            "eth0 192.168.1.20 192.168.1.0/24 192.168.1.255\n"
            "eth0 172.31.255.1 172.31.0.0/16 172.31.255.255\n"
            "eth0 10.1.0.2 10.0.0.0/8 10.255.255.255\n"
            "eth1 100.64.1.2 100.64.0.0/10 100.127.255.255\n"
            "eth1 172.32.0.1 172.32.0.0/16 172.32.255.255\n"
            "eth1 10.200.0.7 10.200.0.0/24 10.200.0.255\n"
            "vEthernet1 192.168.99.1 192.168.99.0/24 192.168.99.255\n"
            "docker0 172.17.0.1 172.17.0.0/16 172.17.255.255\n"
            "utun3 192.168.3.2 192.168.3.0/30 192.168.3.3\n"
            "installed yes\n");
}

TEST(IfaceNetns, NothingButLoopback) {
  std::string why;
  auto ns = nstest::Netns::Make("iface", &why);
  if (!ns) GTEST_SKIP() << why;
  auto r = nstest::InNetns(ns->name(), [] {
    return "zt\n" + lines(ZeroTierAddrs()) + "lan\n" + lines(LANAddrs()) + "installed " +
           (ZeroTierInstalled() == !FindZeroTierCli().empty() ? "as the tool says" : "wrong") + "\n";
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "zt\nlan\ninstalled as the tool says\n");
}

}  // namespace
}  // namespace winsys
