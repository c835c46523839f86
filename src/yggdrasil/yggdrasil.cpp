/*
 * Signs players in at an authentication server and reads profiles and server metadata, as JSON
 * over HTTP. Client puts together the address and body, roundTrip sends them under a time limit
 * and reads a bounded answer, post turns a status of 400 or above into an Error, and the decoders
 * fill the result structs. While decoding, json::Reader holds type errors until the decoder asks
 * for them at the end, so a badly typed answer yields an error and not a half-filled struct.
 * Tokens come in with each call that needs them.
 */
#include "yggdrasil/yggdrasil.h"

#include <utility>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "base/url.h"

namespace ovl::yggdrasil {
namespace {

using json::Json;

// One answer, its body already read.
struct Reply {
  int Code = 0;
  std::string Status;  // "404 Not Found"
  std::string Body;
};

// At most limit bytes of the body. A broken body keeps what came before the break: a cut document
// then fails where it is decoded.
std::string readBody(net::Response& resp, size_t limit) {
  std::string out;
  while (out.size() < limit) {
    auto piece = resp.Next();
    if (!piece || piece->empty()) break;
    // With a limit of 10 and 8 bytes held, a piece of 5 adds 2 and ends the loop; the rest of the
    // body is left unread.
    out.append(piece->substr(0, limit - out.size()));
  }
  resp.Close();
  return out;
}

Result<Reply> roundTrip(const net::Client& http, const Context& parent, const net::Request& req) {
  auto [ctx, cancel] = WithTimeout(parent, kRequestTimeout);
  auto resp = http.Do(ctx, req);
  if (!resp) {
    cancel();
    return Fail(resp.error());
  }
  // The time limit covers the body as well, so the context is cancelled only after readBody.
  // Braces evaluate in order: code and status are taken before the response is closed.
  Reply r{resp->Code, resp->Status, readBody(*resp, kMaxAnswer)};
  cancel();
  // An answer may come without a reason phrase, as in HTTP/2; code 404 then gives "404 Not Found".
  if (r.Status.empty()) r.Status = Sprintf("%d %s", r.Code, net::StatusText(r.Code));
  return r;
}

std::string withoutDashes(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '-') out += c;
  return out;
}

ovl::Error notObject(const Json& v, std::string_view type) {
  return Errorf("json: cannot unmarshal %s into a value of type %s", json::TypeName(v), type);
}

// Parses text as one JSON object; a JSON null gives nothing to read and no error.
Result<const Json*> parseObject(std::string_view text, Json& doc, std::string_view type) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  // The returned pointer leads into doc, so the caller must keep doc alive and unchanged while
  // reading.
  doc = std::move(*parsed);
  // Callers therefore test twice: the result for failure, then the pointer for null, which gives
  // them a struct of defaults.
  if (doc.is_null()) return nullptr;
  if (!doc.is_object()) return Fail(notObject(doc, type));
  return &doc;
}

// Reads the object under key with fill; a value of another kind is a type error of r.
template <class F>
void object(json::Reader& r, std::string_view key, std::string_view type, F&& fill) {
  // A missing key returns before fill runs, so an optional that fill would emplace stays empty.
  const Json* v = r.Field(key);
  if (!v) return;
  if (!v->is_object()) return r.TypeError(key, *v, type);
  json::Reader inner(*v, std::string(type));
  fill(inner);
  // Passing the inner error outwards lets a decoder check just its outermost reader, however deep
  // the objects nest.
  if (inner.Err()) r.Record(inner.Err());
}

// Serves the profiles of a session and, through FullProfile, the profile answer too.
void readProfile(json::Reader& r, Profile& p) {
  r.Get("id", p.ID);
  r.Get("name", p.Name);
}

