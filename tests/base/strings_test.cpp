#include "base/strings.h"

#include <gtest/gtest.h>

namespace ovl {
namespace {

TEST(FoldCase, UnicodeSimpleLowerCase) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Mods/Shaders.JAR", "mods/shaders.jar"},
      {"\u00c4\u00d6\u00dc", "\u00e4\u00f6\u00fc"},          // Latin-1 letters
      {"\u0391\u03a9", "\u03b1\u03c9"},                      // Greek
      {"\u0416\u0401", "\u0436\u0451"},                      // Cyrillic
      {"\u1e9e", "\u00df"},                                  // capital sharp s: one code point, no expansion
      {"\xef\xbc\xa1", "\xef\xbd\x81"},                      // full-width A
      {"\u00df\u4e2d\u6587", "\u00df\u4e2d\u6587"},          // nothing to fold
      {"A\xffZ", "a\xffz"},                                  // a stray byte is kept
      {"\xc3", "\xc3"},                                      // a cut sequence is kept
      {"\xed\xa0\x80X", "\xed\xa0\x80x"},                    // an encoded surrogate is not UTF-8
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldCase(c.in), c.want) << c.in;
}

TEST(FoldCase, EqualFoldUnicodeAgainstAsciiEqualFold) {
  EXPECT_TRUE(EqualFoldUnicode("mods/\u00c4.jar", "MODS/\u00e4.JAR"));
  EXPECT_FALSE(EqualFold("mods/\u00c4.jar", "mods/\u00e4.jar"));  // protocol text folds A-Z only
  EXPECT_TRUE(EqualFold("Content-Range", "content-range"));
  EXPECT_FALSE(EqualFoldUnicode("mods/a.jar", "mods/b.jar"));
  EXPECT_FALSE(EqualFoldUnicode("\xff", "\xfe"));
  EXPECT_EQ(AsciiLower("ABC\u00c4"), "abc\u00c4");
}

TEST(TrimSpace, Cases) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fx y\f\v\n\r\t "), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("a"), "a");
}

TEST(ParseInt, Cases) {
  struct {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"120", 120},
      {"+7", 7},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ovl
