#include "base/bytes.h"

#include <gtest/gtest.h>

namespace ovl {
namespace {

// The same cases as the page's formatBytes: the console and the page write sizes alike.
TEST(FormatBytes, FollowsThePagesRule) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},
      {-5, "0 B"},
      {1, "1 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1250, "1.3 KB"},
      {1500, "1.5 KB"},
      {9'949, "9.9 KB"},
      {9'999, "10 KB"},
      {12'345, "12 KB"},
      {999'999, "1.0 MB"},
      {1'234'567, "1.2 MB"},
      {12'345'678, "12 MB"},
      {87'562'000, "88 MB"},
      {734'003'200, "734 MB"},
      {2'500'000'000, "2.5 GB"},
      {1'500'000'000'000, "1500 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(FormatBytes(n), want) << n;
}

}  // namespace
}  // namespace ovl
