#include "config/config.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/endpoints.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/host.h"

namespace ovl::config {
namespace {

constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kAccountsFile = "session.json";
constexpr const char* kBrokenFile = "session.json.broken";

Result<void> write(const std::filesystem::path& dir, const char* name, std::string_view data, unsigned mode) {
  if (auto r = platform::MkdirAll(dir, 0700); !r) return r;
  return platform::WriteFileAtomic(dir / name, data, mode);
}

json::Ordered encodeSession(const Session& s) {
  json::Ordered o = json::Ordered::object();
  o["clientToken"] = s.ClientToken;
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  optional("accessToken", s.AccessToken);
  optional("username", s.Username);
  optional("profileId", s.ProfileID);
  optional("profileName", s.ProfileName);
  optional("authURL", s.AuthURL);
  return o;
}

Session decodeSession(json::Reader& r) {
  Session s;
  r.Get("clientToken", s.ClientToken);
  r.Get("accessToken", s.AccessToken);
  r.Get("username", s.Username);
  r.Get("profileId", s.ProfileID);
  r.Get("profileName", s.ProfileName);
  r.Get("authURL", s.AuthURL);
  return s;
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Both layouts at once: the current document and, at the top level, the older single session.
struct decoded {
  struct Accounts accounts;
  bool hasAccounts = false;
  Session legacy;
};

Result<decoded> decodeAccounts(std::string_view text) {
  if (blank(text)) return Fail(Error::New("the file is empty"));
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object())
    return Fail(Errorf("json: cannot unmarshal %s into a value of type config.Accounts", json::TypeName(*doc)));
  decoded d;
  json::Reader r(*doc, "Accounts");
  d.accounts.Format = 0;
  r.Get("format", d.accounts.Format);
  r.Get("active", d.accounts.Active);
  if (const json::Json* list = r.Field("accounts")) {
    d.hasAccounts = true;
    if (!list->is_array()) {
      r.TypeError("accounts", *list, "[]config.Session");
    } else {
      for (const auto& e : *list) {
        if (e.is_null()) {
          d.accounts.Accounts.emplace_back();
          continue;
        }
        if (!e.is_object()) {
          r.TypeError("accounts", e, "config.Session");
          break;
        }
        json::Reader sr(e, "Session");
        d.accounts.Accounts.push_back(decodeSession(sr));
        if (sr.Err()) r.Record(sr.Err());
      }
    }
  }
  d.legacy = decodeSession(r);
  if (r.Err()) return Fail(r.Err());
  return d;
}

}  // namespace

Result<DecodedAccounts> DecodeAccounts(std::string_view text) {
  auto d = decodeAccounts(text);
  if (!d) return Fail(d.error());
  if (d->accounts.Format >= 2 || d->hasAccounts) return DecodedAccounts{std::move(d->accounts), false};
  DecodedAccounts migrated;
  migrated.Migrated = true;
  if (d->legacy.LoggedIn()) {
    migrated.Value.Active = d->legacy.ProfileID;
    migrated.Value.Accounts.push_back(d->legacy);
  }
  return migrated;
}

void Settings::Normalize() {
  if (GameDir.empty()) GameDir = DefaultGameDir();
  if (MemoryMB <= 0) MemoryMB = kDefaultMemoryMB;
  MemoryMB = std::clamp(MemoryMB, kMinMemoryMB, kMaxMemoryMB);
  if (ManifestURL.empty()) ManifestURL = DefaultManifestURL();
}

std::string DamagedError::Message() const {
  return Sprintf("the saved accounts could not be read (%v); the damaged file was kept as %s", Err, Backup);
}

std::optional<Session> Accounts::Find(std::string_view profileID) const {
  for (const Session& s : Accounts)
    if (s.ProfileID == profileID) return s;
  return std::nullopt;
}

std::optional<Session> Accounts::Current() const {
  if (Active.empty()) return std::nullopt;
  return Find(Active);
}

void Accounts::Put(const Session& s) {
  for (Session& e : Accounts)
    if (e.ProfileID == s.ProfileID) {
      e = s;
      return;
    }
  Accounts.push_back(s);
}

void Accounts::Replace(const Session& s, const std::vector<std::string>& absorbed) {
  std::vector<Session> out;
  out.reserve(Accounts.size() + 1);
  bool placed = false;
  for (Session& e : Accounts) {
    bool drop =
        e.ProfileID == s.ProfileID || std::find(absorbed.begin(), absorbed.end(), e.ProfileID) != absorbed.end();
    if (!drop) {
      out.push_back(std::move(e));
      continue;
    }
    if (Active == e.ProfileID) Active = s.ProfileID;
    if (!placed) {
      out.push_back(s);
      placed = true;
    }
  }
  if (!placed) out.push_back(s);
  Accounts = std::move(out);
}

std::optional<Session> Accounts::Remove(std::string_view profileID) {
  auto it = std::find_if(Accounts.begin(), Accounts.end(), [&](const Session& s) { return s.ProfileID == profileID; });
  if (it == Accounts.end()) return std::nullopt;
  Session removed = std::move(*it);
  Accounts.erase(it);
  if (Active == profileID) Active.clear();
  return removed;
}

json::Ordered SettingsJSON(const Settings& s) {
  json::Ordered o = json::Ordered::object();
  o["gameDir"] = s.GameDir;
  o["memoryMB"] = s.MemoryMB;
  o["javaPath"] = s.JavaPath;
  o["closeOnLaunch"] = s.CloseOnLaunch;
  o["manifestURL"] = s.ManifestURL;
  o["authURL"] = s.AuthURL;
  o["autoConnect"] = s.AutoConnect;
  o["disabledFiles"] = s.DisabledFiles ? json::Ordered(*s.DisabledFiles) : json::Ordered(nullptr);
  return o;
}

std::string EncodeSettings(const Settings& s) { return json::Dump(SettingsJSON(s)); }

std::string EncodeAccounts(const struct Accounts& a) {
  json::Ordered o = json::Ordered::object();
  o["format"] = a.Format;
  if (!a.Active.empty()) o["active"] = a.Active;
  json::Ordered list = json::Ordered::array();
  for (const Session& s : a.Accounts) list.push_back(encodeSession(s));
  o["accounts"] = std::move(list);
  return json::Dump(o);
}

LoadedSettings Store::LoadSettings() const {
  Settings s = DefaultSettings();
  Error err;
  auto text = platform::ReadFile(Dir / kSettingsFile);
  if (!text) {
    if (!is(text.error(), platform::ErrNotExist)) err = text.error();
  } else if (auto doc = json::Parse(*text); !doc) {
    err = doc.error();
  } else {
    err = DecodeSettings(*doc, s);
  }
  s.Normalize();
  return {std::move(s), std::move(err)};
}

Error DecodeSettings(const json::Json& doc, Settings& s) {
  if (!doc.is_object())
    return Errorf("json: cannot unmarshal %s into a value of type config.Settings", json::TypeName(doc));
  json::Reader r(doc, "Settings");
  r.Get("gameDir", s.GameDir);
  r.Get("memoryMB", s.MemoryMB);
  r.Get("javaPath", s.JavaPath);
  r.Get("closeOnLaunch", s.CloseOnLaunch);
  r.Get("manifestURL", s.ManifestURL);
  r.Get("authURL", s.AuthURL);
  r.Get("autoConnect", s.AutoConnect);
  r.Get("disabledFiles", s.DisabledFiles);
  return r.Err();
}

Result<void> Store::SaveSettings(const Settings& s) const {
  Settings c = s;
  c.Normalize();
  return write(Dir, kSettingsFile, EncodeSettings(c), 0644);
}

Result<void> Store::SaveAccounts(struct Accounts a) const {
  a.Format = 2;
  return write(Dir, kAccountsFile, EncodeAccounts(a), 0600);
}

LoadedAccounts Store::LoadAccounts() const {
  struct Accounts empty;
  auto text = platform::ReadFile(Dir / kAccountsFile);
  if (!text) {
    if (is(text.error(), platform::ErrNotExist)) return {empty, Error()};
    return {empty, text.error()};
  }
  auto d = DecodeAccounts(*text);
  if (!d) {
    Error cause = d.error();
    auto backup = (Dir / kBrokenFile).string();
    if (auto w = write(Dir, kBrokenFile, *text, 0600); !w)
      return {empty,
              Errorf("the saved accounts could not be read (%v) nor copied to %s: %w", cause, backup, w.error())};
    (void)platform::Remove(Dir / kAccountsFile);
    empty.Damaged = std::make_shared<const DamagedError>(backup, cause);
    return {empty, Error()};
  }
  if (!d->Migrated) return {std::move(d->Value), Error()};
  auto saved = SaveAccounts(d->Value);
  return {std::move(d->Value), ErrOf(saved)};
}

Result<std::filesystem::path> DefaultDir() {
  if (auto d = platform::Getenv("OVL_CONFIG_DIR"); d && !d->empty()) return std::filesystem::path(*d);
  auto base = platform::UserConfigDir();
  if (!base) return base;
  return *base / "OrvessaLauncher";
}

std::string DefaultGameDir() {
  if (auto a = platform::Getenv("APPDATA"); a && !a->empty())
    return (std::filesystem::path(*a) / ".orvessa-ov").string();
  auto home = platform::HomeDir();
  return platform::DefaultGameDirWithoutAppData(home ? *home : std::filesystem::path()).string();
}

std::string DefaultManifestURL() { return GetEndpoints().packManifest; }

Settings DefaultSettings() {
  Settings s;
  s.GameDir = DefaultGameDir();
  s.ManifestURL = DefaultManifestURL();
  return s;
}

std::string NewToken() {
  std::array<std::byte, 16> b;
  platform::SecureRandom(b);
  return Sprintf("%x", std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace ovl::config
