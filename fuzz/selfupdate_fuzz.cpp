// The pack manifest's launcher entry and the versions it names: whatever passes must be a build
// that may be staged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "selfupdate/selfupdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovl::selfupdate;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto update = Check("https://pack.example.test/pack/manifest.json", in, "1.3.1", "linux-amd64");
  if (update && *update && !Validate(**update)) __builtin_trap();
  (void)Compare(in, "1.3.1");
  return 0;
}
