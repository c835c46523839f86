// The asset index over arbitrary bytes: the quick reader and the full one agree, neither crashes,
// and an accepted index survives writing and reading back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "mojang/assets.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "assets_fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovl;
  using namespace ovl::mojang;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto index = ParseAssetIndex(in);
  Result<AssetIndex> full = Fail(Error::New("invalid JSON"));
  if (auto doc = json::Parse(in)) full = ReadAssetIndex(*doc);
  if (index.has_value() != full.has_value())
    fail(index ? "only the quick reader accepts" : "only the full reader accepts",
         index ? full.error().Message() : index.error().Message());
  if (!index) return 0;
  if (!(*index == *full)) fail("the two readers read different indexes", EncodeAssetIndex(*index));
  std::string text = EncodeAssetIndex(*index);
  auto again = ParseAssetIndex(text);
  if (!again) fail("written index does not read back", text);
  if (!(*again == *index)) fail("index changed in a round trip", text);
  for (const AssetFile& f : index->Files("/assets")) {
    // The hash names the file: it must not lead out of the object store.
    if (!f.Path.starts_with("/assets/objects/") || f.Path.find("..") != std::string::npos)
      fail("object outside the store", f.Path);
    (void)f.URL();
  }
  return 0;
}
