// The preparation pipeline: turns the player's settings into a game directory that is ready to
// start, stage by stage, with one overall progress figure across all stages.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "config/config.h"
#include "download/download.h"
#include "launch/command.h"
#include "launch/game.h"
#include "launcher/stages.h"
#include "mojang/rules.h"
#include "mojang/version.h"
#include "pack/manifest.h"
#include "pack/sync.h"
#include "selfupdate/selfupdate.h"

namespace ovl::launcher {

inline constexpr const char* kDefaultMinecraft = "1.21.1";
inline constexpr const char* kDefaultNeoForge = "21.1.252";
inline constexpr int kDefaultJavaMajor = 21;

// One progress record of the preparation and the launch.
struct Event {
  std::string Stage;
  std::string Label;
  double Fraction = 0;  // the stage's own completion, as reported
  double Overall = 0;   // the whole pipeline's completion, 0..1
  int64_t DoneBytes = 0;
  int64_t TotalBytes = 0;
  int64_t DoneFiles = 0;
  int64_t TotalFiles = 0;
  double Rate = 0;       // bytes per second received lately; 0 when nothing is downloading
  bool Stalled = false;  // a download waits on its server and nothing has come for a while
  friend bool operator==(const Event&, const Event&) = default;
};

json::Ordered ToJSON(const Event& e);

struct StageWeight {
  std::string_view Name;
  int Weight;
};

// The stages in order with their share of the overall bar; the weights add up to 100.
inline constexpr std::array<StageWeight, 8> kStages{{
    {"manifest", 1},
    {"java", 12},
    {"minecraft", 12},
    {"assets", 28},
    {"neoforge", 14},
    {"authlib", 2},
    {"pack", 28},
    {"launch", 3},
}};

// Completion of the whole pipeline when stage has reached fraction; 1 for an unknown stage.
double overall(std::string_view stage, double fraction);

// Callbacks to the caller; each optional and safe to call from any thread.
struct Hooks {
  std::function<void(const Event&)> Progress;
  std::function<void(const std::string&)> Log;
  std::function<void(const std::string&)> GameLog;
};

// Everything the command line and the game start need.
struct Prepared {
  pack::Manifest Manifest;
  bool ManifestOffline = false;
  mojang::Version Version;  // the mod loader's profile merged over vanilla
  std::string Java;
  std::string AuthlibJar;
  std::string AuthURL;                         // without trailing "/"
  std::optional<pack::SyncResult> PackResult;  // absent when the sync failed while offline
};

// Who plays, and how the game is started.
struct Account {
  std::string Name;
  std::string ProfileID;
  std::string AccessToken;
  std::string ClientToken;
  bool AutoConnect = false;  // join the pack's server on start
  bool Detach = false;       // start detached; the launcher quits
};

struct LoadedManifest {
  pack::Manifest Manifest;
  bool Offline = false;
};

// The login server for a run: the settings' override, else the manifest's, else the built-in one;
// trailing "/" removed.
std::string AuthURL(const pack::Manifest* m, const config::Settings& s);
// The pack's own login server, whatever the player's override says.
std::string HomeAuthURL(const pack::Manifest* m);

// Writes the game's first options (40 bytes) when "options.txt" is missing; never reports.
void seedOptions(const std::filesystem::path& gameDir);

// A picture and its content type.
struct Picture {
  std::string Bytes;
  std::string ContentType;
};

// The portrait service's answers: the challenge's server ID (empty when the answer is not the
// challenge object), and the picture answer, where 404 means no picture.
std::string portraitServerID(std::string_view body);
Result<Picture> portraitPicture(int status, std::string contentType, std::string body);

// Lives for one run: Prepare once, then Launch once. The frame runs the stages it is given in
// order and reports their progress on one overall scale.
class Launcher {
 public:
  Launcher(config::Settings settings, std::shared_ptr<download::Downloader> downloader, launcher::Hooks hooks,
           std::shared_ptr<Stages> stages = NewStages())
      : settings_(std::move(settings)),
        downloader_(std::move(downloader)),
        hooks_(std::move(hooks)),
        stages_(std::move(stages)) {}
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  Result<Prepared> Prepare(const Context& ctx);
  Result<LoadedManifest> LoadManifest(const Context& ctx);
  // Starts the game; no game when who.Detach asked for a detached start.
  Result<std::unique_ptr<launch::Game>> Launch(const Prepared& p, const launcher::Account& who);
  // The game's command line for this machine, the prepared installation and the account.
  Result<launch::Command> Command(const Prepared& p, const launcher::Account& who) const;
  std::filesystem::path GameLogPath() const { return gameDir() / "logs" / "launcher-game.log"; }
  // The sign-up page to link beside the sign-in form (the pack's, else the login server's); empty
  // when there is none that may be shown. Never fails.
  std::string SignupURL(const Context& ctx, const pack::Manifest* m) const;
  // The signed-in player's portrait from the pack's portrait service; no bytes when there is none.
  Result<Picture> Portrait(const Context& ctx, const pack::Manifest* m, const config::Session& s) const;
  // The launcher build the pack manifest offers over this one, read from the server (never the
  // cache); nullopt when there is none newer for this platform.
  Result<std::optional<selfupdate::Update>> CheckLauncherUpdate(const Context& ctx) const;

  // What the stages use of their run.
  const config::Settings& settings() const { return settings_; }
  const std::shared_ptr<download::Downloader>& downloader() const { return downloader_; }
  const launcher::Hooks& hooks() const { return hooks_; }
  // The pack index being read while the stages before the pack's run; null outside Prepare.
  const std::shared_ptr<pack::IndexAhead>& packIndexAhead() const { return indexAhead_; }
  std::filesystem::path gameDir() const { return settings_.GameDir; }
  std::filesystem::path stateDir() const { return gameDir() / ".ov-launcher"; }
  void emit(std::string_view stage, std::string_view label, const download::Progress* p, double fraction) const;
  download::ProgressFunc progressFor(std::string stage, std::string label) const;
  template <class... A>
  void logf(std::string_view format, const A&... args) const {
    if (hooks_.Log) hooks_.Log(Sprintf(format, args...));
  }

 private:
  std::filesystem::path manifestCache() const { return stateDir() / "manifest.json"; }
  std::filesystem::path manifestSource() const { return stateDir() / "manifest.source"; }
  std::filesystem::path manifestETag() const { return stateDir() / "manifest.etag"; }
  Result<void> cacheManifest(std::string_view url, std::string_view raw, std::string_view etag = {}) const;
  // The server's entity tag of the cached manifest of url; empty when there is none.
  std::string cachedETag(std::string_view url) const;
  Result<pack::Manifest> cachedManifest(std::string_view url) const;
  std::string signupPage(std::string_view what, const std::string& url) const;

  const config::Settings settings_;
  const std::shared_ptr<download::Downloader> downloader_;
  const launcher::Hooks hooks_;
  const std::shared_ptr<Stages> stages_;
  std::shared_ptr<pack::IndexAhead> indexAhead_;
};

// A Launcher for the application's side operations: the settings, a new downloader, log as its only hook.
std::unique_ptr<Launcher> New(config::Settings settings, std::function<void(const std::string&)> log);

}  // namespace ovl::launcher
