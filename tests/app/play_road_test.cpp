// The whole Play road over real processes: a player signs in to the test world's login server and
// presses Play; the product's stages install everything into an empty game directory and start the
// fake game, whose lines reach the console; then again with everything in place, with a game that
// crashes early, and with the launcher closing on launch while the game goes on.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "app/app.h"
#include "support/fakegame.h"
#include "support/recording_shell.h"
#include "support/tempdir.h"
#include "support/world.h"
#include "world/authlib_side.h"
#include "world/neoforge_side.h"
#include "world/pack_side.h"

namespace ovl::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovl::testing::ReadAll;
using ovl::testing::SharedWorld;
using ovl::testing::TempDir;
using ovl::testing::WaitUntil;

const auto* const worldEnv = ::testing::AddGlobalTestEnvironment(new ovl::testing::WorldEnvironment({"PlayRoadTest"}));

constexpr const char* kUser = "player@play.test";
constexpr const char* kPassword = "correct horse battery staple";
constexpr const char* kProfileID = "9a9a0000000000000000000000000001";

class PlayRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SharedWorld().Reset();
    SharedWorld().Login().AddAccount(kUser, kPassword, {{kProfileID, "Roadie", true}});
  }
  void TearDown() override {
    if (app) app->join();
    if (HasFailure() && app)
      for (const auto& l : app->ConsoleBacklog()) std::fprintf(stderr, "%s: %s\n", l.Source.c_str(), l.Text.c_str());
  }

  void start(bool closeOnLaunch) {
    if (app) {
      app->join();
      keep(*app);
    }
    config::Settings s = config::DefaultSettings();
    s.GameDir = game.string();
    s.CloseOnLaunch = closeOnLaunch;
    shell = std::make_shared<RecordingShell>();
    app =
        std::make_unique<App>(store, s, "", AppOptions{.Stages = nullptr, .CheckLogin = nullptr, .CloseDelay = 200ms});
    shell->app = app.get();
    app->startup(Context(), shell);
    shells.push_back(shell);
  }
  // What an app said, kept for the search for secrets.
  void keep(App& a) {
    for (const auto& l : a.ConsoleBacklog()) said.push_back(l.Source + ": " + l.Text);
  }

  // Presses Play and waits for the run to end in final; the phases it went through.
  std::vector<std::string> play(const std::string& final) {
    const size_t from = shell->phases().size();
    auto r = app->Play();
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    bool ended = WaitUntil(
        [&] {
          auto p = shell->phases();
          return p.size() > from + 1 && (p.back() == final || p.back() == "error" || p.back() == "idle");
        },
        300s);
    EXPECT_TRUE(ended);
    app->join();
    auto p = shell->phases();
    return {p.begin() + static_cast<long>(from), p.end()};
  }
  json::Ordered lastState() { return shell->events("state").back().payload; }
  bool consoleHas(const std::string& source, const std::string& part) {
    for (const auto& l : app->ConsoleBacklog())
      if (l.Source == source && l.Text.find(part) != std::string::npos) return true;
    return false;
  }
  // Whether the console has a launcher line that starts with head and has tail after it.
  bool launcherLine(const std::string& head, const std::string& tail) {
    for (const auto& l : app->ConsoleBacklog())
      if (l.Source == "launcher" && l.Text.starts_with(head) && l.Text.find(tail, head.size()) != std::string::npos)
        return true;
    return false;
  }
  void fakeGameArgs(const std::string& lines) { std::ofstream(game / "fakegame-args.txt", std::ios::trunc) << lines; }

  TempDir tmp;
  fs::path game = tmp / "game";
  config::Store store{tmp / "cfg"};
  std::shared_ptr<RecordingShell> shell;
  std::vector<std::shared_ptr<RecordingShell>> shells;
  std::unique_ptr<App> app;
  std::vector<std::string> said;
};

