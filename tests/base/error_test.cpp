#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace ovl {
namespace {

inline const Sentinel errTest{"test sentinel"};

class codeError final : public ErrorBase {
 public:
  explicit codeError(int c) : code(c) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, WrappingKeepsCausesReachable) {
  Error kind = MakeError<codeError>(404);
  Error chain = Errorf("outer: %w", Errorf("middle %d: %w", 2, kind));
  EXPECT_EQ(chain.Message(), "outer: middle 2: code 404");
  ASSERT_NE(as<codeError>(chain), nullptr);
  EXPECT_EQ(as<codeError>(chain)->code, 404);
  EXPECT_TRUE(is(chain, kind));

  // %v prints the message but cuts the chain.
  Error flat = Errorf("outer: %v", kind);
  EXPECT_EQ(flat.Message(), "outer: code 404");
  EXPECT_EQ(as<codeError>(flat), nullptr);
  EXPECT_FALSE(is(flat, kind));
}

TEST(Error, SentinelsCompareByIdentityNotMessage) {
  Error same = errTest;
  Error lookalike = Error::New("test sentinel");
  EXPECT_TRUE(is(Errorf("a: %w", same), errTest));
  EXPECT_FALSE(is(lookalike, errTest));
  EXPECT_FALSE(is(Error(), errTest));
  EXPECT_TRUE(is(Errorf("two causes: %w, %w", lookalike, Errorf("x: %w", errTest)), errTest));
}

TEST(Format, GoVerbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s=%d", "n", -42), "n=-42"},
      {Sprintf("%v %v", true, 3.5), "true 3.5"},
      {Sprintf("%x", std::string_view("\x01\xab", 2)), "01ab"},
      {Sprintf("%d%%", 100u), "100%"},
      {Sprintf("%s %s", "only"), "only %!s(MISSING)"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%.1f MB", 1234567 / 1e6), "1.2 MB"},
      {Sprintf("%.1f", int64_t{3}), "3.0"},
      {Sprintf("[%5d|%-4s|%03d]", 42, "ab", 7), "[   42|ab  |007]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 kept
      {"bad\xff", R"("bad\xff")"},                                   // invalid byte
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate is invalid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(Sprintf("file %q", "a b"), "file \"a b\"");
}

}  // namespace
}  // namespace ovl
