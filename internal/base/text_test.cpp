// Case folding, trimming, query encoding and errors.
#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/base/fold.h"
#include "internal/base/url.h"

namespace base {
namespace {

// Simple folding maps one code point to one, so ß never equals SS, while final ς and σ both match
// Σ. The Kelvin sign takes three bytes and k one, so differing byte lengths don't rule out
// equality. A leading space counts.
TEST(Fold, EqualFoldUsesUnicodeSimpleFolding) {
  static const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"hp laserjet", "HP LaserJet", true},
      {"hp laserjet", " HP LaserJet", false},
      {"ÄRGER", "ärger", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"\xE2\x84\xAA", "k", true},  // KELVIN SIGN
      {"Straße", "STRASSE", false},  // full folding is not simple folding
      {"打印机", "打印机", true},
      {"a", "ab", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// Unicode spaces of several bytes are trimmed whole, inner spaces stay, and text of spaces alone
// becomes empty.
TEST(Fold, TrimSpace) {
  EXPECT_EQ(TrimSpace("  \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xE3\x80\x80key\xC2\xA0"), "key");  // ideographic space, no-break space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("中"), "中");
}

// Keys come out sorted, not in the order added; a space becomes +, & becomes %26, and an empty
// value keeps its equals sign.
TEST(Url, EncodeSortsKeysAndUsesFormEncoding) {
  Query q;
  q.Add("printer", "HP LaserJet 1020");
  q.Add("doc", "报告 & 总结.pdf");
  q.Add("from", "");
  q.Add("copies", "2");
  EXPECT_EQ(q.Encode(),
            "copies=2&doc=%E6%8A%A5%E5%91%8A+%26+%E6%80%BB%E7%BB%93.pdf&from=&printer=HP+LaserJet+1020");
}

// An invalid escape or a semicolon drops just that pair. A bare `c` is present, and `=v` is stored
// under the empty key.
TEST(Url, ParseQueryTakesFirstValueAndSkipsBrokenPairs) {
  Query q = ParseQuery("a=1&a=2&b=x+y%21&bad=%zz&c&d;e=1&=v");
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.Get("b"), "x y!");
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_TRUE(q.Has("c"));
  EXPECT_FALSE(q.Has("d;e"));
  EXPECT_EQ(q.Get(""), "v");
  EXPECT_EQ(q.Get("missing"), "");
}

// The wrapper takes over its cause's code, 5 here.
TEST(ErrorValue, WrapKeepsTheCause) {
  Error cause("lpadmin: exit status 1", 5);
  Error e = Error::Wrap("添加本机打印机失败", cause);
  EXPECT_EQ(e.message(), "添加本机打印机失败: lpadmin: exit status 1");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "lpadmin: exit status 1");
  EXPECT_TRUE(e.Is(5));
  EXPECT_EQ(e.code(), 5);
}

}  // namespace
}  // namespace base
