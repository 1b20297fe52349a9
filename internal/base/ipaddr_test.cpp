/*
 * Pins down which typed pieces survive as extra addresses and which text counts as an IP literal.
 * The table covers mixed separators, ports, leading zeros, kept duplicates and mapped IPv6.
 */
#include "internal/base/ipaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace base {
namespace {

TEST(ExtraAddrs, ParsedAsTyped) {
  static const struct {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"192.168.1.20，192.168.1.21、 10.0.0.5,bad", {"192.168.1.20", "192.168.1.21", "10.0.0.5"}},
      {"192.168.1.20:9640 192.168.1.21", {"192.168.1.21"}},
      {"192.168.01.20 10.0.0.1", {"10.0.0.1"}},
      {"10.0.0.1\u300010.0.0.2\t10.0.0.1\n", {"10.0.0.1", "10.0.0.2", "10.0.0.1"}},
      {"::ffff:10.1.2.3 ::1 fe80::1 office-pc 256.1.1.1", {"10.1.2.3"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseExtraAddrs(c.text), c.want) << c.text;
  }
  // A literal here, though ParseExtraAddrs drops it as not IPv4.
  EXPECT_TRUE(IsIPLiteral("fe80::1"));
  EXPECT_FALSE(IsIPLiteral("fe80::1%en0"));
  EXPECT_FALSE(IsIPLiteral("10.0.0.010"));
  // inet_pton stops at a NUL byte; the text as a whole is no address.
  const std::string_view withNul("::ffff:1.2.3.4\0junk", 19);
  // The explicit length 19 (14 + NUL + 4) keeps the bytes after the NUL in the view.
  EXPECT_EQ(ParseExtraAddrs(withNul), std::vector<std::string>{});
  EXPECT_FALSE(IsIPLiteral(std::string_view("::1\0", 4)));
}

}  // namespace
}  // namespace base
