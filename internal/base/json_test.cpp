#include "internal/base/json.h"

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

}  // namespace
}  // namespace base::json
