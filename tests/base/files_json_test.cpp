#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "platform/fs.h"
#include "support/tempdir.h"

namespace ovl {
namespace {

using testing::TempDir;

TEST(Files, AtomicWriteReplacesWholeFileWithMode) {
  TempDir dir;
  auto p = dir / "f.json";
  testing::WriteAll(p, "old contents that are longer");
  testing::WriteAll(dir / "f.json.tmp", "stale temporary");
  std::filesystem::permissions(dir / "f.json.tmp", std::filesystem::perms::all);
  ASSERT_TRUE(WriteFileAtomic(p, "new", 0600));
  EXPECT_EQ(testing::ReadAll(p), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "f.json.tmp"));
  EXPECT_EQ(platform::FileMode(p).value(), 0600u);
}

TEST(Files, FailedRenameLeavesTargetUnchanged) {
  TempDir dir;
  auto p = dir / "target";
  std::filesystem::create_directories(p / "child");  // a non-empty directory cannot be renamed over
  auto r = WriteFileAtomic(p, "data", 0644);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::is_directory(p / "child"));
}

TEST(Files, ReadMissingIsNotExist) {
  TempDir dir;
  auto r = ReadFile(dir / "absent");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrNotExist));
  EXPECT_NE(r.error().Message().find("no such file or directory"), std::string::npos);
}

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
