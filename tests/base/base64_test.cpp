/*
 * Checks the encoder and decoder against fixed tables: good pairs must convert both ways, and bad
 * text must give the exact error with the offset the decoder reports.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace ovl {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardAlphabetWithPadding) {
  // The last row yields both + and / of the standard alphabet. Its length of 4 is given because a
  // plain C string would end at the zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(Base64Encode(raw), text) << text;
    auto back = Base64Decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error().Message();
    EXPECT_EQ(*back, raw) << text;
  }
  auto wrapped = Base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, "foobar");
}

TEST(Base64, RefusesWhatIsNotBase64) {
  // Missing padding is noticed at the end: for the 6 characters of Zm9vYg the offset is 6.
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v!mFy", "illegal base64 data at input byte 4"},
      {"Zm9vYg", "illegal base64 data at input byte 6"},  // padding missing
      {"Zg===", "illegal base64 data at input byte 4"},   // too much padding
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after the end
      {"Zm9-", "illegal base64 data at input byte 3"},      // the URL alphabet
  };
  for (const auto& [text, message] : cases) {
    auto r = Base64Decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), message) << text;
  }
}

}  // namespace
}  // namespace ovl
