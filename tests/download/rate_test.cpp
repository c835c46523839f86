#include "download/rate.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace ovl::download {
namespace {

using namespace std::chrono_literals;

TEST(RateMeterTest, BytesPerSecondOverTheWindow) {
  struct Case {
    const char* name;
    std::vector<std::pair<Clock::duration, int64_t>> samples;  // time from the start, bytes received by then
    double want;
  } cases[] = {
      {"no sample", {}, 0},
      {"one sample", {{0s, 500}}, 0},
      {"while the window fills", {{0s, 0}, {500ms, 1000}}, 2000},
      {"steady over the window", {{0s, 0}, {1s, 1000}, {2s, 2000}, {3s, 3000}}, 1000},
      // The burst at the start has left the window; what is in it counts.
      {"old burst forgotten", {{0s, 0}, {1s, 90000}, {2s, 90000}, {3s, 90000}, {4s, 93000}, {5s, 96000}}, 2000},
      {"standing still", {{0s, 0}, {1s, 4000}, {4s, 4000}, {5s, 4000}}, 0},
      {"same instant", {{1s, 0}, {1s, 10}}, 0},
  };
  for (const auto& c : cases) {
    RateMeter m(3s);
    const Clock::time_point start{};
    for (const auto& [at, n] : c.samples) m.Add(start + at, n);
    EXPECT_DOUBLE_EQ(m.Rate(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ovl::download
