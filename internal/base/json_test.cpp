#include "internal/base/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace base::json {
namespace {

TEST(Json, DumpEscapesMarkupAndReplacesInvalidUTF8) {
  Value v = Value::object();
  v["b"] = "<a href=\"x\">&amp;</a>";
  v["a"] = std::string("ok\xff\xfe" "end");
  v["c"] = "中文";
  EXPECT_EQ(Dump(v),
            "{\"b\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\","
            "\"a\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD" "end\",\"c\":\"中文\"}");
}

TEST(Json, NullAndEmptyListsSurviveARoundTrip) {
  struct Rec {
    std::optional<std::vector<std::string>> list;
  };
  for (const char* text : {"{\"list\":null}", "{\"list\":[]}", "{\"list\":[\"x\"]}"}) {
    auto v = Parse(text);
    ASSERT_TRUE(v) << text;
    Rec r;
    Reader rd(*v, "Rec");
    rd.Field("list", r.list);
    ASSERT_TRUE(rd.Done());
    Value out = Value::object();
    out["list"] = StringList(r.list);
    EXPECT_EQ(Dump(out), text);
  }
}

TEST(Json, ReaderRules) {
  // Absent keys and null give zero values, unknown keys are ignored.
  auto v = Parse(R"({"s":null,"extra":{"deep":[1,2]},"n":7})");
  ASSERT_TRUE(v);
  std::string s = "keep";
  int n = 0;
  bool b = true;
  Reader r(*v, "Rec");
  r.Field("s", s);
  r.Field("n", n);
  r.Field("missing", b);
  EXPECT_TRUE(r.Done());
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(b);

  // A value of the wrong type is an error.
  static const struct {
    const char* text;
  } wrong[] = {{R"({"n":"7"})"}, {R"({"n":1.5})"}, {R"({"n":99999999999})"}, {R"({"n":true})"}};
  for (const auto& c : wrong) {
    auto w = Parse(c.text);
    ASSERT_TRUE(w);
    int x = 0;
    Reader rw(*w, "Rec");
    rw.Field("n", x);
    EXPECT_FALSE(rw.Done()) << c.text;
  }
  // Not an object at all.
  auto arr = Parse("[1]");
  ASSERT_TRUE(arr);
  Reader ra(*arr, "Rec");
  EXPECT_FALSE(ra.Done());
}

TEST(Json, ParseNeverThrows) {
  for (const char* text : {"", "{", "{\"a\":}", "nul", "\xff\xfe"}) {
    EXPECT_FALSE(Parse(text)) << text;
  }
  auto v = Parse("{\"a\":\"x\xffy\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"].get<std::string>(), "x\xEF\xBF\xBDy");
}

// Both directions replace a broken sequence by the same rule: one U+FFFD per
// longest start of a well-formed sequence, one per byte that starts none.
TEST(Json, WriterAndReaderReplaceBrokenUTF8Alike) {
  static const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"a\xE4\xB8z", "a\uFFFDz"},                  // a three-byte sequence cut short: one
      {"\xE4\xB8", "\uFFFD"},                      // ... also at the very end
      {"\xF0\x9F\x98", "\uFFFD"},                 // a four-byte one cut short
      {"\xC0\xAF", "\uFFFD\uFFFD"},               // overlong: C0 starts nothing
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},   // E0 needs A0..BF next
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},   // a surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80\x80", "\uFFFD\uFFFD"},               // stray continuation bytes
      {"\xE4\xB8\xAD\xFF", "中\uFFFD"},
  };
  for (const auto& c : cases) {
    const std::string want = c.want;  // \uFFFD in a literal is the character itself
    EXPECT_EQ(ValidUTF8(c.in), want) << c.want;
    // Writer: a value that holds the raw bytes.
    EXPECT_EQ(Dump(Value(std::string(c.in))), "\"" + want + "\"") << c.want;
    // Reader: the raw bytes inside JSON text.
    auto v = Parse("\"" + std::string(c.in) + "\"");
    ASSERT_TRUE(v) << c.want;
    EXPECT_EQ(v->get<std::string>(), want) << c.want;
  }
}

TEST(Json, ObjectsKeepKeyOrderAndTheLastOfARepeatedKey) {
  // Small objects and ones large enough to be indexed while parsed.
  for (int n : {3, 40}) {
    std::string text = "{";
    std::string want = "{";
    for (int i = 0; i < n; ++i) {
      text += fmt::format("\"k{}\":{},", n - i, i);
      want += fmt::format("\"k{}\":{},", n - i, i == 1 ? 99 : i);
    }
    text += "\"k" + std::to_string(n - 1) + "\":99,\"z\":{\"k1\":[1,{\"a\":null}]}}";
    want += "\"z\":{\"k1\":[1,{\"a\":null}]}}";
    auto v = Parse(text);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(Dump(*v), want);
    EXPECT_EQ((*v)["k" + std::to_string(n - 1)], 99);
  }
  auto scalar = Parse(" 7 ");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(Dump(*scalar), "7");
  auto bad = Parse("{\"a\":1,}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("JSON 格式不对: parse error at line 1, column 8: syntax error"))
      << bad.error().message();
}

}  // namespace
}  // namespace base::json
