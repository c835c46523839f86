/*
 * Drives an App from Play to the end of its run, with scripted stages, a fake game and a shell
 * that records events, and checks what the page would have been told. The fixture's start builds
 * the stages, the login check and the App and hands the App its shell; signIn puts an account in
 * the store, and Play then works through the stages while the test waits on the recorded events.
 * finalPhase joins the run before its outcome is read. Hooks on the stages or the login check must
 * be set after start, which replaces them.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/endpoints.h"
#include "base/format.h"
#include "support/fakegame.h"
#include "support/recording_shell.h"
#include "support/stages.h"
#include "support/tempdir.h"

namespace ovl::app {

namespace {

using namespace std::chrono_literals;
using ovl::testing::Script;
using ovl::testing::TempDir;
using ovl::testing::TestGame;
using ovl::testing::TestStages;

// The test's stages, whose assets step does what the test says.
class AssetStages : public TestStages {
 public:
  using TestStages::TestStages;
  // Runs once the scripted step has succeeded, and an error from it fails the step; left empty,
  // the step does only what the script says.
  std::function<Error(const launcher::Launcher&)> assets;
  Result<void> installAssets(const launcher::Launcher& run, const Context& ctx, const mojang::Version& v) override {
    // The script goes first, so a failure it injects ends the step before assets is called.
    if (auto r = TestStages::installAssets(run, ctx, v); !r) return r;
    if (assets)
      if (Error e = assets(run)) return Fail(e);
    return {};
  }
};

// The id p1 is what Active must name for this account to be used, and the URL's host, auth.a,
// turns up in the refusal for another login server.
config::Session session() { return config::Session{"ct", "at", "alice", "p1", "Alice", "https://auth.a/x"}; }

// The App's callbacks reach back into these members, and check and restoreCalls are destroyed
// before app because they are declared after it; TearDown therefore joins the run while they still
// exist.
class AppTest : public ::testing::Test {
 protected:
  TempDir tmp;
  config::Store store{tmp / "cfg"};
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::unique_ptr<App> app;
  CancelFunc cancelApp;
  std::shared_ptr<AssetStages> stages;
  // The answer of the login check for a test that wants its own; empty means the session is
  // accepted.
  std::function<launcher::Restored(const Context&, const std::string&)> check;
  std::atomic<int> restoreCalls{0};

  void SetUp() override { start(); }
  void TearDown() override {
    // Null after a test that has destroyed the App itself.
    if (app) app->join();
    // Read after the join, when no stage can add to the count. It covers only the shell in place
    // at the end of the test.
    EXPECT_EQ(shell->lockViolations, 0);
  }

  // Called again by a test, it replaces the App made by SetUp but keeps the folder and the store,
  // so saved accounts carry over.
  void start(bool closeOnLaunch = false, AppOptions o = {}) {
    // A run still going would use stages and check while they are being replaced below.
    if (app) app->join();
    config::Settings s = config::DefaultSettings();
    s.GameDir = (tmp / "game").string();
    s.ManifestURL = "https://pack.example/pack/manifest.json";
    s.CloseOnLaunch = closeOnLaunch;
    stages = std::make_shared<AssetStages>(Script{});
    stages->script.onStage = [this] {
      if (AppPeer::holdsLock(*app)) ++shell->lockViolations;
    };
    check = nullptr;
    restoreCalls = 0;
    o.Stages = stages;
    // Takes the place of the request to the login server: it counts the call, and with no check
    // set it answers with a valid session and no error.
    o.CheckLogin = [this](const Context& ctx, const std::string& url) {
      ++restoreCalls;
      if (AppPeer::holdsLock(*app)) ADD_FAILURE() << "login check under a lock";
      if (check) return check(ctx, url);
      return launcher::Restored{session(), true, Error()};
    };
    app = std::make_unique<App>(store, s, "1.3.0", std::move(o));
    // Comes before startup, from which point the App has the shell and can send to it.
    shell->app = app.get();
    auto [ctx, cancel] = WithCancel(Context());
    cancelApp = cancel;
    app->startup(ctx, shell);
  }
  // Writes the account straight to the store, so no login takes place. A failed ASSERT here leaves
  // only this helper, not the test that called it.
  void signIn() {
    config::Accounts a;
    a.Put(session());
    a.Active = "p1";
    ASSERT_TRUE(store.SaveAccounts(a));
  }
  bool hasLine(const std::string& source, const std::string& text) { return HasConsoleLine(*app, source, text); }
  // Waits for the run to reach a final phase after "preparing"/"running".
  std::string finalPhase(size_t count) {
    // The count includes the final state: 2 for a run that ends during preparation (preparing,
    // error), 3 for one that also reported running.
    EXPECT_TRUE(shell->waitFor([&] { return shell->events("state").size() >= count; }));
    // The final state goes out while the run is still busy, so only the join makes the check for
    // busy below meaningful.
    app->join();
    EXPECT_FALSE(AppPeer::busy(*app));
    return app->currentState().Phase;
  }
};

TEST_F(AppTest, StartupLines) {
  EXPECT_TRUE(hasLine("launcher", "Orvessa launcher 1.3.1"));
  EXPECT_TRUE(hasLine("launcher", "Updated from 1.3.0"));
  // The line is in the history at once, but console events go out in batches a little later, hence
  // the wait.
  EXPECT_TRUE(shell->waitFor([&] { return !shell->events("console").empty(); }));
  EXPECT_EQ(app->currentState(), State{});
}

// Play itself gives the refusal: no run starts, so there is neither a state event nor a login
// check.
TEST_F(AppTest, PlayRefusedWithoutUsableAccount) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"no accounts file", [] {}},
      {"damaged file", [&] { ovl::testing::WriteAll(store.Dir / "session.json", "{broken"); }},
      {"signed out",
       [&] {
         // The account stays listed and active, but without an access token it cannot be used.
         config::Accounts a;
         auto s = session();
         s.AccessToken.clear();
         a.Put(s);
         a.Active = "p1";
         ASSERT_TRUE(store.SaveAccounts(a));
       }},
      {"no active account",
       [&] {
         config::Accounts a;
         a.Put(session());
         ASSERT_TRUE(store.SaveAccounts(a));
       }},
  };
  // The cases share one App and one folder, each setup replacing what the last one left; the case
  // without a file has to be first.
  for (const auto& c : cases) {
    c.setup();
    auto r = app->Play();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "Log in first.") << c.name;
    EXPECT_FALSE(AppPeer::busy(*app));
  }
  EXPECT_TRUE(shell->events("state").empty());
  EXPECT_EQ(restoreCalls, 0);
}

TEST_F(AppTest, PreparationFailureEndsInError) {
  signIn();
  // Asked with the name of each stage; an empty Error lets the stage go on.
  stages->script.fail = [](const Context&, const std::string& s) {
    return s == "ensureJava" ? Error::New("java runtime: no runtime for this platform") : Error();
  };
  ASSERT_TRUE(app->Play());
  EXPECT_EQ(finalPhase(2), "error");
  EXPECT_EQ(shell->phases(), (std::vector<std::string>{"preparing", "error"}));
  auto last = shell->events("state").back();
  EXPECT_EQ(last.payload["message"], "java runtime: no runtime for this platform");
  // No game ran, so the exit code keeps its zero.
  EXPECT_EQ(last.payload["exitCode"], 0);
  EXPECT_TRUE(last.busy);  // the final state is sent before busy is cleared
  EXPECT_TRUE(hasLine("error", "java runtime: no runtime for this platform"));
  // The Java stage fails before the run gets as far as the login check.
  EXPECT_EQ(restoreCalls, 0);
}

TEST_F(AppTest, SecondPlayIsRefusedAndCancelEndsQuietly) {
  signIn();
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false;
  // Holds the first run inside the assets stage and tells the test when it is there, so the second
  // Play is certain to meet a run in progress.
  stages->script.fail = [&](const Context& ctx, const std::string& s) {
    if (s != "installAssets") return Error();
    {
      std::lock_guard lk(mu);
      reached = true;
      cv.notify_all();
    }
    return ctx.Sleep(1h);  // ends when cancelled
  };
  ASSERT_TRUE(app->Play());
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return reached; }));
  }
  auto again = app->Play();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "Already running.");
  app->Cancel();
  // Cancelling ends the sleep with an error, yet the run must finish as idle, with a launcher line
  // instead of an error line.
  EXPECT_EQ(finalPhase(2), "idle");
  EXPECT_TRUE(hasLine("launcher", "Cancelled"));
  EXPECT_FALSE(hasLine("error", "context canceled"));
  EXPECT_TRUE(shell->events("state").back().busy);
}

TEST_F(AppTest, LoginCheckRefusals) {
  struct Case {
    const char* name;
    // The session, whether it is usable, and the error. The first case wraps ErrSignedInElsewhere
    // in another error, so it must be recognised through the wrapping.
    launcher::Restored outcome;
    std::string message;
    // Whether the page is told that the account is logged out. A server that cannot be reached
    // says nothing about the account, so that case sends no such event.
    bool accountEvent;
  } cases[] = {
      {"another login server",
       {session(), false, Errorf("check: %w", launcher::ErrSignedInElsewhere)},
       "Alice is signed in to another login server (auth.a). Sign in again to play as Alice here.",
       true},
      {"expired", {session(), false, Error()}, "Your session expired. Please log in again.", true},
      {"server down",
       {{}, false, Error::New("Post \"https://auth/validate\": connection refused")},
       "Could not check your login: Post \"https://auth/validate\": connection refused",
       false},
  };
  for (const auto& c : cases) {
    // A new shell starts with no events, so the counts and the order below belong to this case
    // alone.
    shell = std::make_shared<RecordingShell>();
    start();
    signIn();
    std::string checkedURL;
    // Set after start, which clears it. The URL it stores is read only after finalPhase has joined
    // the run.
    check = [&](const Context& ctx, const std::string& url) {
      checkedURL = url;
      EXPECT_TRUE(ctx.Deadline().has_value());  // the check is limited in time
      return c.outcome;
    };
    ASSERT_TRUE(app->Play());
    EXPECT_EQ(finalPhase(2), "error") << c.name;
    auto all = shell->events();
    std::vector<std::string> order;
    for (const auto& e : all)
      if (e.name == "account" || e.name == "state") order.push_back(e.name);
    if (c.accountEvent) {
      // The account event falls between preparing and error, so the page knows of the logout
      // before it shows the message.
      EXPECT_EQ(order, (std::vector<std::string>{"state", "account", "state"})) << c.name;
      auto acc = shell->events("account").at(0).payload;
      EXPECT_EQ(acc["loggedIn"], false);
      EXPECT_EQ(acc["name"], "Alice");
      EXPECT_EQ(acc["username"], "alice");
    } else {
      EXPECT_TRUE(shell->events("account").empty()) << c.name;
    }
    EXPECT_EQ(app->currentState().Message, c.message) << c.name;
    // The check goes to the login server of the current endpoints, not to the auth.a address kept
    // in the session.
    EXPECT_EQ(checkedURL, std::string(GetEndpoints().loginServer)) << c.name;
    app->join();
  }
}

struct GameCase {
  const char* name;
  // How long ago the game is said to have started. With 121 s the start time is set back by that
  // much, so the case needs no waiting.
  Clock::duration ranFor;
  int code;
  // Ends the game through StopGame. The code is then not passed to the game: 137 is what the
  // killed TestGame is expected to report.
  bool stop;
  std::string phase, message;
};

// A non-zero exit code counts as an error only for a game that ended early by itself: code 3 after
// 1 s gives error, while the same code after 121 s, or 137 after StopGame, gives idle. The code is
// kept in the state either way.
TEST_F(AppTest, GameEndings) {
  GameCase cases[] = {
      {"clean exit", 1s, 0, false, "idle", ""},
      {"early crash", 1s, 3, false, "error", "Minecraft stopped with exit code 3. The console has the details."},
      {"crash after 120 s", 121s, 3, false, "idle", ""},
      {"stopped by the player", 1s, 137, true, "idle", ""},
  };
  for (const auto& c : cases) {
    shell = std::make_shared<RecordingShell>();
    start();
    signIn();
    auto game = std::make_shared<TestGame>(Clock::now() - c.ranFor);
    stages->script.game = game;
    ASSERT_TRUE(app->Play());
    // The two phases are preparing and running; from here on the game is being watched.
    ASSERT_TRUE(shell->waitFor([&] { return shell->phases().size() == 2; })) << c.name;
    EXPECT_EQ(shell->phases().back(), "running");

    app->Cancel();  // changes nothing while a game is watched
    EXPECT_EQ(app->currentState().Phase, "running");
    if (c.stop) {
      ASSERT_TRUE(app->StopGame());
      EXPECT_TRUE(game->killed);
      EXPECT_TRUE(hasLine("launcher", "Stopping Minecraft"));
    } else {
      game->End(c.code);
    }
    EXPECT_EQ(finalPhase(3), c.phase) << c.name;
    // TearDown looks only at the last shell, so each case checks its own.
    EXPECT_EQ(shell->lockViolations, 0) << c.name;
    State s = app->currentState();
    EXPECT_EQ(s.ExitCode, c.code) << c.name;
    EXPECT_EQ(s.Message, c.message) << c.name;
    EXPECT_TRUE(hasLine("launcher", "Minecraft exited with code " + std::to_string(c.code))) << c.name;
    auto err = app->StopGame();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Message(), "The game is not running.");
  }
}

TEST_F(AppTest, CloseOnLaunchQuitsTheDelayAfterRunning) {
  AppOptions o;
  o.CloseDelay = 300ms;
  start(true, o);
  signIn();
  ASSERT_TRUE(app->Play());
  ASSERT_TRUE(shell->waitQuit());
  auto running = shell->events("state").back();
  EXPECT_EQ(running.payload["phase"], "running");
  EXPECT_EQ(running.payload["message"], "Minecraft is starting; the launcher will close.");
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(*shell->quitAt - running.at, 300ms);
  EXPECT_EQ(stages->calls().back(), "Launch Alice detached");
  EXPECT_FALSE(app->beforeClose());  // no watched game: closing is not questioned
  EXPECT_EQ(shell->questions, 0);
  app->join();
  EXPECT_FALSE(AppPeer::busy(*app));
}

// The launch succeeds but hands back no game, so running is never reported and the run goes from
// preparing to error. Nothing is left to guard on closing or to stop.
TEST_F(AppTest, LaunchWithoutAGameIsNotWatched) {
  signIn();
  stages->script.noGame = true;
  ASSERT_TRUE(app->Play());
  EXPECT_EQ(finalPhase(2), "error");
  EXPECT_EQ(shell->phases(), (std::vector<std::string>{"preparing", "error"}));
  EXPECT_EQ(app->currentState().Message, "The game was started but cannot be watched.");
  EXPECT_TRUE(hasLine("error", "The game was started but cannot be watched."));
  EXPECT_FALSE(app->beforeClose());
  EXPECT_FALSE(app->StopGame());
}

// A true result from beforeClose keeps the window open. While a game is watched only the exact
// answer Yes lets it close, so a lower-case yes counts as No; a question that cannot be shown does
// not hold the window.
TEST_F(AppTest, CloseGuard) {
  EXPECT_FALSE(app->beforeClose());
  EXPECT_EQ(shell->questions, 0);

  signIn();
  auto game = std::make_shared<TestGame>();
  stages->script.game = game;
  ASSERT_TRUE(app->Play());
  ASSERT_TRUE(shell->waitFor([&] { return shell->phases().size() == 2; }));
  struct Case {
    Result<std::string> answer;
    bool keepOpen;
  } cases[] = {
      {std::string("No"), true},
      {std::string("Yes"), false},
      {std::string("yes"), true},
      {Fail(Error::New("no display")), false},
  };
  for (const auto& c : cases) {
    shell->answer = c.answer;
    EXPECT_EQ(app->beforeClose(), c.keepOpen);
  }
  // One question for each case: an earlier answer is not remembered.
  EXPECT_EQ(shell->questions, 4);
  // Allowing the close has not ended the game or the run; idle comes as the third state only after
  // this.
  game->End(0);
  EXPECT_EQ(finalPhase(3), "idle");
}

TEST_F(AppTest, ClosingWithAWatchedGameLetsItGoWithoutWaitingForItsEnd) {
  signIn();
  auto game = std::make_shared<TestGame>();
  stages->script.game = game;
  ASSERT_TRUE(app->Play());
  ASSERT_TRUE(shell->waitFor([&] { return shell->phases().size() == 2; }));
  shell->answer = std::string("Yes");
  ASSERT_FALSE(app->beforeClose());

  // The window has closed: the shell lets the App go.
  shell->app = nullptr;
  std::atomic<bool> gone{false};
  // The App is destroyed on a thread of its own, so that a destructor which waits for the game
  // shows up as a failure after 30 s instead of hanging the test.
  std::thread closing([&] {
    app.reset();
    gone = true;
  });
  const bool ended = ovl::testing::WaitUntil([&] { return gone.load(); }, 30s);
  EXPECT_TRUE(ended) << "the App waits for the game's end";
  // Frees a destructor that is still waiting, as the thread must be joined before it goes out of
  // scope.
  if (!ended) game->End(0);
  closing.join();
  EXPECT_TRUE(game->released);
  EXPECT_FALSE(game->killed);
}

// Stage and fraction of each progress event sent, with the bytes done when there are any.
std::vector<std::string> progressSent(RecordingShell& shell) {
  std::vector<std::string> out;
  for (const auto& e : shell.events("progress")) {
    std::string s = e.payload["stage"].get<std::string>() + Sprintf(" %v", e.payload["fraction"].get<double>());
    // Zero bytes add nothing: 300 of 1000 bytes in assets reads "assets 0.3 300", the bare start
    // of a stage "java 0".
    if (int64_t done = e.payload["doneBytes"].get<int64_t>()) s += Sprintf(" %d", done);
    out.push_back(s);
  }
  return out;
}

// With the clock standing still every event but the first comes within the interval of the last
// one sent: the start of each stage and each new step of a stage still reaches the page.
TEST_F(AppTest, NoStageStartIsDropped) {
  AppOptions o;
  o.Now = [] { return Clock::time_point{}; };
  start(false, o);
  signIn();
  stages->script.fail = [this](const Context&, const std::string& s) {
    // The game is ended before it is launched, so the run passes through running and finishes
    // without further help.
    if (s == "installAssets") stages->script.game->End(0);
    return Error();
  };
  ASSERT_TRUE(app->Play());
  EXPECT_EQ(finalPhase(3), "idle");
  // The fraction may fall within a stage: neoforge goes from 0.6 to 0.5 when its next step begins,
  // and that event is sent too.
  EXPECT_EQ(progressSent(*shell),
            (std::vector<std::string>{"manifest 0", "manifest 1", "java 0", "minecraft 0", "neoforge 0", "neoforge 0.6",
                                      "neoforge 0.5 50", "authlib 0", "authlib 1", "pack 0", "pack 1"}));
}

// Events of one step that come faster than the interval are held, and the latest of them reaches the
// page once the interval has passed, while the stage is still at work.
TEST_F(AppTest, LatestEventArrivesOnceTheIntervalHasPassed) {
  AppOptions o;
  // As this clock never moves, the held event can only arrive because 30 ms of real time have
  // passed.
  o.Now = [] { return Clock::time_point{}; };
  o.ProgressInterval = 30ms;
  start(false, o);
  signIn();
  bool arrived = false;
  stages->assets = [&](const launcher::Launcher& run) {
    // Byte counts give the fraction: 100 of 1000 is 0.1 and goes out at once, 200 is held, and 300
    // takes its place. Each event comes from a new reporter, so the holding has to work across
    // reporters of a stage.
    for (int64_t done : {100, 200, 300}) {
      download::Progress p{1, 10, done, 1000};
      run.progressFor("assets", "Downloading game assets")(p);
    }
    // The stage goes on only once the page has the last of them (or after the shell's bound).
    arrived = shell->waitFor([&] {
      auto sent = progressSent(*shell);
      return !sent.empty() && sent.back() == "assets 0.3 300";
    });
    stages->script.game->End(0);
    return Error();
  };
  ASSERT_TRUE(app->Play());
  EXPECT_EQ(finalPhase(3), "idle");
  EXPECT_TRUE(arrived);
  auto sent = progressSent(*shell);
  EXPECT_NE(std::find(sent.begin(), sent.end(), "assets 0.1 100"), sent.end());
  EXPECT_EQ(std::find(sent.begin(), sent.end(), "assets 0.2 200"), sent.end()) << "replaced by the later one";
}

// An event the same as the last one sent is not sent again, however much later it comes.
TEST_F(AppTest, IdenticalEventIsSentOnce) {
  // The test moves this clock by hand. It is shared with the App's copy of the function and atomic
  // because the run may read it from another thread.
  auto now = std::make_shared<std::atomic<Clock::rep>>(0);
  AppOptions o;
  o.Now = [now] { return Clock::time_point(Clock::duration(now->load())); };
  start(false, o);
  signIn();
  stages->assets = [&](const launcher::Launcher& run) {
    download::Progress p{1, 10, 100, 1000};
    auto report = run.progressFor("assets", "Downloading game assets");
    report(p);
    *now += std::chrono::nanoseconds(1s).count();
    // A second later by the App's clock, so this one is dropped for being the same, not for coming
    // too soon.
    report(p);
    *now += std::chrono::nanoseconds(1s).count();
    // 400 of 1000 bytes makes a different event, "assets 0.4 400", which is sent once although it
    // too is reported twice.
    p.DoneBytes = 400;
    report(p);
    *now += std::chrono::nanoseconds(1s).count();
    report(p);
    stages->script.game->End(0);
    return Error();
  };
  ASSERT_TRUE(app->Play());
  EXPECT_EQ(finalPhase(3), "idle");
  auto sent = progressSent(*shell);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "assets 0.1 100"), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "assets 0.4 400"), 1);
}

// What is held when the run ends reaches the page before the final state, and nothing follows it.
TEST_F(AppTest, HeldEventGoesOutBeforeTheFinalState) {
  AppOptions o;
  o.Now = [] { return Clock::time_point{}; };
  // Far longer than the test runs, so only the end of the run can bring the held event out.
  o.ProgressInterval = 1h;
  start(false, o);
  signIn();
  stages->assets = [&](const launcher::Launcher& run) {
    auto report = run.progressFor("assets", "Downloading game assets");
    report(download::Progress{1, 10, 100, 1000});
    // Held, since the event with 100 bytes has just been sent; the error that follows ends the run
    // with it still waiting.
    report(download::Progress{2, 10, 700, 1000});
    return Error::New("assets: the server went away");
  };
  ASSERT_TRUE(app->Play());
  EXPECT_EQ(finalPhase(2), "error");
  auto all = shell->events();
  std::vector<std::string> tail;
  // Walks back from the newest event and inserts at the front, so tail keeps the order of sending.
  // Console batches have their own timing and are left out.
  for (auto it = all.rbegin(); it != all.rend() && tail.size() < 3; ++it)
    if (it->name != "console") tail.insert(tail.begin(), it->name + " " + it->payload.dump());
  ASSERT_EQ(tail.size(), 3u);
  // The comma in the searched text keeps 100 from matching a longer number such as 1000.
  EXPECT_TRUE(tail[0].starts_with("progress ") && tail[0].find("\"doneBytes\":100,") != std::string::npos) << tail[0];
  EXPECT_TRUE(tail[1].starts_with("progress ") && tail[1].find("\"doneBytes\":700,") != std::string::npos) << tail[1];
  EXPECT_TRUE(tail[2].starts_with("state ") && tail[2].find("the server went away") != std::string::npos) << tail[2];
}

}  // namespace
}  // namespace ovl::app
