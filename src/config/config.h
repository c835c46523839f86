// The player's settings and saved accounts: settings.json and session.json in the per-user
// configuration directory, their defaults, and the client-token generator.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ovl::config {

inline constexpr int kDefaultMemoryMB = 6144;
inline constexpr int kMinMemoryMB = 1024;
inline constexpr int kMaxMemoryMB = 65536;

struct Settings {
  std::string GameDir;
  int MemoryMB = kDefaultMemoryMB;
  std::string JavaPath;
  bool CloseOnLaunch = false;
  std::string ManifestURL;
  std::string AuthURL;
  bool AutoConnect = true;
  std::optional<std::vector<std::string>> DisabledFiles;

  // Fills empty values with defaults and clamps the memory to 1024..65536 MiB.
  void Normalize();
  friend bool operator==(const Settings&, const Settings&) = default;
};

// One saved account.
struct Session {
  std::string ClientToken;
  std::string AccessToken;
  std::string Username;
  std::string ProfileID;
  std::string ProfileName;
  std::string AuthURL;

  bool LoggedIn() const { return !AccessToken.empty() && !ProfileID.empty(); }
  // True when the session came from authURL, or from an unrecorded server (empty AuthURL).
  bool SignedInTo(std::string_view authURL) const { return AuthURL.empty() || AuthURL == authURL; }
  friend bool operator==(const Session&, const Session&) = default;
};

// session.json could not be decoded and was set aside as Backup.
class DamagedError final : public ErrorBase {
 public:
  DamagedError(std::string backup, Error err) : Backup(std::move(backup)), Err(std::move(err)) {}
  std::string Message() const override;
  std::span<const Error> Unwrap() const override { return {&Err, 1}; }
  std::string Backup;
  Error Err;
};

// The saved-accounts document.
struct Accounts {
  int Format = 2;
  std::string Active;
  std::vector<Session> Accounts;
  // Set by LoadAccounts when the file was unreadable and was set aside; never written.
  std::shared_ptr<const DamagedError> Damaged;

  std::optional<Session> Find(std::string_view profileID) const;
  std::optional<Session> Current() const;
  // Overwrites the first session with the same profile id in place, else appends.
  void Put(const Session& s);
  // Puts s where the first session with its id or an absorbed id stood, dropping all of those.
  void Replace(const Session& s, const std::vector<std::string>& absorbed);
  std::optional<Session> Remove(std::string_view profileID);
};

// A load keeps what it could read next to the error it met, so a Result would lose half of it.
struct LoadedSettings {
  Settings Value;  // normalised; defaults where the file had nothing usable
  Error Err;       // the read or decode error, if any
};
struct LoadedAccounts {
  struct Accounts Value;
  Error Err;  // a read error, or the failed save of migrated accounts (which are returned all the same)
};

// The configuration store: just a directory.
struct Store {
  std::filesystem::path Dir;

  // The settings, normalised, and the read or decode error if any (with what could be decoded).
  LoadedSettings LoadSettings() const;
  Result<void> SaveSettings(const Settings& s) const;
  // Never fails on a damaged file: it is set aside and reported through Accounts::Damaged.
  LoadedAccounts LoadAccounts() const;
  Result<void> SaveAccounts(struct Accounts a) const;
};

// OVL_CONFIG_DIR if set, else the per-user configuration folder joined with "OrvessaLauncher".
Result<std::filesystem::path> DefaultDir();
std::string DefaultGameDir();
std::string DefaultManifestURL();
Settings DefaultSettings();
// 16 secure random bytes as 32 lower-case hex digits.
std::string NewToken();

// The exact bytes of the files, exposed for the store's writers and tests.
std::string EncodeSettings(const Settings& s);
// Reads the keys of settings.json from doc into s (what doc lacks stays); the first type error.
Error DecodeSettings(const json::Json& doc, Settings& s);
// The settings as the page reads them: the keys of settings.json.
json::Ordered SettingsJSON(const Settings& s);
std::string EncodeAccounts(const struct Accounts& a);

// session.json's bytes as LoadAccounts reads them: the current layout as it is, or the older single
// session as the one account of a new document (Migrated: the store writes that back).
struct DecodedAccounts {
  struct Accounts Value;
  bool Migrated = false;
};
Result<DecodedAccounts> DecodeAccounts(std::string_view text);

}  // namespace ovl::config
