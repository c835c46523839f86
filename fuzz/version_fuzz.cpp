// Version documents and the version manifest over arbitrary bytes: the readers never crash, and
// what they accept survives writing and reading back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mojang/version.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& first, const std::string& second) {
  std::fprintf(stderr, "version_fuzz: %s\n--- first\n%s\n--- second\n%s\n", what, first.c_str(), second.c_str());
  std::abort();
}

}  // namespace

// Offers the same bytes to both readers in turn. Input that a reader rejects ends that half
// quietly; only accepted input is checked further.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovl::mojang;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto v = ParseVersion(in)) {
    std::string text = EncodeVersion(*v);
    auto again = ParseVersion(text);
    if (!again) fail("written version document does not read back", text, again.error().Message());
    // Values are compared before text, so a field the writer lost or altered is reported as a
    // changed document.
    if (!(*again == *v)) fail("version document changed in a round trip", text, EncodeVersion(*again));
    // The values agree by now, so differing text means the writer's output rests on something the
    // comparison does not cover.
    if (EncodeVersion(*again) != text) fail("version document written twice differs", text, EncodeVersion(*again));
  }
  if (auto m = ParseVersionManifest(in)) {
    std::string text = EncodeVersionManifest(*m);
    auto again = ParseVersionManifest(text);
    if (!again) fail("written version manifest does not read back", text, again.error().Message());
    // The values alone decide here; the second text is written just for the report.
    if (!(*again == *m)) fail("version manifest changed in a round trip", text, EncodeVersionManifest(*again));
  }
  return 0;
}
