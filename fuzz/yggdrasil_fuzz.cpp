// The login server's answers: sessions, profiles with their base64 textures, and its metadata.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "yggdrasil/yggdrasil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto p = ovl::yggdrasil::decodeProfile(in)) (void)p->SkinURL();
  (void)ovl::yggdrasil::decodeMeta(in);
  return 0;
}
