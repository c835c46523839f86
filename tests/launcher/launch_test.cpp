/*
 * Starts a fake game through the launcher and compares the events, log lines, game output and log
 * file it leaves. A test builds a GameRun, hands Launch a Prepared and an Account made by it, and
 * reads the records back through get. An attached run is waited for through the returned game
 * before its records are read. A detached run returns no game, so its log file is polled instead.
 * The failing runs show how far a launch gets before it stops.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "launch/process.h"
#include "launcher/launcher.h"
#include "platform/fs.h"
#include "support/fakegame.h"
#include "support/tempdir.h"

namespace ovl::launcher {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;
using testing::WaitUntil;

// A run with the product's stages whose hooks record what they are given.
struct GameRun {
  // Members are destroyed in reverse order. launcher comes last and so goes first, while the
  // lists, the mutex and the folder that its hooks and files use still exist.
  TempDir dir;
  std::mutex mu;
  std::vector<Event> events;
  std::vector<std::string> log, game;
  std::unique_ptr<Launcher> launcher;

  // The hooks keep this, so a GameRun has to stay where it was built. The fake game goes into the
  // same folder that the settings name as the game folder.
  GameRun() {
    config::Settings s;
    s.GameDir = dir.path().string();
    Hooks h{[this](const Event& e) { add(events, e); }, [this](const std::string& l) { add(log, l); },
            [this](const std::string& l) { add(game, l); }};
    launcher = std::make_unique<Launcher>(s, nullptr, h);
    testing::InstallFakeGame(dir.path());
  }
  template <class T>
  void add(std::vector<T>& v, const T& x) {
    std::lock_guard lk(mu);
    v.push_back(x);
  }
  template <class T>
  std::vector<T> get(const std::vector<T>& v) {
    std::lock_guard lk(mu);
    // Returns a copy made under the lock, so a test can go through it while hooks may still be
    // adding.
    return v;
  }
  Prepared prepared(std::vector<std::string> gameArgs) {
    Prepared p;
    p.Version = testing::FakeGameVersion(std::move(gameArgs));
    p.Java = "java";
    // The default flags name a collector option of newer Java than the machine may have.
    p.Manifest.JVMArgs = {"-XX:+IgnoreUnrecognizedVMOptions"};
    return p;
  }
  Account account(bool detach = false) {
    return {"Tester", testing::kFakeUUID, testing::kFakeToken, "client-token", false, detach};
  }
};

// Turns each event into one comparable string. std::to_string writes six decimals, so a fraction
// of 1 reads "1.000000".
std::vector<std::string> labels(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Stage + ": " + e.Label + " " + std::to_string(e.Fraction));
  return out;
}

TEST(Launch, AttachedGameReportsItsLinesAndEnd) {
  GameRun r;
  auto g = r.launcher->Launch(r.prepared({"--fakeExit", "5"}), r.account());
  // Two questions: g tells whether the launch succeeded, *g whether there is a game to hold on to.
  // A detached launch succeeds without one.
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_TRUE(*g);
  (*g)->Wait();
  // The code passed with --fakeExit comes back, so it is the game's own status that is reported.
  EXPECT_EQ((*g)->ExitCode(), 5);

  EXPECT_EQ(labels(r.get(r.events)),
            (std::vector<std::string>{"launch: Starting Minecraft 0.000000", "launch: Minecraft started 1.000000"}));
  auto log = r.get(r.log);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].starts_with("Launching: java ")) << log[0];
  // The value alone is replaced: the option before it and the next option after it are still in
  // place. The check below makes sure the token appears nowhere else in the line.
  EXPECT_NE(log[0].find("--accessToken <access token> --gameDir"), std::string::npos) << log[0];
  EXPECT_EQ(log[0].find(testing::kFakeToken), std::string::npos);
  EXPECT_EQ(log[1], "Minecraft is running (pid " + std::to_string((*g)->PID()) + ")");

  auto game = r.get(r.game);
  ASSERT_FALSE(game.empty());
  EXPECT_TRUE(game.front().ends_with("[main/INFO]: Setting user: Tester")) << game.front();
  EXPECT_TRUE(game.back().ends_with("[Render thread/INFO]: Stopping!")) << game.back();
  std::string want;
  for (const auto& l : game) want += l + "\n";
  // The file is rebuilt from the hook's lines, which shows that both received the same lines in
  // the same order, with a newline after each.
  EXPECT_EQ(ReadAll(r.launcher->GameLogPath()), want);
}

TEST(Launch, DetachedGameWritesOnlyTheLogAndReturnsNoGame) {
  GameRun r;
  auto g = r.launcher->Launch(r.prepared({"--fakeExit", "0"}), r.account(/*detach=*/true));
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_FALSE(*g);
  auto path = r.launcher->GameLogPath();
  // There is no game object to wait on, so the file is polled until the fake game's last line is
  // in it. Only then is it sensible to look for the earlier line.
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(path).find("Stopping!\n") != std::string::npos; }));
  EXPECT_NE(ReadAll(path).find("[main/INFO]: Setting user: Tester\n"), std::string::npos);
  EXPECT_TRUE(r.get(r.game).empty());
  auto log = r.get(r.log);
  // The attached run's second line, with the pid, is missing here; the two events are the same.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("Launching: ")) << log[0];
  EXPECT_EQ(labels(r.get(r.events)),
            (std::vector<std::string>{"launch: Starting Minecraft 0.000000", "launch: Minecraft started 1.000000"}));
}

TEST(Launch, NotLoggedInStartsNothing) {
  // Token and profile are each left out alone and then together, so a check of just one of them
  // would fail a case.
  struct Case {
    const char* token;
    const char* profile;
  } cases[] = {{"", testing::kFakeUUID}, {testing::kFakeToken, ""}, {"", ""}};
  for (const auto& c : cases) {
    GameRun r;
    auto who = r.account();
    who.AccessToken = c.token;
    who.ProfileID = c.profile;
    auto g = r.launcher->Launch(r.prepared({"--fakeExit", "0"}), who);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Message(), "not logged in");
    // The refusal comes before the first event, before the command line is logged and before the
    // log file is made.
    EXPECT_TRUE(r.get(r.events).empty());
    EXPECT_TRUE(r.get(r.log).empty());
    EXPECT_FALSE(fs::exists(r.launcher->GameLogPath()));
  }
}

TEST(Launch, FailuresAreReturnedUnchanged) {
  for (bool detach : {false, true}) {
    SCOPED_TRACE(detach);
    GameRun r;
    auto p = r.prepared({});
    // Nothing exists at this path, so it is the start of the process that fails.
    p.Java = (r.dir / "runtime" / "bin" / "java").string();
    auto g = r.launcher->Launch(p, r.account(detach));
    ASSERT_FALSE(g);
    // The cause can still be found by its kind, although the message has gained "start" and the
    // path.
    EXPECT_TRUE(is(g.error(), platform::ErrNotExist)) << g.error().Message();
    EXPECT_EQ(g.error().Message(), "start " + p.Java + ": no such file or directory");
    // The first event is out before the start is tried; "Minecraft started" must not follow a
    // failure.
    EXPECT_EQ(labels(r.get(r.events)), (std::vector<std::string>{"launch: Starting Minecraft 0.000000"}));
  }
  GameRun r;
  auto p = r.prepared({});
  // Here the command cannot even be built, and that error comes back just as plainly.
  p.Version.MainClass.clear();
  auto g = r.launcher->Launch(p, r.account());
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "version has no main class");
}

}  // namespace
}  // namespace ovl::launcher
