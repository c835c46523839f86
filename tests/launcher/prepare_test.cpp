// The whole preparation against the local test world, from an empty game directory to the running
// fake game: every stage for real, with the product's downloader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/config.h"
#include "launcher/downloader.h"
#include "launcher/launcher.h"
#include "support/fakegame.h"
#include "support/tempdir.h"
#include "support/world.h"
#include "world/neoforge_side.h"
#include "world/pack_side.h"

namespace ovl::launcher {
namespace {

namespace fs = std::filesystem;
using testbed::World;
using testing::ReadAll;
using testing::SharedWorld;
using testing::TempDir;

const auto* const worldEnv = ::testing::AddGlobalTestEnvironment(new testing::WorldEnvironment({"PrepareTest"}));

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override { world().Reset(); }
  void TearDown() override {
    // The launcher's own lines say which way a stage went when an expectation fails.
    if (!HasFailure()) return;
    std::lock_guard lk(mu);
    for (const auto& line : logs) std::fprintf(stderr, "log: %s\n", line.c_str());
  }
  World& world() { return SharedWorld(); }

  // A fresh run over the game directory, recording its events and lines.
  std::unique_ptr<Launcher> newRun() {
    config::Settings s = config::DefaultSettings();
    s.GameDir = game.path().string();
    auto log = [this](const std::string& line) {
      std::lock_guard lk(mu);
      logs.push_back(line);
    };
    return std::make_unique<Launcher>(s, NewDownloader(log),
                                      Hooks{[this](const Event& e) {
                                              std::lock_guard lk(mu);
                                              events.push_back(e);
                                            },
                                            log,
                                            [this](const std::string& line) {
                                              std::lock_guard lk(mu);
                                              gameLines.push_back(line);
                                            }});
  }
  Result<Prepared> prepare() {
    {
      std::lock_guard lk(mu);
      events.clear();
      logs.clear();
    }
    return newRun()->Prepare(ctx);
  }
  // Stage and label of each event, repeats folded.
  std::vector<std::string> steps() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const Event& e : events)
      if (out.empty() || out.back() != e.Stage + ": " + e.Label) out.push_back(e.Stage + ": " + e.Label);
    return out;
  }
  bool logged(std::string_view part) {
    std::lock_guard lk(mu);
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }
  bool gameSaid(std::string_view part) {
    std::lock_guard lk(mu);
    return std::any_of(gameLines.begin(), gameLines.end(),
                       [&](const std::string& l) { return l.find(part) != l.npos; });
  }

  TempDir game;
  Context ctx;
  std::mutex mu;
  std::vector<Event> events;
  std::vector<std::string> logs, gameLines;
};

