// The machine's physical memory in MiB, for the start-up record that bounds the game's memory setting.
#pragma once

#include <cstdint>
#include <optional>

namespace ovl::sysmem {

// Physical memory in MiB, rounded down; 0 when the platform cannot tell.
int64_t TotalMB();

// The conversion TotalMB applies to the platform's answer in bytes.
int64_t MBFromBytes(std::optional<uint64_t> bytes);

}  // namespace ovl::sysmem
