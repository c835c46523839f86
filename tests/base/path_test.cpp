#include "base/path.h"

#include <gtest/gtest.h>

#include <string>

namespace ovl {
namespace {

TEST(CleanPath, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"a//b", "a/b"},     {"./a/./b/", "a/b"}, {"a/../b", "b"},       {"a/../../b", "../b"},
      {"../../a", "../../a"}, {"/../a", "/a"}, {"/", "/"},         {"//a/", "/a"},        {"a/b/..", "a"},
      {"..", ".."},        {"a/..", "."},       {"x..y/.z", "x..y/.z"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(ReservedName, Table) {
  struct {
    const char* element;
    bool reserved;
  } cases[] = {{"con.txt", true},   {"Nul", true},     {"aux .json", true}, {"com1.tar.gz", true},
               {"COM9", true},      {"lpt1", true},    {"CONIN$", true},    {"conout$.x", true},
               {"COM0", false},     {"LPT10", false},  {"console", false},  {"auxiliary.cfg", false},
               {" con", false},     {"prn.", true},    {"", false},         {"comx", false},
               {"lpt5 .log", true}, {"CONINS", false}, {"conoutx", false}};
  for (const auto& c : cases) EXPECT_EQ(ReservedName(c.element), c.reserved) << c.element;
}

TEST(SafeJoin, JoinsLocalPaths) {
  const std::filesystem::path root = "/game/libraries";
  const char* good[] = {"org/ow2/asm/asm/9.7/asm-9.7.jar", "a", "x..y/z", "1.21.1/1.21.1.jar", "\u00e4/\xff.jar"};
  for (const char* p : good) {
    auto r = SafeJoin(root, p);
    ASSERT_TRUE(r) << p << ": " << r.error().Message();
    EXPECT_EQ(*r, root / p);
  }
}

TEST(SafeJoin, RefusesHostilePaths) {
  const std::string hostile[] = {
      "",
      ".",
      "..",
      "../x.jar",
      "a/../../b",
      "../../../../tmp/evil.jar",
      "a/..",
      "a/./b",
      "a//b",
      "a/",
      "/etc/passwd",
      "//server/share/x",
      "a\\..\\..\\b",
      "..\\x",
      "C:x",
      "C:/Windows/x.dll",
      "c:\\x",
      "mods/a:stream",
      std::string("a\0b", 3),
      std::string("\0", 1),
      "a/\x01/b",
      "x\x7f",
      "con",
      "lib/nul.jar",
      "lib/CONOUT$.log",
      "a/com9 .x",
      "x.",
      "x ",
      "a*b",
  };
  for (const std::string& p : hostile) {
    auto r = SafeJoin("/game/versions", p);
    ASSERT_FALSE(r) << p;
    auto* e = as<UnsafePathError>(r.error());
    ASSERT_NE(e, nullptr) << p;
    EXPECT_EQ(e->Path, p);
    EXPECT_TRUE(r.error().Message().starts_with("unsafe path \"")) << r.error().Message();
  }
}

}  // namespace
}  // namespace ovl