TEST_F(PlayRoadTest, SignInPlayPlayAgainCrashAndCloseOnLaunch) {
  testbed::World& w = SharedWorld();
  // The world counts installer runs over its life, which other tests of this program share.
  const int runsBefore = w.NeoForge().Runs();
  start(false);
  auto account = app->Login(kUser, kPassword);
  ASSERT_TRUE(account) << account.error().Message();
  // Servers that fail once: a document and a file are tried again, a checksum missing from the
  // Maven tree comes from its mirror; the console says so each time.
  const std::string manifestName = fs::path(w.Mojang().Manifest.Route).filename().string();
  const std::string checksum = w.NeoForge().Installer().Route + ".sha1";
  const testbed::WorldLibrary* lib = nullptr;
  for (const auto& l : w.Mojang().Libraries)
    if (l.Applies && l.HasDownloads && !l.Native) lib = &l;
  ASSERT_NE(lib, nullptr);
  w.HTTPS().SetFault(w.Mojang().Manifest.Route, testbed::Fault{.Status = 503}, 1);
  w.HTTPS().SetFault(checksum, testbed::Fault{.Status = 404}, 1);
  w.HTTPS().SetFault(lib->File.Route, testbed::Fault{.ResetHalfway = true}, 1);

  // First Play: everything is installed, then the game runs and ends.
  EXPECT_EQ(play("idle"), (std::vector<std::string>{"preparing", "running", "idle"}));
  EXPECT_EQ(lastState()["exitCode"], 0);
  auto progress = shell->events("progress");
  ASSERT_FALSE(progress.empty());
  std::set<std::string> stages;
  for (const auto& e : progress) {
    stages.insert(e.payload["stage"].get<std::string>());
    EXPECT_LE(e.payload["overall"].get<double>(), 1.0);
  }
  for (const char* stage : {"manifest", "java", "minecraft", "assets", "neoforge", "authlib", "pack"})
    EXPECT_TRUE(stages.contains(stage)) << stage;
  // Done never passes the total, and no event repeats the one before it.
  for (size_t i = 0; i < progress.size(); ++i) {
    const auto& p = progress[i].payload;
    EXPECT_LE(p["doneBytes"].get<int64_t>(), p["totalBytes"].get<int64_t>()) << p.dump();
    if (i > 0) {
      EXPECT_NE(p, progress[i - 1].payload) << p.dump();
    }
  }
  EXPECT_TRUE(launcherLine("Download of " + manifestName + " failed (GET ",
                           w.Mojang().Manifest.Route + ": 503 Service Unavailable); retrying"));
  EXPECT_TRUE(launcherLine("Download of " + fs::path(checksum).filename().string() + " failed (GET ",
                           checksum + ": 404 Not Found); trying "));
  EXPECT_TRUE(launcherLine("Download of " + fs::path(lib->Path).filename().string() + " failed (", "); retrying"));
  EXPECT_TRUE(consoleHas("launcher", "Minecraft exited with code 0"));
  EXPECT_TRUE(consoleHas("game", "Setting user: Roadie"));
  EXPECT_TRUE(consoleHas("game", "[authlib-injector] login server: " + w.Login().RootURL()));
  EXPECT_TRUE(consoleHas("game", "Stopping!"));
  auto received = nlohmann::json::parse(ReadAll(game / "fakegame-received.json"));
  auto args = received["args"].get<std::vector<std::string>>();
  auto at = std::find(args.begin(), args.end(), "--uuid");
  ASSERT_NE(at, args.end());
  EXPECT_EQ(*(at + 1), kProfileID);

  // Again with everything in place: nothing is downloaded.
  w.Reset();
  EXPECT_EQ(play("idle"), (std::vector<std::string>{"preparing", "running", "idle"}));
  for (const auto& f : w.Pack().Files()) EXPECT_EQ(w.HTTPS().Hits(f.Route), 0) << f.Route;
  for (const auto& l : w.Mojang().Libraries) EXPECT_EQ(w.HTTPS().Hits(l.File.Route), 0) << l.File.Route;
  for (const auto& a : w.Mojang().Assets) EXPECT_EQ(w.HTTPS().Hits(a.Route), 0) << a.Route;
  EXPECT_EQ(w.HTTPS().Hits(w.Mojang().Client.Route), 0);
  for (const auto& f : w.NeoForge().Files()) EXPECT_EQ(w.HTTPS().Hits(f.Route), 0) << f.Route;
  EXPECT_EQ(w.HTTPS().Hits(w.NeoForge().Installer().Route), 0);
  EXPECT_EQ(w.HTTPS().Hits(w.Authlib().Jar().Route), 0);
  EXPECT_EQ(w.NeoForge().Runs(), runsBefore + 1);

  // A game that crashes at once ends the run in an error with its code.
  fakeGameArgs("--fakeExit\n3\n");
  EXPECT_EQ(play("error"), (std::vector<std::string>{"preparing", "running", "error"}));
  EXPECT_EQ(lastState()["exitCode"], 3);
  EXPECT_EQ(lastState()["message"], "Minecraft stopped with exit code 3. The console has the details.");
  EXPECT_TRUE(consoleHas("launcher", "Minecraft exited with code 3"));

  // Close on launch: the launcher quits after the delay while the game goes on, detached.
  fakeGameArgs("--fakeExit\nrun\n");
  fs::remove(game / "fakegame-received.json");
  start(true);
  EXPECT_EQ(play("running"), (std::vector<std::string>{"preparing", "running"}));
  EXPECT_EQ(lastState()["message"], "Minecraft is starting; the launcher will close.");
  EXPECT_TRUE(shell->waitQuit());
  keep(*app);
  app.reset();
  int pid = 0;
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream in(game / "fakegame-received.json");
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.contains("pid")) return false;
    pid = doc["pid"].get<int>();
    return true;
  }));
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(::kill(pid, 0), 0) << "the game ended with the launcher";
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0; }));

  // The password and the tokens are nowhere in what the launcher said, sent or wrote.
  auto saved = store.LoadAccounts().Value.Current();
  ASSERT_TRUE(saved);
  std::vector<std::string> secrets = {kPassword, saved->AccessToken, saved->ClientToken};
  for (const auto& t : w.Login().LiveTokens(kUser)) secrets.push_back(t);
  std::vector<std::pair<std::string, std::string>> captured;  // where, what
  for (const auto& l : said) captured.emplace_back("console", l);
  for (const auto& s : shells)
    for (const auto& e : s->events()) captured.emplace_back("event " + e.name, e.payload.dump());
  for (const fs::path& root : {store.Dir, game})
    for (const auto& f : fs::recursive_directory_iterator(root)) {
      if (!f.is_regular_file()) continue;
      const std::string name = f.path().filename().string();
      // Where secrets belong: the saved accounts, and what the fake game records of its command line.
      if (name == "session.json" || name == "fakegame-received.json") continue;
      if (f.file_size() > (4 << 20)) continue;
      captured.emplace_back(f.path().string(), ReadAll(f.path()));
    }
  ASSERT_GT(captured.size(), 10u);
  for (const auto& secret : secrets) {
    ASSERT_GE(secret.size(), 16u);
    for (const auto& [where, what] : captured) EXPECT_EQ(what.find(secret), std::string::npos) << where;
  }
}

}  // namespace
}  // namespace ovl::app
