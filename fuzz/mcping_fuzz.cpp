// The status answer as a server sends it: framing, then the JSON and its description.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mcping/mcping.h"
#include "mcping/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ovl::mcping::MemoryReader r(in);
  if (auto text = ovl::mcping::readAnswer(r)) (void)ovl::mcping::decodeStatus(*text);
  // The same bytes as JSON on their own, so that the decoder is reached without a valid frame.
  (void)ovl::mcping::decodeStatus(in);
  (void)ovl::mcping::plainText(in);
  return 0;
}
