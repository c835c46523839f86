// The application object the page talks to: the play state machine and the play run, the
// console, and the events pushed to the page.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/console.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "config/config.h"
#include "install/install.h"
#include "launch/game.h"
#include "launcher/auth.h"
#include "launcher/launcher.h"
#include "launcher/stages.h"
#include "mcping/mcping.h"
#include "news/news.h"
#include "pack/manifest.h"
#include "selfupdate/selfupdate.h"
#include "shell/shell.h"

namespace ovl::app {

// The play state mirrored to the page.
struct State {
  std::string Phase = "idle";  // "idle", "preparing", "running", "error"
  std::string Message;
  int ExitCode = 0;
  friend bool operator==(const State&, const State&) = default;
};
json::Ordered ToJSON(const State& s);

// One of the characters of an account that has several.
struct Character {
  std::string UUID;
  std::string Name;
  friend bool operator==(const Character&, const Character&) = default;
};

// The account summary the page shows.
struct Account {
  bool LoggedIn = false;
  std::string Name;
  std::string UUID;
  std::string Username;
  std::string AuthURL;
  std::string Warning;
  // Set after a sign-in to an account with several characters: the player chooses one
  // (ChooseCharacter) before it is signed in.
  std::vector<Character> Characters;
  friend bool operator==(const Account&, const Account&) = default;
};
json::Ordered ToJSON(const Account& a);

// One saved account as the account list shows it.
struct SavedAccount {
  std::string UUID;
  std::string Name;
  std::string Username;
  bool Active = false;
  bool NeedsSignIn = false;  // issued by another login server than the one in force
  friend bool operator==(const SavedAccount&, const SavedAccount&) = default;
};
json::Ordered ToJSON(const SavedAccount& a);

// The snapshot the page asks for first, answered from memory.
struct Bootstrap {
  config::Settings Settings;
  std::string LauncherVersion;
  int64_t SystemMemoryMB = 0;  // 0 when it cannot be told
  std::string DefaultGameDir;
  std::string ConfigDir;
  std::string Platform;  // "linux/amd64"
  struct State State;
  std::string UpdatedFrom;
};
json::Ordered ToJSON(const Bootstrap& b);

// A pack file the player may switch off.
struct OptionalFile {
  std::string Path;
  std::string Name;  // the path's last element
  bool Enabled = true;
  friend bool operator==(const OptionalFile&, const OptionalFile&) = default;
};

// What the home screen shows of the pack. Failures are reported inside it.
struct PackInfo {
  std::string PackVersion, Minecraft, NeoForge, ServerName, ServerAddress, NewsURL;
  std::string AuthURL;      // the login server in force, also when the manifest failed
  std::string RegisterURL;  // the sign-up page; may be empty
  bool Offline = false;     // from the cache for want of the pack server, or failed for want of a network
  std::string Error;
  int64_t FileCount = 0;
  int64_t TotalBytes = 0;
  int Java = 0;  // the Java major version the game needs; 0 when the manifest failed
  std::optional<std::vector<OptionalFile>> Optional;  // none when the pack has none, and on failure
};
json::Ordered ToJSON(const PackInfo& p);

// The Java major version a run needs, as far as known without the network: the manifest's, else
// that of the game directory's copy of the version document, else the launcher's default.
int javaFor(const pack::Manifest* m, const std::filesystem::path& gameDir);

// What the page is told of a newer launcher build.
struct LauncherUpdate {
  bool Available = false;
  std::string Current{};  // always set
  std::string Version{};
  int64_t Size = 0;
  std::string URL{};
  bool CanApply = false;
  std::string Reason{};  // why an available update cannot be applied
  std::string Error{};   // the check's failure
};
json::Ordered ToJSON(const LauncherUpdate& u);

// The "launcher-update" event: "downloading", "installing", "restarting" or "error".
struct UpdateProgress {
  std::string Phase{};
  double Fraction = 0;
  int64_t DoneBytes = 0;
  int64_t TotalBytes = 0;
  std::string Message{};
};
json::Ordered ToJSON(const UpdateProgress& p);

Account accountOf(const config::Session& s, bool signedIn);
// The host (with port) of a URL; the text itself when it has none.
std::string hostOf(const std::string& url);
std::string otherServerMessage(const config::Session& s);
// "A", "A and B", "A, B and C".
std::string joinNames(const std::vector<std::string>& names);
std::vector<std::string> namesOf(const std::vector<config::Session>& sessions);

// How long a crash counts as an early one, and how long close-on-launch waits before quitting.
inline constexpr auto kEarlyCrash = std::chrono::seconds(120);
inline constexpr auto kCloseDelay = std::chrono::seconds(2);
inline constexpr auto kProgressInterval = std::chrono::milliseconds(50);
inline constexpr auto kLoginCheckTimeout = std::chrono::seconds(20);
inline constexpr auto kSignInTimeout = std::chrono::seconds(20);  // sign-in and resume
inline constexpr auto kSwitchTimeout = std::chrono::seconds(15);
inline constexpr auto kSignOutTimeout = std::chrono::seconds(10);  // sign-out and removal
inline constexpr auto kDropChoiceTimeout = std::chrono::seconds(5);
inline constexpr auto kLoadPackTimeout = std::chrono::seconds(15);
inline constexpr auto kUpdateCheckTimeout = std::chrono::seconds(20);
inline constexpr auto kUpdateProgressInterval = std::chrono::milliseconds(80);
inline constexpr auto kRestartWatch = std::chrono::milliseconds(1500);  // a new build that ends within it failed
inline constexpr auto kUpdateQuitDelay = std::chrono::milliseconds(400);
inline constexpr auto kInstallQuitDelay = std::chrono::milliseconds(300);

// What a play run is made of, and its timing; the product's when left empty. Tests put their own
// stages, login check and clock here.
struct AppOptions {
  std::shared_ptr<launcher::Stages> Stages;
  // The check of the current account against the login server; Restore of auth() when empty.
  std::function<launcher::Restored(const Context& ctx, const std::string& authURL)> CheckLogin;
  Clock::duration CloseDelay = kCloseDelay;
  Clock::duration ProgressInterval = kProgressInterval;
  // The progress throttle's clock.
  std::function<Clock::time_point()> Now = [] { return Clock::now(); };
  // The running executable and the per-user installation's folders; the process's own and the
  // user's when empty. Tests point both at their own files.
  std::function<Result<std::filesystem::path>()> Executable{};
  std::function<Result<install::Layout>()> Layout{};
};

class App {
 public:
  App(config::Store store, config::Settings settings, std::string updatedFrom, AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shell's start-up hook: the application context, the shell, the console.
  void startup(const Context& ctx, std::shared_ptr<shell::Shell> shell);
  // The shell's before-close hook; true keeps the window open.
  bool beforeClose();
  // The web view's data folder, in the configuration directory.
  std::filesystem::path webviewDataDir() const { return store.Dir / "webview"; }

  // Bound methods.
  Result<void> Play();
  void Cancel();
  Result<void> StopGame();
  std::vector<LogLine> ConsoleBacklog() const { return console->backlog(); }

  // The settings screen and the side panels.
  Result<config::Settings> SaveSettings(config::Settings s);
  Result<int> ProbeJava(const std::string& path);
  Result<std::string> BrowseDirectory(const std::string& title, const std::string& start);
  Result<std::string> BrowseJava(const std::string& current);
  Result<void> OpenGameDir();
  Result<void> OpenLogs();
  void OpenURL(const std::string& url);
  Result<std::vector<news::Item>> News();
  // The offline status on any failure.
  mcping::Status ServerStatus();
  // A data URL of the player's portrait or skin head; empty for a player without a skin.
  Result<std::string> SkinHead(const std::string& profileID);

  // The launcher itself: its update and its per-user installation.
  LauncherUpdate CheckLauncherUpdate();
  Result<void> UpdateLauncher();
  install::State GetInstallState();
  Result<install::State> InstallForUser(bool desktop, bool restart);

  // The start-up summaries.
  Bootstrap GetBootstrap();
  PackInfo LoadPack();

  // Account operations. RestoreSession never fails: what it has to say is in the warning.
  Account RestoreSession();
  Result<Account> Login(const std::string& username, const std::string& password);
  // Completes a sign-in that offered characters, with the one of that profile id.
  Result<Account> ChooseCharacter(const std::string& profileID);
  Result<void> Logout();
  Result<std::vector<SavedAccount>> ListAccounts();
  Result<Account> SwitchAccount(const std::string& profileID);
  Result<void> RemoveAccount(const std::string& profileID);
  void ClearConsole() { console->clear(); }

  State currentState();
  // Waits for the current play run's thread to end (tests and shutdown).
  void join();

 private:
  friend struct AppPeer;  // the tests' view of the locks and the busy flag

  bool gameBusy();
  std::string authURL();
  launcher::Auth auth();
  void setState(std::string phase, std::string message, int exitCode);
  void emit(std::string_view name, const json::Ordered& payload);
  void log(const std::string& source, const std::string& text);
  void run(Context ctx, config::Settings settings);
  Result<void> refuseWhileBusy(std::string_view verb);
  Account resume();                               // accMu held
  void emitResumed(const config::Session& gone);  // accMu held
  void damagedLine(const config::DamagedError& d);
  int neededJava();
  // The page's error for a failure worded as shown; the full text goes to the console when it says more.
  Error told(const Error& full, std::string shown);
  // A sign-in or character choice that the login server or the network let down, as the page reads it.
  Error signInFailure(const std::string& url, const Error& e);
  void dropChoice(const Context& c);  // accMu held
  Result<std::filesystem::path> executable();
  Result<install::Layout> layout();
  bool devBuild();
  void emitUpdate(const UpdateProgress& p);
  Result<void> applyUpdate(const selfupdate::Update& u);
  // Asks the shell to quit after delay, on a thread of its own, so that the last answers reach the page.
  void quitAfter(Clock::duration delay);

  Mutex mu;     // the state mutex: fields below, never held across calls out
  Mutex accMu;  // the accounts mutex: account operations and Play; taken before mu

  const AppOptions options;
  Context ctx;  // set once by startup
  std::shared_ptr<shell::Shell> shell;
  const config::Store store;
  config::Settings settings;                       // mu
  std::shared_ptr<const pack::Manifest> manifest;  // mu
  bool busy = false;                               // mu
  CancelFunc cancel;                               // mu
  std::shared_ptr<launch::Game> game;              // mu
  bool stopping = false;                           // mu
  bool leaving = false;                            // mu: the App is going; a watched game is let go
  State state;                                     // mu
  std::map<std::string, std::string> heads;        // mu
  const std::string updatedFrom;
  std::unique_ptr<Console> console;
  std::thread runThread;                     // mu
  std::optional<selfupdate::Update> update;  // mu: the one UpdateLauncher applies
  std::thread updateThread;                  // mu
  launcher::SignIn choosing;                 // accMu: a sign-in waiting for its character; memory only
};

// The application with the settings from the configuration directory (defaults when unreadable).
Result<std::unique_ptr<App>> NewApp(std::string updatedFrom);

}  // namespace ovl::app
