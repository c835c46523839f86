/*
 * Shifts the platform's byte count right by 20 bits; no answer becomes 0.
 */
#include "sysmem/sysmem.h"

#include "platform/memory.h"

namespace ovl::sysmem {

int64_t MBFromBytes(std::optional<uint64_t> bytes) { return bytes ? static_cast<int64_t>(*bytes >> 20) : 0; }

int64_t TotalMB() { return MBFromBytes(platform::PhysicalMemoryBytes()); }

}  // namespace ovl::sysmem
