/*
 * Checks interface classification, IPv4 arithmetic, the interface walk and the search for
 * zerotier-cli against literal tables and scratch files, so no test here reads the machine's own
 * interface list. Address text goes through ip() into the raw bytes that the tested functions
 * take. The walk tests chain the steps: a table becomes a list of all addresses and a ZeroTier
 * list, and lanFrom takes both to give the LAN addresses. The command-line tool tests build small
 * directory trees and pass the fixed places and search path in directly.
 */
#include "internal/winsys/iface.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/testing/scratch.h"
#include "internal/winsys/testing/iface_parts.h"

namespace winsys {
namespace {

// "10.1.2.3" as 4 bytes, "::ffff:10.1.2.3" or "fe80::1" as 16.
std::vector<std::uint8_t> ip(const char* text) {
  in_addr a4{};
  if (inet_pton(AF_INET, text, &a4) == 1) {
    auto* b = reinterpret_cast<const std::uint8_t*>(&a4);
    return {b, b + 4};
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text, &a6) == 1) {
    auto* b = reinterpret_cast<const std::uint8_t*>(&a6);
    return {b, b + 16};
  }
  ADD_FAILURE() << "bad address in test: " << text;
  return {};
}

// Mixed-case rows such as "ZT7abc" and "FETH0" pin matching that ignores case. Each ZeroTier row
// is also expected to be virtual, while the reverse does not hold: "docker0" is virtual only.
TEST(IfaceNames, ZeroTierAndVirtual) {
  static constexpr struct {
    const char* name;
    bool zerotier;
    bool isVirtual;
  } cases[] = {
      {"zt0", true, true},
      {"ZT7abc", true, true},
      {"zT1", true, true},
      {"feth1234", true, true},
      {"FETH0", true, true},
      {"ZeroTier One [8056c2e21c000001]", true, true},
      {"my-zerotier", true, true},  // anywhere in the name
      {"xzt0", false, false},       // zt only as a prefix
      {"xfeth0", false, false},
      {"en0", false, false},
      {"eth0", false, false},
      {"utun3", false, false},      // a tunnel matching no fragment is physical
      {"Wi-Fi", false, false},
      {"vEthernet (WSL)", false, true},
      {"vEthernet (Default Switch)", false, true},
      {"Hyper-V Virtual Ethernet Adapter", false, true},
      {"VMware Network Adapter VMnet8", false, true},
      {"vmnet1", false, true},
      {"VirtualBox Host-Only Network", false, true},
      {"vboxnet0", false, true},
      {"docker0", false, true},
      {"br-docker", false, true},
      {"WSL", false, true},
      {"TAP-Windows Adapter V9", false, true},
      {"tap0", false, false},  // the fragment is "tap-"
      {"tailscale0", false, true},
      {"WireGuard Tunnel", false, true},
      {"OpenVPN Wintun", false, true},
      {"Npcap Loopback Adapter", false, true},
      {"Loopback Pseudo-Interface 1", false, true},
      {"lo0", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsZeroTierIface(c.name), c.zerotier) << c.name;
    EXPECT_EQ(IsVirtualIface(c.name), c.isVirtual) << c.name;
  }
}

TEST(IfaceAddrs, PrivateRanges) {
  static constexpr struct {
    const char* addr;
    bool isPrivate;
  } cases[] = {
      {"10.0.0.0", true},         {"10.255.255.255", true},  {"9.255.255.255", false},
      {"11.0.0.1", false},        {"172.15.255.255", false}, {"172.16.0.0", true},
      {"172.31.255.1", true},     {"172.32.0.1", false},     {"192.168.0.1", true},
      {"192.168.255.255", true},  {"192.167.1.1", false},    {"192.169.1.1", false},
      {"100.64.1.2", false},      {"127.0.0.1", false},      {"169.254.1.1", false},
      {"0.0.0.0", false},         {"::ffff:10.1.2.3", true}, {"::ffff:172.20.0.1", true},
      {"::ffff:8.8.8.8", false},  {"::10.1.2.3", false},     {"fd00::1", false},
      {"fe80::1", false},         {"::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrivateIPv4(ip(c.addr)), c.isPrivate) << c.addr;
  // Lengths other than 4 and 16 must give false instead of reading bytes that aren't there.
  EXPECT_FALSE(IsPrivateIPv4({}));
  EXPECT_FALSE(IsPrivateIPv4(std::vector<std::uint8_t>{10, 0, 0}));
}

TEST(IfaceAddrs, NetworkAndBroadcast) {
  static constexpr struct {
    const char* addr;
    const char* mask;
    const char* cidr;
    const char* broadcast;
  } cases[] = {
      {"10.147.17.5", "255.255.255.0", "10.147.17.0/24", "10.147.17.255"},
      {"10.147.17.5", "255.255.0.0", "10.147.0.0/16", "10.147.255.255"},
      {"192.168.1.20", "255.255.252.0", "192.168.0.0/22", "192.168.3.255"},
      {"172.31.255.1", "255.240.0.0", "172.16.0.0/12", "172.31.255.255"},
      {"192.168.1.5", "255.255.255.252", "192.168.1.4/30", "192.168.1.7"},
      {"192.168.1.5", "255.255.255.254", "192.168.1.4/31", "192.168.1.5"},
      {"192.168.1.5", "255.255.255.255", "192.168.1.5/32", "192.168.1.5"},
      {"192.168.1.5", "0.0.0.0", "0.0.0.0/0", "255.255.255.255"},
      {"10.1.2.3", "255.0.255.0", "10.0.2.0/ff00ff00", "10.255.2.255"},
      // IPv4-mapped forms of the address and of the mask
      {"::ffff:10.147.17.5", "255.255.255.0", "10.147.17.0/24", "10.147.17.255"},
      {"10.147.17.5", "::ffff:255.255.255.0", "10.147.17.0/24", "10.147.17.255"},
      // not IPv4
      {"fe80::1", "255.255.255.0", "", "255.255.255.255"},
      {"10.147.17.5", "ffff:ffff:ffff:ffff::", "", "255.255.255.255"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(networkCIDR(ip(c.addr), ip(c.mask)), c.cidr) << c.addr << " " << c.mask;
    EXPECT_EQ(IPString(broadcastOf(ip(c.addr), ip(c.mask))), c.broadcast) << c.addr << " " << c.mask;
  }
}

TEST(IfaceAddrs, HostCIDR) {
  // The record is built without a mask, so the /24 has to come from its network text, while the
  // host part comes from the address.
  ZTAddr a{"zt0", {10, 147, 17, 5}, "10.147.17.0/24", {10, 147, 17, 255}};
  EXPECT_EQ(a.HostCIDR(), "10.147.17.5/24");
}

// The walk's rules over a listed table, including the forms a real system
// rarely hands out (mapped addresses, missing masks).
TEST(IfaceWalk, SkipsAndOrder) {
  // A null mask becomes an empty vector, the listed form of "no mask"; it must not reach ip(),
  // which needs real text.
  auto v = [](const char* a, const char* m) { return IfaceAddr{ip(a), m ? ip(m) : std::vector<std::uint8_t>{}}; };
  std::vector<Interface> table = {
      {"lo0", true, true, {v("127.0.0.1", "255.0.0.0"), v("10.9.9.9", "255.255.255.0")}},
      {"zt3", true, false,
       {v("10.147.17.5", "255.255.0.0"), v("fd00::5", "ffff:ffff:ffff:ffff::"),
        v("10.147.20.1", "255.255.255.0")}},
      {"en0", true, false,
       {v("169.254.10.1", "255.255.0.0"), v("169.1.2.3", "255.255.0.0"), v("192.168.1.20", nullptr),
        v("::ffff:192.168.1.21", "::ffff:255.255.255.0"), v("192.168.1.22", "255.255.255.0")}},
      {"en1", false, false, {v("192.168.5.5", "255.255.255.0")}},
      {"feth9", true, false, {v("10.147.17.5", "255.255.0.0")}},
  };
  // Accepting every name leaves only the walk's own skip rules at work.
  auto all = walkInterfaces(table, [](std::string_view) { return true; });
  std::vector<ZTAddr> want = {
      {"zt3", {10, 147, 17, 5}, "10.147.0.0/16", {10, 147, 255, 255}},
      {"zt3", {10, 147, 20, 1}, "10.147.20.0/24", {10, 147, 20, 255}},
      {"en0", {192, 168, 1, 21}, "192.168.1.0/24", {192, 168, 1, 255}},
      {"en0", {192, 168, 1, 22}, "192.168.1.0/24", {192, 168, 1, 255}},
      {"feth9", {10, 147, 17, 5}, "10.147.0.0/16", {10, 147, 255, 255}},
  };
  EXPECT_EQ(all, want);

  auto zt = walkInterfaces(table, IsZeroTierIface);
  // Two addresses from zt3 and one from feth9. This has to be an ASSERT because the next lines
  // index into the list.
  ASSERT_EQ(zt.size(), 3u);
  EXPECT_EQ(zt[0].Iface, "zt3");
  EXPECT_EQ(zt[2].Iface, "feth9");

  auto lan = lanFrom(zt, all);
  ASSERT_EQ(lan.size(), 2u);
  EXPECT_EQ(IPString(lan[0].IP), "192.168.1.21");
  EXPECT_EQ(IPString(lan[1].IP), "192.168.1.22");
}

TEST(IfaceWalk, LANRule) {
  // Network and broadcast stay blank, so the outcome can rest only on interface name and address.
  auto a = [](const char* iface, IPv4 ip) { return ZTAddr{iface, ip, "", {}}; };
  std::vector<ZTAddr> zt = {a("feth0", {10, 0, 0, 1})};
  std::vector<ZTAddr> all = {
      a("feth0", {10, 0, 0, 1}),
      a("en0", {10, 0, 0, 1}),            // same text as a ZeroTier address, other interface
      a("en0", {192, 168, 1, 20}),        // kept
      a("en0", {100, 64, 1, 2}),          // shared space, not private
      a("en1", {172, 32, 0, 1}),          // not private
      a("en1", {172, 31, 255, 1}),        // kept: second interface, second address
      a("vEthernet (WSL)", {172, 20, 0, 1}),
      a("VMnet8", {192, 168, 80, 1}),
      a("Docker0", {172, 17, 0, 1}),
      a("utun2", {192, 168, 3, 3}),       // kept: matches no fragment
  };
  auto lan = lanFrom(zt, all);
  std::vector<ZTAddr> want = {a("en0", {192, 168, 1, 20}), a("en1", {172, 31, 255, 1}),
                              a("utun2", {192, 168, 3, 3})};
  EXPECT_EQ(lan, want);
}

// A folder of the test's own with executable stand-ins in it.
class TempDir : public base::testing::TempDir {
 public:
  // Creates missing parent folders, then a stub script. The explicit chmod makes the mode exact
  // whatever the umask, and gives the execute bit that a newly written file lacks.
  std::string file(const std::string& rel, mode_t mode) const {
    std::string p = path() + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
    return p;
  }
};

TEST(ZeroTierCli, FixedPathsThenSearchPath) {
  TempDir d;
  // Only the path is built here; the file is never created, so this fixed place always misses.
  std::string fixedA = d.path() + "/fixed-a/zerotier-cli";
  std::string fixedB = d.file("fixed-b/zerotier-cli", 0644);  // existence is enough
  std::string inPath = d.file("bin2/zerotier-cli", 0755);
  d.file("bin1/zerotier-cli", 0644);                          // not executable
  std::filesystem::create_directories(d.path() + "/bin0/zerotier-cli");  // a directory
  // The directory and the non-executable file come before the real match, so a search that stops
  // at the first matching name would give the wrong answer.
  std::string search = d.path() + "/bin0:" + d.path() + "/bin1:" + d.path() + "/bin2";

  // An existing fixed place wins even though the search path holds an executable one.
  EXPECT_EQ(findZeroTierCliIn({fixedA, fixedB}, search.c_str()), fixedB);
  EXPECT_EQ(findZeroTierCliIn({fixedA}, search.c_str()), inPath);
  EXPECT_EQ(findZeroTierCliIn({fixedA}, (d.path() + "/bin0:" + d.path() + "/bin1").c_str()), "");
  EXPECT_EQ(findZeroTierCliIn({fixedA}, nullptr), "");
  EXPECT_EQ(findZeroTierCliIn({fixedA}, ""), "");
}

TEST(ZeroTierCli, RelativeSearchEntriesAreIgnored) {
  TempDir d;
  d.file("zerotier-cli", 0755);
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // Inside this folder an empty entry or "." would find the executable, so an empty result shows
  // that such entries were skipped and not merely missed.
  ASSERT_EQ(::chdir(d.path().c_str()), 0);
  std::string got = findZeroTierCliIn({}, ":.:bin");
  // The working directory belongs to the whole process, so it is restored before the result is
  // checked and before the scratch folder goes away.
  EXPECT_EQ(::chdir(old), 0);
  EXPECT_EQ(got, "");
}

}  // namespace
}  // namespace winsys
