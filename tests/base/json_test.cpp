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

}  // namespace
}  // namespace ovl
