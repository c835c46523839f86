// The sign-up page shown beside the sign-in form: the pack's own, else the login server's.
#include "launcher/launcher.h"
#include "launcher/secure.h"
#include "news/news.h"
#include "yggdrasil/yggdrasil.h"

namespace ovl::launcher {

std::string Launcher::signupPage(std::string_view what, const std::string& url) const {
  if (url.empty()) return "";
  if (news::WebURL(url).empty()) {
    logf("Not linking the %s %q: it is not an absolute http or https URL", what, url);
    return "";
  }
  if (auto r = CheckSecureURL(what, url); !r) {
    logf("Not linking the sign-up page: %v", r.error());
    return "";
  }
  return url;
}

std::string Launcher::SignupURL(const Context& ctx, const pack::Manifest* m) const {
  // The pack's own page wins over the login server's.
  if (m) {
    if (std::string page = signupPage("manifest's signup_url", m->SignupURL); !page.empty()) return page;
  }
  const std::string authURL = AuthURL(m, settings_);
  if (auto r = CheckSecureURL("login server URL", authURL); !r) {
    logf("Not asking the login server for its sign-up page: %v", r.error());
    return "";
  }
  auto meta = yggdrasil::New(authURL).Metadata(ctx);
  if (!meta) return "";
  return signupPage("login server's registration link", meta->Meta.Links.Register);
}

}  // namespace ovl::launcher