Result<Session> decodeSession(std::string_view text) {
  Json doc;
  auto obj = parseObject(text, doc, "Session");
  if (!obj) return Fail(obj.error());
  Session s;
  // A null document gives a session without an access token, which session then refuses.
  if (!*obj) return s;
  json::Reader r(**obj, "Session");
  r.Get("accessToken", s.AccessToken);
  r.Get("clientToken", s.ClientToken);
  object(r, "selectedProfile", "Profile", [&](json::Reader& p) { readProfile(p, s.SelectedProfile.emplace()); });
  if (const Json* list = r.Field("availableProfiles")) {
    if (!list->is_array()) {
      r.TypeError("availableProfiles", *list, "[]Profile");
    } else {
      for (const Json& e : *list) {
        Profile& p = s.AvailableProfiles.emplace_back();
        // Added before its kind is known, so a null element stays in the list as an empty profile
        // and counts towards its size.
        if (e.is_null()) continue;
        if (!e.is_object()) {
          r.TypeError("availableProfiles", e, "Profile");
          continue;
        }
        json::Reader pr(e, "Profile");
        readProfile(pr, p);
        if (pr.Err()) r.Record(pr.Err());
      }
    }
  }
  object(r, "user", "User", [&](json::Reader& u) { u.Get("id", s.User.emplace().ID); });
  if (r.Err()) return Fail(r.Err());
  return s;
}

// The fields of an error answer that decode; the others stay empty.
void decodeError(std::string_view text, Error& e) {
  // An answer that is not a JSON object, such as a proxy's HTML page, leaves only the status in e,
  // and Message falls back to that.
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return;
  json::Reader r(*doc, "Error");
  r.Get("error", e.Code);
  r.Get("errorMessage", e.ErrorMessage);
  r.Get("cause", e.Cause);
}

Result<struct Textures> decodeTextures(std::string_view text) {
  Json doc;
  auto obj = parseObject(text, doc, "Textures");
  if (!obj) return Fail(obj.error());
  struct Textures t;
  if (!*obj) return t;
  json::Reader r(**obj, "Textures");
  r.Get("profileId", t.ProfileID);
  r.Get("profileName", t.ProfileName);
  object(r, "textures", "Textures.Textures", [&](json::Reader& tr) {
    object(tr, "SKIN", "Texture", [&](json::Reader& sr) {
      // Emplaced even when the object has no url, so a present skin can still have an empty
      // address.
      Texture& skin = t.Textures.Skin.emplace();
      sr.Get("url", skin.URL);
      object(sr, "metadata", "Texture.Metadata", [&](json::Reader& m) { m.Get("model", skin.Metadata.Model); });
    });
    object(tr, "CAPE", "Texture", [&](json::Reader& cr) { cr.Get("url", t.Textures.Cape.emplace().URL); });
  });
  if (r.Err()) return Fail(r.Err());
  return t;
}

// A POST of body as JSON. A good answer gives its body; one of 400 or above gives an Error.
Result<std::string> post(const net::Client& http, const Context& ctx, const std::string& url, const Json& body) {
  // The body is dumped on one line. With replace, invalid UTF-8 in a name or password becomes the
  // replacement character; the default handler would throw.
  net::Request req{.Method = "POST",
                   .URL = url,
                   .Header = {{"Content-Type", "application/json"}},
                   .Body = body.dump(-1, ' ', false, Json::error_handler_t::replace)};
  auto reply = roundTrip(http, ctx, req);
  if (!reply) return Fail(reply.error());
  if (reply->Code >= 400) {
    auto e = std::make_shared<Error>();
    e->Status = reply->Code;
    decodeError(reply->Body, *e);
    // Wrapped as its own type so that InvalidCredentials can find the status and code again with
    // as.
    return Fail(ovl::Error(std::move(e)));
  }
  return std::move(reply->Body);
}

// Authenticate and refresh: the session of a good answer, which must carry an access token.
Result<Session> session(const Result<std::string>& body) {
  if (!body) return Fail(body.error());
  Session s;
  // An empty body skips the parser, so it is reported as a missing access token and not as broken
  // JSON.
  if (!body->empty()) {
    auto decoded = decodeSession(*body);
    if (!decoded) return Fail(Errorf("auth server: bad response: %w", decoded.error()));
    s = std::move(*decoded);
  }
  if (s.AccessToken.empty()) return Fail(Errorf("auth server: no access token in response"));
  return s;
}

