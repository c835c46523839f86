/*
 * Decides which server URLs are accepted: https with a host, or plain http to a local host. Error
 * messages show the URL only in redacted form.
 */
#include "launcher/secure.h"

#include <string>

#include "base/format.h"
#include "base/url.h"

namespace ovl::launcher {

Result<void> CheckSecureURL(std::string_view what, std::string_view text) {
  auto u = url::Parse(text);
  if (!u) return Fail(Errorf("%s %q: %w", what, url::Redacted(text), u.error()));
  if (u->Scheme == "https") {
    if (u->HostPort().empty()) return Fail(Errorf("%s %q has no host", what, url::Redacted(text)));
    return {};
  }
  if (u->Scheme == "http") {
    if (url::LocalHost(u->Hostname())) return {};
    // Wrapping ErrInsecureURL lets a caller tell this refusal from a URL that does not parse.
    return Fail(
        Errorf("%w: the %s %s uses plain http; servers outside this machine and the local network must use https",
               ErrInsecureURL, what, url::Redacted(text)));
  }
  return Fail(Errorf("%w: the %s %q must be an https URL", ErrInsecureURL, what, url::Redacted(text)));
}

}  // namespace ovl::launcher
