// Skin pictures come from the login server's texture links: any bytes may arrive.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "skin/skin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view png(reinterpret_cast<const char*>(data), size);
  auto head = ovl::skin::Head(png, 12);
  if (head) {
    auto url = ovl::skin::DataURL(*head);
    if (!url) __builtin_trap();  // a head is always encodable
  }
  return 0;
}