TEST_F(PrepareTest, EmptyDirectoryToRunningGameAndAQuietSecondRun) {
  const std::string vanillaID = world().VersionID();
  const std::string neoforge = world().NeoForge().Version();
  const int major = world().Mojang().JavaMajor;

  auto p = prepare();
  ASSERT_TRUE(p) << p.error().Message();

  EXPECT_FALSE(p->ManifestOffline);
  EXPECT_EQ(p->Version.ID, "neoforge-" + neoforge);
  // Mojang's runtime, unless it could not be had in time and the stage fell back to Temurin (a
  // loaded machine); either is a managed runtime in the game directory.
  const bool fellBack = logged("Mojang runtime unavailable");
  EXPECT_EQ(fs::path(p->Java),
            game / "runtime" / (fellBack ? Sprintf("temurin-%d", major) : "java-runtime-gamma") / "bin" / "java");
  EXPECT_EQ(fs::path(p->AuthlibJar).parent_path(), game / "authlib-injector");
  EXPECT_EQ(p->AuthURL, world().HTTPS().URL("/auth/authlib-injector"));
  ASSERT_TRUE(p->PackResult);
  for (const auto& f : world().Pack().Files()) EXPECT_EQ(world().HTTPS().Hits(f.Route), 1) << f.Route;
  EXPECT_TRUE(fs::exists(game / "versions" / p->Version.ID / ".ov-installed"));
  EXPECT_EQ(world().NeoForge().Runs(), 1);
  EXPECT_TRUE(fs::exists(game / "options.txt"));

  EXPECT_EQ(steps(), (std::vector<std::string>{
                         "manifest: Reading the pack manifest",
                         "java: Preparing Java",
                         Sprintf("java: Downloading Java %d", major),
                         Sprintf("java: Java %d ready", major),
                         "minecraft: Installing Minecraft " + vanillaID,
                         "assets: Downloading game assets",
                         "neoforge: Installing NeoForge " + neoforge,
                         "neoforge: Downloading the NeoForge installer",
                         "neoforge: Downloading NeoForge libraries",
                         "neoforge: Running the NeoForge installer",
                         "neoforge: Checking NeoForge libraries",
                         "authlib: Fetching authlib-injector",
                         "pack: Synchronising the pack",
                         "pack: Pack ready",
                     }));
  {
    // The bar only moves forward, except where the library check after the installer starts the
    // neoforge band's fraction again from 0 (when its first snapshot comes before its files are
    // all there).
    std::lock_guard lk(mu);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().Overall, 0);
    EXPECT_NEAR(events.back().Overall, 0.97, 1e-9);
    int backwards = 0;
    for (size_t i = 1; i < events.size(); ++i) {
      const Event &a = events[i - 1], &b = events[i];
      EXPECT_LE(b.Overall, 1.0);
      if (b.Overall >= a.Overall) continue;
      // The fallback's download starts the java band's fraction again.
      if (fellBack && a.Stage == "java" && b.Stage == "java") continue;
      ++backwards;
      EXPECT_EQ(a.Label, "Running the NeoForge installer");
      EXPECT_EQ(b.Label, "Checking NeoForge libraries");
      EXPECT_GE(b.Overall, 0.53 - 1e-9);
    }
    EXPECT_LE(backwards, 1);
  }

  // The game starts with the agent, the merged main class and the merged arguments.
  auto run = newRun();
  auto g = run->Launch(*p, Account{"Tester", testing::kFakeUUID, testing::kFakeToken, "client-1"});
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_TRUE(*g);
  (*g)->Wait();
  EXPECT_EQ((*g)->ExitCode(), 0);
  EXPECT_TRUE(gameSaid("[authlib-injector] login server: " + p->AuthURL));
  EXPECT_TRUE(gameSaid(p->Version.MainClass));
  EXPECT_TRUE(gameSaid("Setting user: Tester"));
  auto received = nlohmann::json::parse(ReadAll(game / "fakegame-received.json"));
  auto args = received["args"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(args.begin(), args.end(), "--fml.neoForgeVersion"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), neoforge), args.end());
  EXPECT_EQ(received["properties"]["ovl.neoforge"], neoforge);

  // Everything in place: nothing of NeoForge is asked for, the installer does not run, and the
  // only downloads are the documents that say what is current.
  world().Reset();
  auto again = prepare();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(world().NeoForge().Runs(), 1);
  EXPECT_EQ(world().HTTPS().Hits(world().NeoForge().Installer().Route), 0);
  EXPECT_EQ(world().HTTPS().Hits(world().NeoForge().Installer().Route + ".sha1"), 0);
  for (const auto& f : world().NeoForge().Files()) EXPECT_EQ(world().HTTPS().Hits(f.Route), 0) << f.Route;
  EXPECT_EQ(world().HTTPS().Hits(world().Authlib().Jar().Route), 0);
  for (const auto& f : world().Pack().Files()) EXPECT_EQ(world().HTTPS().Hits(f.Route), 0) << f.Route;
  auto s = steps();
  EXPECT_EQ(std::count_if(s.begin(), s.end(), [](const std::string& x) { return x.find("NeoForge installer") != x.npos; }),
            0);
  EXPECT_EQ(again->Version.ID, p->Version.ID);
  EXPECT_EQ(again->AuthlibJar, p->AuthlibJar);
}

}  // namespace
}  // namespace ovl::launcher
