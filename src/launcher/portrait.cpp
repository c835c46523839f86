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

// A game server's handshake hash is hex digits with an optional leading "-". Joining with one would
// let whoever handed it out enter that game server as the player, so such ids are never joined.
bool handshakeLike(std::string_view id) {
  if (id.starts_with('-')) id.remove_prefix(1);
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

}  // namespace

std::string portraitServerID(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc || !doc->is_object()) return "";
  auto it = doc->find("server_id");
  return it != doc->end() && it->is_string() ? it->get<std::string>() : "";
}

Result<Picture> portraitPicture(int status, std::string contentType, std::string body) {
  if (status == 404) return Picture{};
  if (status == 200) {
    if (!contentType.starts_with("image/")) return Fail(Errorf("portrait: not an image (%s)", contentType));
    return Picture{std::move(body), std::move(contentType)};
  }
  return Fail(Errorf("portrait: %d %s", status, net::StatusText(status)));
}

Result<Picture> Launcher::Portrait(const Context& ctx, const pack::Manifest* m, const config::Session& s) const {
  const std::string authURL = AuthURL(m, settings_);
  if (!m || m->PortraitURL.empty() || !s.LoggedIn() || !s.SignedInTo(authURL)) return Picture{};
  std::string base = m->PortraitURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (auto r = CheckSecureURL("portrait URL", base); !r) return Fail(r.error());

  auto challenge = get(ctx, base + "/challenge", kChallengeLimit);
  if (!challenge) return Fail(challenge.error());
  const std::string id = challenge->Status == 200 ? portraitServerID(challenge->Body) : "";
  if (id.empty()) return Fail(Errorf("portrait challenge: %d", challenge->Status));
  if (handshakeLike(id))
    return Fail(Errorf("portrait challenge: server id %q could be a game server's; not joining with it", id));

  if (auto r = yggdrasil::New(authURL).Join(ctx, s.AccessToken, s.ProfileID, id); !r)
    return Fail(Errorf("portrait: %w", r.error()));

  // Sorted by key: server_id before username.
  auto picture = get(ctx, base + "?server_id=" + url::QueryEscape(id) + "&username=" + url::QueryEscape(s.ProfileName),
                     kPictureLimit);
  if (!picture) return Fail(picture.error());
  return portraitPicture(picture->Status, std::move(picture->ContentType), std::move(picture->Body));
}

}  // namespace ovl::launcher