Result<void> done(const Result<std::string>& body) {
  if (!body) return Fail(body.error());
  return {};
}

}  // namespace

Result<FullProfile> decodeProfile(std::string_view text) {
  Json doc;
  auto obj = parseObject(text, doc, "profile");
  if (!obj) return Fail(obj.error());
  FullProfile p;
  if (!*obj) return p;
  json::Reader r(**obj, "profile");
  readProfile(r, p);
  // Gathered first and decoded below, once the whole answer is known to have the right types.
  std::vector<std::pair<std::string, std::string>> props;  // name, value
  if (const Json* list = r.Field("properties")) {
    if (!list->is_array()) {
      r.TypeError("properties", *list, "[]property");
    } else {
      for (const Json& e : *list) {
        auto& [name, value] = props.emplace_back();
        if (e.is_null()) continue;
        if (!e.is_object()) {
          r.TypeError("properties", e, "property");
          continue;
        }
        json::Reader pr(e, "property");
        pr.Get("name", name);
        pr.Get("value", value);
        if (pr.Err()) r.Record(pr.Err());
      }
    }
  }
  if (r.Err()) return Fail(r.Err());

  // The value is Base64 around a second JSON document. If several properties are named "textures"
  // the last one wins, and one that does not decode fails the whole profile.
  for (const auto& [name, value] : props) {
    if (name != "textures") continue;
    auto raw = Base64Decode(value);
    if (!raw) return Fail(Errorf("textures property: %w", raw.error()));
    auto t = decodeTextures(*raw);
    if (!t) return Fail(Errorf("textures property: %w", t.error()));
    p.Textures = std::move(*t);
  }
  return p;
}

Result<struct Meta> decodeMeta(std::string_view text) {
  Json doc;
  auto obj = parseObject(text, doc, "Meta");
  if (!obj) return Fail(obj.error());
  struct Meta m;
  if (!*obj) return m;
  // Fields the server leaves out stay at their defaults and are no error; a field of the wrong
  // type is.
  json::Reader r(**obj, "Meta");
  object(r, "meta", "Meta.Inner", [&](json::Reader& in) {
    in.Get("serverName", m.Meta.ServerName);
    in.Get("implementationName", m.Meta.ImplementationName);
    object(in, "links", "Links", [&](json::Reader& l) {
      l.Get("homepage", m.Meta.Links.Homepage);
      l.Get("register", m.Meta.Links.Register);
    });
  });
  r.Get("skinDomains", m.SkinDomains);
  if (r.Err()) return Fail(r.Err());
  return m;
}

// Takes the most telling text there is: the server's message, then its code, then the status. A
// 403 with no readable body gives "auth server: Forbidden".
std::string Error::Message() const {
  if (!ErrorMessage.empty()) return "auth server: " + ErrorMessage;
  if (!Code.empty()) return "auth server: " + Code;
  std::string_view reason = net::StatusText(Status);
  // A status without a standard reason would leave nothing to show.
  if (reason.empty()) return Sprintf("auth server: status %d", Status);
  return "auth server: " + std::string(reason);
}

// An error of another type, such as a failed connection, gives false. The code is compared as
// well, so a refusal sent under a status such as 400 still counts.
bool InvalidCredentials(const ovl::Error& err) {
  const Error* e = as<Error>(err);
  return e && (e->Status == 401 || e->Status == 403 || e->Code == "ForbiddenOperationException");
}

std::string FullProfile::SkinURL() const { return Textures.Textures.Skin ? Textures.Textures.Skin->URL : ""; }

// False as well when there is no skin or it names no model.
bool FullProfile::SlimModel() const {
  return Textures.Textures.Skin && Textures.Textures.Skin->Metadata.Model == "slim";
}

