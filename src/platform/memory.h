// The machine's physical memory, which bounds what the game may be given.
#pragma once

#include <cstdint>
#include <optional>

namespace ovl::platform {

// Total physical memory in bytes; none when the system does not tell.
std::optional<uint64_t> PhysicalMemoryBytes();

}  // namespace ovl::platform
