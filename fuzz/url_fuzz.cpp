// URLs over arbitrary bytes. Input: BASE NUL REFERENCE (without a NUL, the whole input is both a
// URL and a reference against a fixed base). Whatever parses writes back to text that reads the
// same; a resolved reference reads back as itself and is a fixed point of resolution; the secure
// URL check never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"
#include "launcher/secure.h"

namespace {

using ovl::url::URL;

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "url_fuzz: %s\n  %s\n  %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

// Same target: equal components, the path compared without its dot segments (the text form may
// add "/." to keep a path that starts with "//" from reading as an authority).
bool same(const URL& a, const URL& b) {
  return a.Scheme == b.Scheme && a.HasAuthority == b.HasAuthority && a.HasUserInfo == b.HasUserInfo &&
         a.UserInfo == b.UserInfo && a.Host == b.Host && a.HasPort == b.HasPort && a.Port == b.Port &&
         ovl::url::RemoveDotSegments(a.Path) == ovl::url::RemoveDotSegments(b.Path) && a.HasQuery == b.HasQuery &&
         a.Query == b.Query && a.HasFragment == b.HasFragment && a.Fragment == b.Fragment;
}

// Text → URL → text → URL: the second reading equals the first, and writes the same text.
void roundTrip(const URL& u) {
  std::string text = u.String();
  auto again = ovl::url::Parse(text);
  if (!again) fail("written URL does not parse", text, again.error().Message());
  if (!same(*again, u)) fail("written URL reads differently", text, again->String());
  if (again->String() != text) fail("written URL writes differently", text, again->String());
}

void resolve(const URL& base, const URL& ref) {
  URL r = base.ResolveReference(ref);
  if (!r.IsAbs()) fail("resolution against an absolute base is not absolute", base.String(), r.String());
  roundTrip(r);
  auto parsed = ovl::url::Parse(r.String());
  URL again = base.ResolveReference(*parsed);
  if (again.String() != r.String()) fail("resolution is not a fixed point", r.String(), again.String());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ovl::launcher::CheckSecureURL("fuzz URL", in);
  size_t nul = in.find('\0');
  std::string_view baseText = nul == std::string_view::npos ? "https://a.example:8443/b/c/d;p?q#f" : in.substr(0, nul);
  std::string_view refText = nul == std::string_view::npos ? in : in.substr(nul + 1);
  auto ref = ovl::url::Parse(refText);
  if (ref) {
    roundTrip(*ref);
    (void)ref->Hostname();
  }
  auto base = ovl::url::Parse(baseText);
  if (!base) return 0;
  roundTrip(*base);
  (void)ovl::launcher::CheckSecureURL("fuzz URL", baseText);
  if (ref && base->IsAbs()) resolve(*base, *ref);
  return 0;
}
