/*
 * Carries the application from start-up through a play run to shutdown. Play claims the busy flag
 * and starts a thread on run, which prepares the pack, checks the login, launches the game and
 * watches it, telling the page through setState and emit. The page's calls, the run thread and the
 * destructor share the fields under mu, which is let go before cancelling, emitting or joining.
 * startup has to come before Play, since the run's context is derived from the one it stores.
 */
#include "app/app.h"

#include <chrono>

#include "app/plain.h"
#include "app/progress.h"
#include "base/endpoints.h"
#include "base/format.h"
#include "base/url.h"
#include "launcher/downloader.h"

namespace ovl::app {

json::Ordered ToJSON(const State& s) {
  json::Ordered o = json::Ordered::object();
  o["phase"] = s.Phase;
  o["message"] = s.Message;
  o["exitCode"] = s.ExitCode;
  return o;
}

json::Ordered ToJSON(const Account& a) {
  json::Ordered o = json::Ordered::object();
  o["loggedIn"] = a.LoggedIn;
  o["name"] = a.Name;
  o["uuid"] = a.UUID;
  o["username"] = a.Username;
  o["authURL"] = a.AuthURL;
  o["warning"] = a.Warning;
  // Written as an array even when empty, so the field has one type for the page.
  auto characters = json::Ordered::array();
  for (const Character& c : a.Characters) {
    json::Ordered one = json::Ordered::object();
    one["uuid"] = c.UUID;
    one["name"] = c.Name;
    characters.push_back(std::move(one));
  }
  o["characters"] = std::move(characters);
  return o;
}

// The caller says whether the account counts as signed in, because a session can hold a token that
// is unconfirmed or still waits for a character. Warning and characters start empty.
Account accountOf(const config::Session& s, bool signedIn) {
  return Account{signedIn, s.ProfileName, s.ProfileID, s.Username, s.AuthURL, "", {}};
}

std::string hostOf(const std::string& url) {
  auto u = url::Parse(url);
  if (!u || u->Host.empty()) return url;
  return u->HostPort();
}

std::string otherServerMessage(const config::Session& s) {
  return Sprintf("%s is signed in to another login server (%s). Sign in again to play as %s here.", s.ProfileName,
                 hostOf(s.AuthURL), s.ProfileName);
}

App::App(config::Store store, config::Settings settings, std::string updatedFrom, AppOptions options)
    : options(std::move(options)),
      store(std::move(store)),
      settings(std::move(settings)),
      updatedFrom(std::move(updatedFrom)) {}

App::~App() {
  CancelFunc c;
  std::shared_ptr<launch::Game> g;
  {
    std::lock_guard lk(mu);
    c = cancel;
    g = game;
    // Set in the same locked step that reads game. If run has already published the game, it is
    // released below; if not, run finds this flag and releases the game itself.
    leaving = true;
  }
  // Cancellation runs the context's callbacks; none of them may run under mu.
  if (c) c();
  // The player chose to close with the game running (or stopped the launcher): the game stays, and
  // the launcher does not wait for its end.
  if (g) g->Release();
  // The threads use this object's members, so they must end before the members are destroyed.
  join();
}

Result<std::unique_ptr<App>> NewApp(std::string updatedFrom) {
  auto dir = config::DefaultDir();
  if (!dir) return Fail(dir.error());
  config::Store store{*dir};
  auto [settings, err] = store.LoadSettings();
  if (err) settings = config::DefaultSettings();
  return std::make_unique<App>(std::move(store), std::move(settings), std::move(updatedFrom));
}

void App::startup(const Context& c, std::shared_ptr<shell::Shell> s) {
  ctx = c;
  // The shell is stored before the console exists, because console batches go out through emit,
  // which drops events while there is no shell.
  shell = std::move(s);
  console = NewConsole([this](std::vector<LogLine> batch) { emit("console", ToJSON(batch)); });
  log("launcher", Sprintf("Orvessa launcher %s", kLauncherVersion));
  if (!updatedFrom.empty()) log("launcher", Sprintf("Updated from %s", updatedFrom));
}

void App::emit(std::string_view name, const json::Ordered& payload) {
  if (shell) shell->Emit(name, payload);
}

void App::log(const std::string& source, const std::string& text) {
  if (console) console->add(source, text);
}

// Stores the state before sending it, so a page that answers the event by asking for currentState
// does not get the older one.
void App::setState(std::string phase, std::string message, int exitCode) {
  State s{std::move(phase), std::move(message), exitCode};
  {
    std::lock_guard lk(mu);
    state = s;
  }
  emit("state", ToJSON(s));
}

State App::currentState() {
  std::lock_guard lk(mu);
  return state;
}

bool App::gameBusy() {
  std::lock_guard lk(mu);
  return busy;
}

// Worked out anew on each call, since run replaces the manifest and the login server can change
// with it.
std::string App::authURL() {
  std::lock_guard lk(mu);
  return launcher::AuthURL(manifest.get(), settings);
}

// The lock covers only the making of the Auth; callers do their network work after mu is free.
launcher::Auth App::auth() {
  std::lock_guard lk(mu);
  return launcher::Auth{store, launcher::HomeAuthURL(manifest.get())};
}

// Holding accMu keeps the account from changing between the check and the start. Once busy is set,
// the account operations that call refuseWhileBusy turn themselves down.
Result<void> App::Play() {
  std::lock_guard accLock(accMu);
  std::thread previous;
  {
    std::lock_guard lk(mu);
    if (busy) return Fail(Error::New("Already running."));
    auto [accounts, err] = store.LoadAccounts();
    auto current = accounts.Current();
    if (err || !current || !current->LoggedIn()) return Fail(Error::New("Log in first."));
    auto [runCtx, runCancel] = WithCancel(ctx);
    busy = true;
    cancel = runCancel;
    // A finished thread stays joinable until joined, and assigning over a joinable std::thread
    // ends the program, so the old one is moved out first.
    previous = std::move(runThread);
    // The run gets its own copy of the settings; changes saved meanwhile apply to the next run.
    runThread = std::thread([this, runCtx = runCtx, s = settings] { run(runCtx, s); });
  }
  // The previous run has cleared busy, so it is at its very end.
  if (previous.joinable()) previous.join();
  return {};
}

void App::join() {
  // The threads are moved out under mu but joined without it, because run needs mu to finish and
  // would otherwise wait for us forever.
  std::thread t, u;
  {
    std::lock_guard lk(mu);
    t = std::move(runThread);
    u = std::move(updateThread);
  }
  for (std::thread* th : {&t, &u})
    if (th->joinable() && th->get_id() != std::this_thread::get_id()) th->join();
}

void App::Cancel() {
  CancelFunc c;
  {
    std::lock_guard lk(mu);
    // Only a run without a published game can be cancelled; after that, StopGame is the way to end
    // it.
    if (cancel && !game) c = cancel;
  }
  // Cancellation runs the context's callbacks; none of them may run under mu.
  if (c) c();
}

Result<void> App::StopGame() {
  std::shared_ptr<launch::Game> g;
  {
    std::lock_guard lk(mu);
    g = game;
    // Set before Kill, so that run, once its wait ends, does not take the exit code for an early
    // crash.
    stopping = g != nullptr;
  }
  if (!g) return Fail(Error::New("The game is not running."));
  log("launcher", "Stopping Minecraft");
  return g->Kill();
}

bool App::beforeClose() {
  {
    std::lock_guard lk(mu);
    // The lock is dropped before the question, which waits for the player. If the question fails,
    // the window closes.
    if (!game) return false;
  }
  auto answer = shell->Question({"Minecraft is still running",
                                 "Close the launcher anyway? The game keeps running, but its console output will no "
                                 "longer be shown here.",
                                 {"Yes", "No"},
                                 "No"});
  if (!answer) return false;
  return *answer != "Yes";
}

// Runs on runThread. Each way out calls finish last, so busy holds until the outcome has been
// reported.
void App::run(Context runCtx, config::Settings s) {
  // The page hears of progress until the run's outcome, and of nothing held back after it.
  auto progress =
      std::make_shared<ProgressThrottle>(options.ProgressInterval, options.Now,
                                         [this](const launcher::Event& e) { emit("progress", launcher::ToJSON(e)); });
  // The console keeps the whole cause; the page gets the plain words (shown) for it.
  auto fail = [&](const Error& err, std::string shown = "") {
    progress->Close();
    // A cancellation error counts as the player's only if this run's context has ended; otherwise
    // it is shown as a failure.
    if (is(err, ErrCanceled) && runCtx.Err()) {
      log("launcher", "Cancelled");
      setState("idle", "", 0);
    } else {
      log("error", err.Message());
      setState("error", shown.empty() ? forPlayer(err) : std::move(shown), 0);
    }
  };
  auto finish = [&] {
    // All of it is reset in one locked step, so the next Play cannot meet an old game or stopping
    // flag.
    std::lock_guard lk(mu);
    busy = false;
    cancel = nullptr;
    game.reset();
    stopping = false;
  };

  setState("preparing", "", 0);

  launcher::Hooks hooks;
  hooks.Log = [this](const std::string& line) { log("launcher", line); };
  hooks.GameLog = [this](const std::string& line) { log("game", line); };
  hooks.Progress = [progress](const launcher::Event& e) { progress->Offer(e); };

  auto l = std::make_unique<launcher::Launcher>(s, launcher::NewDownloader(hooks.Log), hooks,
                                                options.Stages ? options.Stages : launcher::NewStages());
  auto prepared = l->Prepare(runCtx);
  if (!prepared) {
    fail(prepared.error());
    return finish();
  }
  {
    std::lock_guard lk(mu);
    // Published before the login check, because auth() reads the manifest for its home login
    // server.
    manifest = std::make_shared<const pack::Manifest>(prepared->Manifest);
  }

  launcher::Restored r;
  {
    // Derived from runCtx, so Cancel ends the check as well as the 20-second limit.
    auto [checkCtx, release] = WithTimeout(runCtx, kLoginCheckTimeout);
    r = options.CheckLogin ? options.CheckLogin(checkCtx, prepared->AuthURL)
                           : auth().Restore(checkCtx, prepared->AuthURL);
    release();
  }
  if (r.Err && is(r.Err, launcher::ErrSignedInElsewhere)) {
    emit("account", ToJSON(accountOf(r.Session, false)));
    fail(Error::New(otherServerMessage(r.Session)));
    return finish();
  }
  if (r.Err) {
    fail(Errorf("Could not check your login: %w", r.Err), forPlayer("Could not check your login", r.Err));
    return finish();
  }
  // No error and not valid means the check was answered and the session is over, unlike a check
  // that failed.
  if (!r.Valid) {
    emit("account", ToJSON(accountOf(r.Session, false)));
    fail(Error::New("Your session expired. Please log in again."));
    return finish();
  }

  launcher::Account who{r.Session.ProfileName, r.Session.ProfileID, r.Session.AccessToken,
                        r.Session.ClientToken, s.AutoConnect,       s.CloseOnLaunch};
  auto started = l->Launch(*prepared, who);
  if (!started) {
    fail(started.error());
    return finish();
  }

  progress->Close();
  // No game is watched here, so started is not looked into. The wait uses ctx rather than runCtx,
  // so Cancel does not cut it short.
  if (s.CloseOnLaunch) {
    setState("running", "Minecraft is starting; the launcher will close.", 0);
    (void)ctx.Sleep(options.CloseDelay);
    if (shell) shell->Quit();
    return finish();
  }

  if (!*started) {
    // A start that is not detached must leave a game to watch.
    fail(Error::New("The game was started but cannot be watched."));
    return finish();
  }
  std::shared_ptr<launch::Game> g = std::move(*started);
  bool left;
  {
    std::lock_guard lk(mu);
    game = g;
    left = leaving;
  }
  // The App began to go before it could see the game.
  if (left) g->Release();
  setState("running", "", 0);
  g->Wait();
  int code = g->ExitCode();
  bool stopped;
  {
    std::lock_guard lk(mu);
    // Copied before finish clears it.
    stopped = stopping;
    left = leaving;
  }
  if (left) {
    log("launcher", "Minecraft keeps running without the launcher");
    return finish();
  }
  log("launcher", Sprintf("Minecraft exited with code %d", code));
  // An error needs a non-zero code, no StopGame and an end within 120 seconds of the start: code 1
  // after 90 seconds is an error, after 150 seconds it is "idle" with code 1.
  if (code != 0 && !stopped && Clock::now() - g->Started() < kEarlyCrash)
    setState("error", Sprintf("Minecraft stopped with exit code %d. The console has the details.", code), code);
  else
    setState("idle", "", code);
  finish();
}

}  // namespace ovl::app
