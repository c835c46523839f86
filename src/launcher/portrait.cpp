// A signed-in player's portrait from the pack's portrait service, which learns who asks through
// the login server's join: the service hands out a server ID, the launcher joins with it, and the
// service asks the login server whether this player joined with that ID.
#include <algorithm>

#include "base/endpoints.h"
#include "base/format.h"
#include "base/json.h"
#include "base/url.h"
#include "launcher/launcher.h"
#include "launcher/secure.h"
#include "net/http.h"
#include "yggdrasil/yggdrasil.h"

namespace ovl::launcher {
namespace {

constexpr size_t kChallengeLimit = 4096;
constexpr size_t kPictureLimit = 8 << 20;

struct Got {
  int Status = 0;
  std::string Body;
  std::string ContentType;
};

// A GET bounded only by ctx; more than limit bytes of answer is an error.
Result<Got> get(const Context& ctx, const std::string& url, size_t limit) {
  net::Request req{.URL = url, .Header = {{"User-Agent", std::string("orvessa-launcher/") + kLauncherVersion}}};
  auto resp = net::LauncherClient()->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  auto body = resp->ReadAll(limit + 1);
  resp->Close();
  if (!body) return Fail(body.error());
  if (body->size() > limit) return Fail(Errorf("%s: answer larger than %d bytes", url, limit));
  return Got{resp->Code, std::move(*body), std::string(net::GetHeader(resp->Header, "Content-Type"))};
}

// The challenge's server ID; empty when the answer is not the challenge object.
std::string serverID(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc || !doc->is_object()) return "";
  auto it = doc->find("server_id");
  return it != doc->end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Result<Picture> Launcher::Portrait(const Context& ctx, const pack::Manifest* m, const config::Session& s) const {
  const std::string authURL = AuthURL(m, settings_);
  if (!m || m->PortraitURL.empty() || !s.LoggedIn() || !s.SignedInTo(authURL)) return Picture{};
  std::string base = m->PortraitURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (auto r = CheckSecureURL("portrait URL", base); !r) return Fail(r.error());

  auto challenge = get(ctx, base + "/challenge", kChallengeLimit);
  if (!challenge) return Fail(challenge.error());
  const std::string id = challenge->Status == 200 ? serverID(challenge->Body) : "";
  if (id.empty()) return Fail(Errorf("portrait challenge: %d", challenge->Status));

  if (auto r = yggdrasil::New(authURL).Join(ctx, s.AccessToken, s.ProfileID, id); !r)
    return Fail(Errorf("portrait: %w", r.error()));

  // Sorted by key: server_id before username.
  auto picture = get(ctx, base + "?server_id=" + url::QueryEscape(id) + "&username=" + url::QueryEscape(s.ProfileName),
                     kPictureLimit);
  if (!picture) return Fail(picture.error());
  if (picture->Status == 404) return Picture{};
  if (picture->Status == 200) {
    if (!picture->ContentType.starts_with("image/"))
      return Fail(Errorf("portrait: not an image (%s)", picture->ContentType));
    return Picture{std::move(picture->Body), std::move(picture->ContentType)};
  }
  return Fail(Errorf("portrait: %d %s", picture->Status, net::StatusText(picture->Status)));
}

}  // namespace ovl::launcher