// A null http selects the launcher's shared client. Trailing slashes go, however many, because the
// paths added to base_ begin with one.
Client::Client(std::string url, std::shared_ptr<const net::Client> http)
    : base_(std::move(url)), http_(http ? std::move(http) : net::LauncherClient()) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

Result<Session> Client::Authenticate(const Context& ctx, const std::string& username, const std::string& password,
                                     const std::string& clientToken) const {
  // requestUser asks for the "user" object that decodeSession reads into User.
  Json body = {{"agent", {{"name", "Minecraft"}, {"version", 1}}},
               {"username", username},
               {"password", password},
               {"clientToken", clientToken},
               {"requestUser", true}};
  auto s = session(post(*http_, ctx, base_ + "/authserver/authenticate", body));
  if (!s) return s;
  // One profile to choose from is as good as chosen.
  if (!s->SelectedProfile && s->AvailableProfiles.size() == 1) s->SelectedProfile = s->AvailableProfiles.front();
  return s;
}

Result<Session> Client::Refresh(const Context& ctx, const std::string& accessToken, const std::string& clientToken,
                                const std::optional<struct Profile>& selected) const {
  Json body = {{"accessToken", accessToken}, {"clientToken", clientToken}, {"requestUser", true}};
  // Sent only when the caller names a profile. Unlike Authenticate, a refresh does not pick a lone
  // available profile itself.
  if (selected) body["selectedProfile"] = {{"id", selected->ID}, {"name", selected->Name}};
  return session(post(*http_, ctx, base_ + "/authserver/refresh", body));
}

// Has three outcomes: valid; invalid with an empty Err, when the server refused the token; and
// invalid with Err set, when the check itself failed. Callers must look at Err before giving up a
// token.
Validity Client::Validate(const Context& ctx, const std::string& accessToken, const std::string& clientToken) const {
  Json body = {{"accessToken", accessToken}, {"clientToken", clientToken}};
  auto r = post(*http_, ctx, base_ + "/authserver/validate", body);
  if (r) return {.Valid = true, .Err = {}};
  // A refused token is known to be dead; anything else leaves its state unknown.
  if (InvalidCredentials(r.error())) return {.Valid = false, .Err = {}};
  return {.Valid = false, .Err = r.error()};
}

Result<void> Client::Invalidate(const Context& ctx, const std::string& accessToken,
                                const std::string& clientToken) const {
  Json body = {{"accessToken", accessToken}, {"clientToken", clientToken}};
  return done(post(*http_, ctx, base_ + "/authserver/invalidate", body));
}

Result<void> Client::Join(const Context& ctx, const std::string& accessToken, const std::string& profileID,
                          const std::string& serverID) const {
  // Here selectedProfile is the bare id without dashes, not the object with id and name that
  // Refresh sends.
  Json body = {{"accessToken", accessToken}, {"selectedProfile", withoutDashes(profileID)}, {"serverId", serverID}};
  return done(post(*http_, ctx, base_ + "/sessionserver/session/minecraft/join", body));
}

Result<FullProfile> Client::Profile(const Context& ctx, const std::string& uuid) const {
  // The id is escaped, so a slash or question mark in it cannot alter the path or the query.
  net::Request req{.URL = base_ + "/sessionserver/session/minecraft/profile/" + url::PathEscape(withoutDashes(uuid)) +
                          "?unsigned=true"};
  auto reply = roundTrip(*http_, ctx, req);
  if (!reply) return Fail(reply.error());
  // Only 200 carries a profile; a 204 is an error here although it is below 400.
  if (reply->Code != 200) return Fail(Errorf("profile %s: %s", uuid, reply->Status));

  return decodeProfile(reply->Body);
}

Result<struct Meta> Client::Metadata(const Context& ctx) const {
  // The metadata is served at the base address itself, with no path added.
  auto reply = roundTrip(*http_, ctx, net::Request{.URL = base_});
  if (!reply) return Fail(reply.error());
  if (reply->Code != 200) return Fail(Errorf("metadata: %s", reply->Status));

  return decodeMeta(reply->Body);
}

}  // namespace ovl::yggdrasil
