#include "base/json.h"

#include <gtest/gtest.h>

namespace ovl {
namespace {

TEST(Json, FindMatchesExactFirstThenIgnoringCase) {
  auto doc = json::Parse(R"({"GameDir": "a", "gamedir": "b", "Other": 1})").value();
  EXPECT_EQ(json::Find(doc, "gamedir")->get<std::string>(), "b");
  EXPECT_EQ(json::Find(doc, "GAMEDIR")->get<std::string>(), "a");  // first in key order
  EXPECT_EQ(json::Find(doc, "missing"), nullptr);
}

TEST(Json, ReaderKeepsFirstTypeErrorAndGoesOn) {
  auto doc = json::Parse(R"({"a": "text", "b": 7, "c": true, "d": 1.5, "e": null, "f": ["x", 2]})").value();
  json::Reader r(doc, "T");
  int a = 1, b = 0, d = 3;
  bool c = false;
  std::string e = "kept";
  std::optional<std::vector<std::string>> f;
  r.Get("a", a);
  r.Get("b", b);
  r.Get("c", c);
  r.Get("d", d);
  r.Get("e", e);
  r.Get("f", f);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 7);
  EXPECT_TRUE(c);
  EXPECT_EQ(d, 3);
  EXPECT_EQ(e, "kept");
  EXPECT_FALSE(f);
  ASSERT_TRUE(r.Err());
  EXPECT_EQ(r.Err().Message(), "json: cannot unmarshal string into field T.a of type int64");
}

TEST(Json, DumpKeepsOrderAndUnicode) {
  json::Ordered o = json::Ordered::object();
  o["z"] = "é";
  o["a"] = json::Ordered::array();
  EXPECT_EQ(json::Dump(o), "{\n  \"z\": \"é\",\n  \"a\": []\n}");
}

// Arrays and objects nested n deep, with a value at the bottom.
std::string nested(int n, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  s += "1";
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

TEST(Json, NestingIsLimited) {
  const int limit = json::kMaxDepth;
  struct row {
    std::string name, text;
    bool ok;
  } rows[] = {
      {"arrays at the limit", nested(limit), true},
      {"arrays past the limit", nested(limit + 1), false},
      {"objects at the limit", nested(limit, R"({"a":)", "}"), true},
      {"objects past the limit", nested(limit + 1, R"({"a":)", "}"), false},
      {"mixed past the limit", nested((limit + 1) / 2 + 1, R"([{"a":)", "}]"), false},
      {"brackets in strings do not count", "[\"" + std::string(4 * limit, '[') + "\"]", true},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(4 * limit, '{') + "\"]", true},
      {"an escaped backslash does not", "[\"\\\\\"," + nested(limit) + "]", false},
      {"siblings are not depth", "[" + nested(limit - 1) + "," + nested(limit - 1) + "]", true},
      {"open brackets only, megabytes of them", std::string(8 << 20, '['), false},
      {"unclosed past the limit, then garbage", std::string(limit + 1, '[') + "x", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto doc = json::Parse(r.text);
    ASSERT_EQ(doc.has_value(), r.ok) << (doc ? "" : doc.error().Message());
    if (!r.ok) {
      EXPECT_TRUE(is(doc.error(), json::ErrTooDeep));
      EXPECT_EQ(doc.error().Message(), "json: nesting too deep");
    }
  }
  // Malformed text within the limit is still the parser's own error.
  auto bad = json::Parse(nested(3) + "]");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(is(bad.error(), json::ErrTooDeep));
  EXPECT_TRUE(bad.error().Message().starts_with("invalid JSON: ")) << bad.error().Message();
}

TEST(Json, NestingLimitCanBeRaised) {
  const std::string deep = nested(2000);
  EXPECT_FALSE(json::Parse(deep));
  auto doc = json::Parse(deep, 2000);
  ASSERT_TRUE(doc) << doc.error().Message();
  const json::Json* v = &*doc;
  for (int i = 0; i < 2000; ++i) v = &(*v)[0];
  EXPECT_EQ(*v, 1);
}

}  // namespace
}  // namespace ovl
