/*
 * Checks the conversion from bytes to MiB on fixed values, then the live memory query against
 * /proc/meminfo.
 */
#include "sysmem/sysmem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "platform/memory.h"

namespace ovl::sysmem {
namespace {

// The division rounds down: one byte short of 16384 MiB gives 16383. The largest uint64_t, 2^64 -
// 1, divided by 2^20 gives 2^44 - 1, which still fits int64_t.
TEST(TotalMB, ConvertsBytesToWholeMiB) {
  const std::pair<std::optional<uint64_t>, int64_t> cases[] = {
      {17179869184u, 16384},
      {17179869184u - 1, 16383},
      {1048575, 0},
      {1048577, 1},
      {0, 0},
      {std::numeric_limits<uint64_t>::max(), (int64_t{1} << 44) - 1},
      {std::nullopt, 0},  // the query failed
  };
  for (const auto& [bytes, mb] : cases) EXPECT_EQ(MBFromBytes(bytes), mb) << bytes.value_or(0);
}

// MemTotal of /proc/meminfo, in kB.
uint64_t MemTotalKB() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, unit;
    uint64_t value = 0;
    // Lines without a unit fail the extraction and are skipped.
    if (fields >> key >> value >> unit && key == "MemTotal:") {
      EXPECT_EQ(unit, "kB");
      return value;
    }
  }
  ADD_FAILURE() << "no MemTotal in /proc/meminfo";
  return 0;
}

TEST(TotalMB, AgreesWithTheKernel) {
  const uint64_t kb = MemTotalKB();
  ASSERT_GT(kb, 0u);
  auto bytes = platform::PhysicalMemoryBytes();
  ASSERT_TRUE(bytes);
  // The kernel's kB are units of 1024 bytes, so the match must be exact.
  EXPECT_EQ(*bytes, kb * 1024);
  EXPECT_GT(TotalMB(), 0);
  EXPECT_EQ(TotalMB(), static_cast<int64_t>(kb / 1024));
}

}  // namespace
}  // namespace ovl::sysmem
