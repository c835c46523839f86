#include "base/bytes.h"

#include <cmath>
#include <cstdio>

namespace ovl {

std::string FormatBytes(int64_t n) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB"};
  constexpr int kLast = 3;
  if (n <= 0) return "0 B";
  double v = static_cast<double>(n);
  int unit = 0;
  while (v >= 1000 && unit < kLast) {
    v /= 1000;
    unit++;
  }
  if (unit == 0) return std::to_string(n) + " B";
  // 999.96 KB would read "1000 KB"; carry into the next unit instead.
  if (std::round(v) >= 1000 && unit < kLast) {
    v /= 1000;
    unit++;
  }
  char buf[32];
  // Halves round up as on the page (1250 bytes: 1.3 KB), where printf would round them to even.
  const double tenths = std::round(v * 10) / 10;
  if (v < 10 && tenths < 10)
    std::snprintf(buf, sizeof buf, "%.1f %s", tenths, kUnits[unit]);
  else
    std::snprintf(buf, sizeof buf, "%.0f %s", std::round(v), kUnits[unit]);
  return buf;
}

}  // namespace ovl
