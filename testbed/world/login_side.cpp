/*
 * Answers a small authlib-style login API out of memory and serves a generated skin image.
 * LoginSide::Add builds one State, fills it with the accounts and the skin, then registers
 * handlers that each hold a shared pointer to it. Sign-in turns an account into a token, refresh
 * swaps that token for a new one, join records which profile entered a server ID, and hasJoined
 * looks that record up. The mutex in State guards the accounts, tokens, joins, counters and random
 * generator; the skin and its URLs are set before the first handler is registered and stay
 * unchanged, so they are read without it. The public methods at the end change or inspect the same
 * State under the same lock.
 */
#include "world/login_side.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "base/base64.h"
#include "base/hash.h"

namespace ovl::testbed {
namespace {

using ojson = nlohmann::ordered_json;

// Keys of the account and issue maps and the username inside a token go through here, so they
// compare equal whatever case the client typed. The cast to unsigned char matters because tolower
// is undefined for negative char values.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Appends one PNG chunk: length, type, data, checksum. The length counts the data alone, while the
// CRC covers the type as well, which is why the two are computed from different strings.
void chunk(std::string& png, const char* type, const std::string& data) {
  // Big-endian, as PNG requires: 64 becomes the bytes 00 00 00 40.
  auto be32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) png += static_cast<char>(v >> s & 0xff);
  };
  be32(static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A 64x64 RGBA skin in the modern layout: a face of 8x8 blocks of known colours at (8,8), a hat
// layer at (40,8) that covers the face's top row half-transparently and leaves the rest clear, and
// grey elsewhere, so that a head built from it shows whether face and hat were found and composed.
std::string skinPNG() {
  constexpr int W = 64, H = 64;
  // Uncompressed scanlines, each a filter byte and 64 pixels of 4 bytes: 257 bytes a row, 16448 in
  // total.
  std::string raw;
  for (int y = 0; y < H; ++y) {
    raw += '\0';  // filter: none
    for (int x = 0; x < W; ++x) {
      uint8_t r = 0x80, g = 0x80, b = 0x80, a = 0xff;
      if (x >= 8 && x < 16 && y >= 8 && y < 16) {
        // Steps of 0x20 keep the colour within a byte (0x20 * 7 = 0xe0) and make every face pixel
        // distinct: the one at (9,10) is 20 40 40.
        r = static_cast<uint8_t>(0x20 * (x - 8));
        g = static_cast<uint8_t>(0x20 * (y - 8));
        b = 0x40;
      } else if (x >= 40 && x < 48 && y >= 8 && y < 16) {
        r = 0xff, g = 0xff, b = 0xff;
        a = y == 8 ? 0x80 : 0x00;
      }
      raw += static_cast<char>(r);
      raw += static_cast<char>(g);
      raw += static_cast<char>(b);
      raw += static_cast<char>(a);
    }
  }
  // Going in, size is the capacity of the buffer; compress overwrites it with the real length, so
  // the string must be cut to it afterwards or the IDAT data would end in stray zero bytes.
  uLongf size = compressBound(raw.size());
  std::string deflated(size, '\0');
  compress(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  deflated.resize(size);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  for (uint32_t v : {uint32_t(W), uint32_t(H)})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>(v >> s & 0xff);
  // The explicit length 5 is needed because the string contains zero bytes, at which a plain
  // literal would be cut off.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", deflated);
  chunk(png, "IEND", "");
  return png;
}

// Sets status and error body together; callers must return right after it, since a later
// set_content would replace the answer.
void fail(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  res.status = status;
  res.set_content(ojson{{"error", code}, {"errorMessage", message}}.dump(), "application/json");
}
void invalidToken(httplib::Response& res) { fail(res, 403, "ForbiddenOperationException", "Invalid token."); }
void invalidCredentials(httplib::Response& res) {
  fail(res, 403, "ForbiddenOperationException", "Invalid credentials. Invalid username or password.");
}

// The request's JSON object, or nothing after answering 400.
std::optional<ojson> body(const httplib::Request& req, httplib::Response& res) {
  // With exceptions turned off, malformed input yields a discarded value instead of a throw. Valid
  // JSON of another kind, such as an array, is refused as well, because the handlers look up keys
  // in the result.
  ojson v = ojson::parse(req.body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) {
    fail(res, 400, "IllegalArgumentException", "The request is not a JSON object.");
    return std::nullopt;
  }
  return v;
}

// A missing key and a value that is not a string both read as empty, so handlers treat an absent
// clientToken just like an empty one.
std::string text(const ojson& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The data behind the handlers and the public methods. The helper methods below take no lock
// themselves: callers hold mu, which is not recursive, so locking inside them would deadlock.
struct LoginSide::State {
  struct Token {
    std::string client, username, profileID;  // profileID: the bound profile, empty when none
    bool expired = false;
    // Order of issue, needed because the token map is sorted by random token text.
    uint64_t seq = 0;
  };

  std::string skin, skinURL, registerURL;
  std::mutex mu;
  std::map<std::string, LoginAccount> accounts;  // by lower-case username
  std::map<std::string, Token> tokens;           // by access token
  // Grows with each issued token and is not reduced when tokens are erased.
  std::map<std::string, int> issued;             // by lower-case username
  std::map<std::string, std::string> joins;      // server ID to profile ID
  uint64_t seq = 0;
  std::mt19937_64 rng{std::random_device{}()};

  // Two 64-bit numbers, zero-padded to 16 hex digits each, give 32 characters plus the terminator,
  // hence 33. It advances rng, so the caller must hold mu.
  std::string newToken() {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    return buf;
  }
  // Searches the accounts in turn and returns null for an unknown ID. The pointer leads into the
  // accounts map, so it must not be used after mu is released or the account is replaced.
  const LoginProfile* profile(const std::string& id) const {
    for (const auto& [_, a] : accounts)
      for (const LoginProfile& p : a.Profiles)
        if (p.ID == id) return &p;
    return nullptr;
  }
  ojson profileJSON(const LoginProfile& p) const { return {{"id", p.ID}, {"name", p.Name}}; }
  // The profile with its "textures" property, as the session server gives it.
  ojson fullProfile(const LoginProfile& p) const {
    // Starts as an object so that a profile without a skin still carries "textures", as {} rather
    // than null.
    ojson textures = ojson::object();
    if (p.Skin) textures["SKIN"] = {{"url", skinURL}};
    ojson value = {{"timestamp", 1734000000000}, {"profileId", p.ID}, {"profileName", p.Name}, {"textures", textures}};
    ojson out = profileJSON(p);
    // The value is the JSON text in Base64, not a nested object, so a client has to decode it and
    // parse it again.
    out["properties"] = ojson::array({{{"name", "textures"}, {"value", Base64Encode(value.dump())}}});
    return out;
  }
  // Issues a token to the account; the caller holds mu.
  std::string issue(const LoginAccount& a, std::string client, std::string profileID) {
    std::string at = newToken();
    // The account must be stored under its lower-case username, because sessionJSON later finds it
    // by the name kept here. The pre-increment makes the first token number 1.
    tokens[at] = Token{std::move(client), lower(a.Username), std::move(profileID), false, ++seq};
    ++issued[lower(a.Username)];
    return at;
  }
  // Builds the answer for sign-in and refresh. selectedProfile is left out when the token has no
  // profile bound or the bound one is no longer found.
  ojson sessionJSON(const std::string& at, const Token& t, bool withProfiles, bool withUser) const {
    ojson out = {{"accessToken", at}, {"clientToken", t.client}};
    const LoginAccount& a = accounts.at(t.username);
    if (withProfiles) {
      ojson list = ojson::array();
      for (const LoginProfile& p : a.Profiles) list.push_back(profileJSON(p));
      out["availableProfiles"] = list;
    }
    if (const LoginProfile* p = t.profileID.empty() ? nullptr : profile(t.profileID))
      out["selectedProfile"] = profileJSON(*p);
    // The user ID is the first 32 of SHA-1's 40 hex digits, taken from the lower-case username, so
    // it stays the same across sign-ins.
    if (withUser)
      out["user"] = {{"id", HashHex(HashAlgo::SHA1, t.username).substr(0, 32)}, {"properties", ojson::array()}};
    return out;
  }
  // Usernames match in any case, passwords exactly. An unknown user and a wrong password both give
  // null, so callers answer them alike.
  const LoginAccount* account(const std::string& username, const std::string& password) const {
    auto it = accounts.find(lower(username));
    return it != accounts.end() && it->second.Password == password ? &it->second : nullptr;
  }
};

// Built once on first use. Add copies these into its State, so accounts changed there leave this
// list as it was.
const std::vector<LoginAccount>& LoginSide::BuiltInAccounts() {
  static const std::vector<LoginAccount> accounts = {
      {"alice@example.test", "alice-password", {{"a11ce000000000000000000000000001", "Alice", true}}},
      {"bob@example.test", "bob-password", {{"b0b00000000000000000000000000002", "Bob", false}}},
      {"multi@example.test",
       "multi-password",
       {{"0000000000000000000000000000a003", "MultiOne", true},
        {"0000000000000000000000000000b004", "MultiTwo", false}}},
      {"empty@example.test", "empty-password", {}},
  };
  return accounts;
}

std::unique_ptr<LoginSide> LoginSide::Add(Server& https) {
  auto s = std::make_shared<State>();
  s->skin = skinPNG();
  // The skin has to exist first, since its route contains the hash of its bytes.
  const std::string skinRoute = "/textures/skin-" + HashHex(HashAlgo::SHA256, s->skin) + ".png";
  s->skinURL = https.URL(skinRoute);
  s->registerURL = https.URL(kRegisterRoute);
  for (const LoginAccount& a : BuiltInAccounts()) s->accounts[lower(a.Username)] = a;

  https.Serve(skinRoute, s->skin, "image/png");
  https.Serve(kRegisterRoute, "<!doctype html><title>Sign up</title><p>Orvessa test sign-up page.</p>\n",
              "text/html; charset=utf-8");

  const std::string root = kRoot;
  // Needs no lock: it reads registerURL, which is fixed by now, and its own copy of the home URL.
  https.Handle("GET", root + "/?", [s, home = https.URL("/")](const httplib::Request&, httplib::Response& res) {
    ojson doc = {{"meta",
                  {{"serverName", kServerName},
                   {"implementationName", "ovl-testworld"},
                   {"implementationVersion", "1"},
                   {"links", {{"homepage", home}, {"register", s->registerURL}}},
                   {"feature.non_email_login", false}}},
                 {"skinDomains", ojson::array({"127.0.0.1"})}};
    res.set_content(doc.dump(), "application/json");
  });

  https.Handle("POST", root + "/authserver/authenticate", [s](const httplib::Request& req, httplib::Response& res) {
    auto b = body(req, res);
    if (!b) return;
    std::lock_guard lk(s->mu);
    const LoginAccount* a = s->account(text(*b, "username"), text(*b, "password"));
    if (!a) return invalidCredentials(res);
    std::string client = text(*b, "clientToken");
    // The client token given out here is the one that refresh and validate later compare against.
    if (client.empty()) client = s->newToken();
    // One profile is chosen for the player; with several the launcher must pick.
    std::string at = s->issue(*a, client, a->Profiles.size() == 1 ? a->Profiles[0].ID : "");
    bool user = b->value("requestUser", false);
    res.set_content(s->sessionJSON(at, s->tokens.at(at), true, user).dump(), "application/json");
  });

  https.Handle("POST", root + "/authserver/refresh", [s](const httplib::Request& req, httplib::Response& res) {
    auto b = body(req, res);
    if (!b) return;
    std::lock_guard lk(s->mu);
    auto it = s->tokens.find(text(*b, "accessToken"));
    std::string client = text(*b, "clientToken");
    // A client token is compared when the request brings one; without it the access token is
    // enough. Expiry is not looked at here, unlike in validate and join.
    if (it == s->tokens.end() || (!client.empty() && client != it->second.client)) return invalidToken(res);
    // A copy, because the entry is erased below while its client, username and profile are still
    // needed for the new token.
    State::Token old = it->second;
    // A refused choice leaves the token as it was, so that the player can choose again.
    if (auto sel = b->find("selectedProfile"); sel != b->end() && sel->is_object()) {
      std::string id = text(*sel, "id");
      const LoginAccount& a = s->accounts.at(old.username);
      bool owned = std::any_of(a.Profiles.begin(), a.Profiles.end(), [&](const LoginProfile& p) { return p.ID == id; });
      // Comes before the ownership check, so a bound token is refused even when it names its own
      // profile. With the two-profile account, the first refresh may bind MultiTwo; a second
      // choice on the resulting token gets 400.
      if (!old.profileID.empty())
        return fail(res, 400, "IllegalArgumentException", "Access token already has a profile assigned.");
      if (!owned) return fail(res, 400, "IllegalArgumentException", "The profile cannot be selected.");
      old.profileID = id;
    }
    // Reached after the checks have passed: the old token stops working and its successor starts
    // unexpired, with the same client token.
    s->tokens.erase(it);
    std::string at = s->issue(s->accounts.at(old.username), old.client, old.profileID);
    bool user = b->value("requestUser", false);
    res.set_content(s->sessionJSON(at, s->tokens.at(at), false, user).dump(), "application/json");
  });

  https.Handle("POST", root + "/authserver/validate", [s](const httplib::Request& req, httplib::Response& res) {
    auto b = body(req, res);
    if (!b) return;
    std::lock_guard lk(s->mu);
    auto it = s->tokens.find(text(*b, "accessToken"));
    std::string client = text(*b, "clientToken");
    if (it == s->tokens.end() || it->second.expired || (!client.empty() && client != it->second.client))
      return invalidToken(res);
    res.status = 204;
  });

  https.Handle("POST", root + "/authserver/invalidate", [s](const httplib::Request& req, httplib::Response& res) {
    auto b = body(req, res);
    if (!b) return;
    std::lock_guard lk(s->mu);
    // Erasing an unknown token does nothing, and the answer is 204 either way.
    s->tokens.erase(text(*b, "accessToken"));
    res.status = 204;
  });

  https.Handle("POST", root + "/authserver/signout", [s](const httplib::Request& req, httplib::Response& res) {
    auto b = body(req, res);
    if (!b) return;
    std::lock_guard lk(s->mu);
    const LoginAccount* a = s->account(text(*b, "username"), text(*b, "password"));
    if (!a) return invalidCredentials(res);
    // Ends the account's sessions for every client. The issue count and recorded joins stay.
    std::erase_if(s->tokens, [&](const auto& e) { return e.second.username == lower(a->Username); });
    res.status = 204;
  });

  https.Handle("POST", root + "/sessionserver/session/minecraft/join",
               [s](const httplib::Request& req, httplib::Response& res) {
                 auto b = body(req, res);
                 if (!b) return;
                 std::lock_guard lk(s->mu);
                 auto it = s->tokens.find(text(*b, "accessToken"));
                 // The test for an empty profile is needed: a request without selectedProfile
                 // reads as empty and would otherwise match a token that has no profile bound.
                 if (it == s->tokens.end() || it->second.expired || it->second.profileID.empty() ||
                     it->second.profileID != text(*b, "selectedProfile"))
                   return invalidToken(res);
                 // A later join with the same server ID replaces the earlier one.
                 s->joins[text(*b, "serverId")] = it->second.profileID;
                 res.status = 204;
               });

  https.Handle("GET", root + "/sessionserver/session/minecraft/hasJoined",
               [s](const httplib::Request& req, httplib::Response& res) {
                 std::lock_guard lk(s->mu);
                 auto it = s->joins.find(req.get_param_value("serverId"));
                 // The join holds an ID, resolved anew on each request, so a profile dropped by
                 // AddAccount no longer counts as joined. The name must match in case too, and the
                 // record is kept, so asking twice gives the same answer.
                 const LoginProfile* p = it == s->joins.end() ? nullptr : s->profile(it->second);
                 if (!p || p->Name != req.get_param_value("username")) {
                   res.status = 204;
                   return;
                 }
                 res.set_content(s->fullProfile(*p).dump(), "application/json");
               });

  https.Handle("GET", root + "/sessionserver/session/minecraft/profile/([^/]+)",
               [s](const httplib::Request& req, httplib::Response& res) {
                 std::lock_guard lk(s->mu);
                 // The ID is the last path segment, compared as it stands, so it must be written
                 // exactly as in the account. An unknown one gets 204 rather than an error.
                 const LoginProfile* p = s->profile(req.path.substr(req.path.rfind('/') + 1));
                 if (!p) {
                   res.status = 204;
                   return;
                 }
                 res.set_content(s->fullProfile(*p).dump(), "application/json");
               });

  // The handlers hold their own shared pointers, so moving this one away leaves them intact.
  return std::unique_ptr<LoginSide>(new LoginSide(https, std::move(s)));
}

std::string LoginSide::RootURL() const { return https_.URL(kRoot); }
std::string LoginSide::RegisterURL() const { return s_->registerURL; }
const std::string& LoginSide::SkinPNG() const { return s_->skin; }
std::string LoginSide::SkinURL() const { return s_->skinURL; }

// Old tokens are dropped because they refer to the account by name and may be bound to a profile
// the new list lacks. The issue count carries over to the replacement.
void LoginSide::AddAccount(const std::string& username, const std::string& password,
                           std::vector<LoginProfile> profiles) {
  std::lock_guard lk(s_->mu);
  const std::string key = lower(username);
  std::erase_if(s_->tokens, [&](const auto& e) { return e.second.username == key; });
  s_->accounts[key] = LoginAccount{username, password, std::move(profiles)};
}

// Sets a flag instead of erasing, which is what lets refresh still find the token. An unknown
// token is ignored.
void LoginSide::Expire(const std::string& accessToken) {
  std::lock_guard lk(s_->mu);
  if (auto it = s_->tokens.find(accessToken); it != s_->tokens.end()) it->second.expired = true;
}

// Affects the tokens that exist now; those issued afterwards start valid.
void LoginSide::ExpireAll() {
  std::lock_guard lk(s_->mu);
  for (auto& [_, t] : s_->tokens) t.expired = true;
}

void LoginSide::Revoke(const std::string& accessToken) {
  std::lock_guard lk(s_->mu);
  s_->tokens.erase(accessToken);
}

void LoginSide::RevokeAll() {
  std::lock_guard lk(s_->mu);
  s_->tokens.clear();
}

// The fault covers paths under kRoot, so the register page and the skin, which lie elsewhere, are
// still served. Accounts and tokens are untouched and work again once the fault is cleared.
void LoginSide::SetUnreachable(bool unreachable) {
  if (unreachable)
    https_.SetPrefixFault(kRoot, Fault{.ResetFirst = true});
  else
    https_.ClearPrefixFault(kRoot);
}

std::vector<std::string> LoginSide::LiveTokens(const std::string& username) const {
  std::lock_guard lk(s_->mu);
  // Pairs sort by their first member, the issue number, which puts the oldest token first.
  std::vector<std::pair<uint64_t, std::string>> live;
  for (const auto& [at, t] : s_->tokens)
    if (t.username == lower(username)) live.emplace_back(t.seq, at);
  std::sort(live.begin(), live.end());
  std::vector<std::string> out;
  for (auto& [_, at] : live) out.push_back(std::move(at));
  return out;
}

// Same lookup and exact name comparison as the hasJoined route; keep the two in step.
bool LoginSide::HasJoined(const std::string& playerName, const std::string& serverID) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->joins.find(serverID);
  const LoginProfile* p = it == s_->joins.end() ? nullptr : s_->profile(it->second);
  return p && p->Name == playerName;
}

// Returns 0 for an account without tokens so far. A sign-in followed by one refresh counts 2,
// while LiveTokens then lists one.
int LoginSide::Issued(const std::string& username) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->issued.find(lower(username));
  return it == s_->issued.end() ? 0 : it->second;
}

}  // namespace ovl::testbed
