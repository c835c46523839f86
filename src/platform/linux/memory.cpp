#include "platform/memory.h"

#include <sys/sysinfo.h>

namespace ovl::platform {

std::optional<uint64_t> PhysicalMemoryBytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  uint64_t bytes = 0;
  // totalram counts units of mem_unit bytes; the product cannot be trusted to fit on its own.
  if (__builtin_mul_overflow(uint64_t{info.totalram}, uint64_t{info.mem_unit}, &bytes)) return std::nullopt;
  return bytes;
}

}  // namespace ovl::platform
