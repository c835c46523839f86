/*
 * Exercises the launcher's frame: progress figures, login server choice, manifest cache, stage
 * order and the final Java command. PrepareRun supplies a temporary game folder and scripted
 * stages that record their calls, so no test run of Prepare installs a real game. Settings and
 * script are filled in first, launcher() then builds the Launcher from them, and the test compares
 * the result with the recorded calls, events and log lines. A manifest cached by one Launcher is
 * found by the next through their common game folder. The Command tests use version documents from
 * fixture files instead.
 */
#include "launcher/launcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "base/endpoints.h"
#include "launcher/secure.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/net.h"
#include "support/stages.h"
#include "support/tempdir.h"

namespace ovl::launcher {
namespace {

namespace fs = std::filesystem;

using ovl::testing::manifestJSON;
using ovl::testing::ReadAll;
using ovl::testing::Script;
using ovl::testing::TempDir;
using ovl::testing::TestStages;
using ovl::testing::WriteAll;

// Each stage owns a band of the whole as wide as its weight in percent. Java starts at 0.01 and is
// 0.12 wide, so half of it gives 0.01 + 0.06 = 0.07. Fractions outside 0 to 1 are held to the
// band's ends, as with 1.5 for pack and -3 for java, and an unknown stage counts as 1 whatever its
// fraction.
TEST(Overall, StageBands) {
  struct Case {
    const char* stage;
    double fraction, want;
  } cases[] = {
      {"manifest", 0, 0},     {"manifest", 1, 0.01}, {"java", 0, 0.01},   {"java", 0.5, 0.07},
      {"minecraft", 1, 0.25}, {"assets", 0, 0.25},   {"assets", 1, 0.53}, {"neoforge", 0.5, 0.60},
      {"authlib", 1, 0.69},   {"pack", 0, 0.69},     {"pack", 1, 0.97},   {"launch", 1, 1},
      {"unknown", 0, 1},      {"pack", 1.5, 0.97},   {"java", -3, 0.01},  {"", 0.2, 1},
  };
  for (const auto& c : cases) EXPECT_NEAR(overall(c.stage, c.fraction), c.want, 1e-9) << c.stage << " " << c.fraction;
  int sum = 0;
  for (const auto& s : kStages) sum += s.Weight;
  // The bands are laid end to end, so the last one ends at 1 only if the weights add up to 100.
  EXPECT_EQ(sum, 100);
}

TEST(Emit, EventCarriesFractionUnclampedAndSnapshot) {
  std::vector<Event> got;
  Launcher l(config::Settings{}, nullptr, Hooks{[&](const Event& e) { got.push_back(e); }, {}, {}});
  download::Progress p{3, 10, 400, 1000, 2500.5, true};
  l.emit("pack", "Synchronising the pack", &p, 1.5);
  // The returned callback works out the fraction from bytes and not from files: 400 of 1000 is
  // 0.4, where 3 of 10 files would give 0.3. The overall value is then 0.25 + 0.28 * 0.4 = 0.362.
  l.progressFor("assets", "Downloading game assets")(p);
  l.emit("launch", "Minecraft started", nullptr, 1);
  ASSERT_EQ(got.size(), 3u);
  // The event keeps the fraction as given; only the overall value is held to the end of the pack
  // band.
  EXPECT_EQ(got[0].Fraction, 1.5);
  EXPECT_NEAR(got[0].Overall, 0.97, 1e-9);
  EXPECT_EQ(got[0].DoneFiles, 3);
  EXPECT_EQ(got[0].TotalBytes, 1000);
  EXPECT_NEAR(got[1].Fraction, 0.4, 1e-9);
  EXPECT_NEAR(got[1].Overall, 0.25 + 0.28 * 0.4, 1e-9);
  EXPECT_EQ(got[1].Rate, 2500.5);
  EXPECT_TRUE(got[1].Stalled);
  // Without a progress snapshot the counters are zero and not those of the event before.
  EXPECT_EQ(got[2].DoneBytes, 0);
  // The exact text is compared, so the names, their order and the decimal point of whole fractions
  // are all fixed here.
  EXPECT_EQ(json::Dump(ToJSON(got[2]), -1),
            R"({"stage":"launch","label":"Minecraft started","fraction":1.0,"overall":1.0,"doneBytes":0,)"
            R"("totalBytes":0,"doneFiles":0,"totalFiles":0,"rate":0.0,"stalled":false})");
  EXPECT_EQ(ToJSON(got[1])["rate"], 2500.5);
  EXPECT_EQ(ToJSON(got[1])["stalled"], true);

  Launcher quiet(config::Settings{}, nullptr, Hooks{});
  quiet.emit("pack", "x", nullptr, 0.5);  // no hook: nothing happens
}

// The player's setting goes before the manifest, and the manifest before the built-in server; a
// missing manifest counts like one that names no server. All slashes at the end are dropped,
// however many, so paths can be appended with one.
TEST(AuthURLChoice, Precedence) {
  pack::Manifest withAuth;
  withAuth.Auth.AuthlibInjectorURL = "https://pack-auth.example/authlib-injector//";
  pack::Manifest without;
  config::Settings override;
  override.AuthURL = "https://mine.example/api///";
  config::Settings none;
  // Taken from the endpoints and stripped in the same way, so the expectations hold for whichever
  // server is built in.
  std::string builtIn = GetEndpoints().loginServer;
  while (!builtIn.empty() && builtIn.back() == '/') builtIn.pop_back();

  EXPECT_EQ(AuthURL(&withAuth, override), "https://mine.example/api");
  EXPECT_EQ(AuthURL(&withAuth, none), "https://pack-auth.example/authlib-injector");
  EXPECT_EQ(AuthURL(&without, none), builtIn);
  EXPECT_EQ(AuthURL(nullptr, none), builtIn);
  // HomeAuthURL is not given the settings, so a player's own server cannot change its answer.
  EXPECT_EQ(HomeAuthURL(&withAuth), "https://pack-auth.example/authlib-injector");
  EXPECT_EQ(HomeAuthURL(nullptr), builtIn);
  EXPECT_TRUE(builtIn.starts_with("https://"));
  EXPECT_TRUE(builtIn.ends_with("/authlib-injector"));
}

TEST(SeedOptions, WritesOnceAndNeverTouchesAnExistingFile) {
  TempDir dir;
  seedOptions(dir.path());
  auto text = ReadAll(dir / "options.txt");
  EXPECT_EQ(text, "version:3955\nonboardAccessibility:false\n");
  // Counted by hand: 12 + 1 bytes for the first line and 26 + 1 for the second. A later test
  // recognises the seeded file by this size.
  EXPECT_EQ(text.size(), 40u);
  EXPECT_EQ(platform::FileMode(dir / "options.txt").value(), 0644u);

  // An empty file exists too. It must stay empty, so the check has to be for existence and not for
  // content.
  WriteAll(dir / "options.txt", "");
  seedOptions(dir.path());
  EXPECT_EQ(ReadAll(dir / "options.txt"), "");

  seedOptions(dir / "missing" / "dir");  // lookup fails: nothing written, nothing reported
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(Paths, StateAndLogLocations) {
  config::Settings s;
  s.GameDir = "/games/ov";
  Launcher l(s, nullptr, Hooks{});
  EXPECT_EQ(l.gameDir(), "/games/ov");
  EXPECT_EQ(l.stateDir(), "/games/ov/.ov-launcher");
  EXPECT_EQ(l.GameLogPath(), "/games/ov/logs/launcher-game.log");
}

// A run of the whole frame with test stages, recording events and log lines.
struct PrepareRun {
  TempDir dir;
  std::mutex mu;
  std::vector<Event> events;
  std::vector<std::string> logs;
  // Tests change settings and script before they call launcher(), which hands both to the new
  // Launcher and its stages.
  config::Settings settings;
  Script script;
  std::shared_ptr<TestStages> stages;  // those of the last launcher()

  PrepareRun() {
    settings = config::DefaultSettings();
    settings.GameDir = (dir / "game").string();
    // Has to be https, since a plain http address on another host is refused before the fetch.
    settings.ManifestURL = "https://pack.example/pack/manifest.json";
  }
  fs::path stateDir() { return dir / "game" / ".ov-launcher"; }
  // Leaves raw in the manifest cache as a successful fetch from url does.
  void cache(const std::string& url, const std::string& raw) {
    // Works on a copy, so the run's own ManifestURL stays as it is. That lets a test leave a cache
    // that came from another address.
    config::Settings s = settings;
    s.ManifestURL = url;
    // A script of its own keeps the fetch here successful even when the run's script is set to
    // fail, and keeps these calls out of stages.
    Script fetched;
    fetched.fetchManifest = [raw](const Context&, const std::string&) -> Result<pack::Fetched> {
      return pack::Fetched{pack::Parse(raw).value(), raw};
    };
    // The cache is written by LoadManifest itself, so the tests do not depend on the format of its
    // files.
    Launcher l(s, nullptr, Hooks{}, std::make_shared<TestStages>(fetched));
    auto got = l.LoadManifest(Context());
    ASSERT_TRUE(got) << got.error().Message();
    // Shows that the manifest was fetched now and not read from an older cache. A failed assertion
    // leaves only this helper, though the test is marked as failed.
    ASSERT_FALSE(got->Offline);
  }
  std::unique_ptr<Launcher> launcher() {
    Hooks h;
    h.Progress = [this](const Event& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
    };
    h.Log = [this](const std::string& l) {
      std::lock_guard lk(mu);
      logs.push_back(l);
    };
    // New stages for each call, so the recorded calls are those of one Launcher.
    stages = std::make_shared<TestStages>(script);
    return std::make_unique<Launcher>(settings, nullptr, h, stages);
  }
  // Looks for a line that starts with prefix; a match further in does not count. It reads without
  // the lock, so it is for use after the run has returned.
  bool logged(const std::string& prefix) {
    for (const auto& l : logs)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

TEST(Prepare, RunsStagesInOrderWithTheirEvents) {
  PrepareRun r;
  // Shows up again as the argument of the syncPack call below.
  r.settings.DisabledFiles = std::vector<std::string>{"mods/optional.jar"};
  // The Java version named by the game's version document. The manifest used here names none, so
  // this one is asked for.
  r.script.java = 17;
  auto l = r.launcher();
  auto p = l->Prepare(Context());
  ASSERT_TRUE(p) << p.error().Message();

  std::string os = platform::ThisHost().RulesOS;
  // The whole list is compared, so a stage added, dropped or moved fails here. The order carries
  // data: installNeoForge is given the path that ensureJava returned, and the libraries and the
  // client jar are for the profile that the installer produced.
  EXPECT_EQ(r.stages->calls(), (std::vector<std::string>{
                                   "fetchManifest",
                                   "vanillaVersion 1.21.1",
                                   "ensureJava 17",
                                   "installVanilla 1.21.1 " + os,
                                   "installAssets",
                                   "installNeoForge 21.1.252 /java/bin/java",
                                   "installLibraries neoforge-21.1.252 neoforge Checking NeoForge libraries",
                                   "placeClientJar 1.21.1 neoforge-21.1.252",
                                   "ensureAuthlib authlib-injector",
                                   "syncPack mods/optional.jar",
                               }));
  // Label and fraction are joined for one comparison. In the neoforge band, 0.6 and then 0.5 are
  // 0.53 + 0.14 * 0.6 = 0.614 and then 0.60 overall, so whoever shows the progress must expect a
  // step back.
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& e : r.events) seen.emplace_back(e.Stage, e.Label + Sprintf(" %v", e.Fraction));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"manifest", "Reading the pack manifest 0"},
                      {"manifest", "Reading the pack manifest 1"},
                      {"java", "Preparing Java 0"},
                      {"minecraft", "Installing Minecraft 1.21.1 0"},
                      {"neoforge", "Installing NeoForge 21.1.252 0"},
                      {"neoforge", "Running the NeoForge installer 0.6"},
                      {"neoforge", "Checking NeoForge libraries 0.5"},
                      {"authlib", "Fetching authlib-injector 0"},
                      {"authlib", "Fetching authlib-injector 1"},
                      {"pack", "Synchronising the pack 0"},
                      {"pack", "Pack ready 1"},
                  }));
  // The neoforge band is re-entered from a lower point by the library check.
  EXPECT_GT(r.events[5].Overall, r.events[6].Overall);

  EXPECT_EQ(p->Manifest.PackVersion, "7");
  EXPECT_FALSE(p->ManifestOffline);
  // The result carries the NeoForge profile and its main class, not those of the plain game
  // version.
  EXPECT_EQ(p->Version.ID, "neoforge-21.1.252");
  EXPECT_EQ(p->Version.MainClass, "cpw.mods.bootstraplauncher.BootstrapLauncher");
  EXPECT_EQ(p->Java, "/java/bin/java");
  EXPECT_EQ(p->AuthlibJar, (r.dir / "game" / "authlib-injector" / "authlib-injector.jar").string());
  // Present because the pack was synchronised; an offline run can succeed without it.
  ASSERT_TRUE(p->PackResult);
  EXPECT_EQ(p->PackResult->Downloaded, 2);

  EXPECT_TRUE(r.logged("Pack 7: Minecraft 1.21.1, NeoForge 21.1.252"));
  EXPECT_TRUE(r.logged("Java: /java/bin/java"));
  EXPECT_TRUE(r.logged("Pack: 2 to download (2.5 MB), 1 to remove, 3 up to date, 0 configs kept"));
  EXPECT_EQ(ReadAll(r.dir / "game" / "options.txt").size(), 40u);
  // The cache keeps the manifest's text exactly as fetched, and the address it came from in a
  // second file. The fallback compares that address before it uses the text.
  EXPECT_EQ(ReadAll(r.stateDir() / "manifest.json"), manifestJSON("7"));
  EXPECT_EQ(ReadAll(r.stateDir() / "manifest.source"), r.settings.ManifestURL);
  EXPECT_TRUE(std::filesystem::is_directory(r.stateDir() / "cache"));
}

// The console writes sizes as the page does.
TEST(Prepare, PackPlanLineWritesItsSizeByThePagesRule) {
  // The size is per file and two files are downloaded, so the line shows twice the amount:
  // 87,562,000 bytes round to 88 MB and 87,000 bytes are 87 KB. Units are steps of 1000; with
  // steps of 1024 the last case, 734,003,200 bytes, would read 700.
  const std::pair<int64_t, std::string> cases[] = {{43'781'000, "88 MB"}, {43'500, "87 KB"}, {367'001'600, "734 MB"}};
  for (const auto& [size, text] : cases) {
    PrepareRun r;
    r.script.packFileSize = size;
    auto p = r.launcher()->Prepare(Context());
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_TRUE(r.logged("Pack: 2 to download (" + text + "), 1 to remove")) << text;
  }
}

TEST(Prepare, VersionsAndJavaFromTheManifest) {
  // Java is taken from the manifest first, then from the version document, then 21. So 22 wins
  // over 17, 17 is used when the manifest is silent, and a document with 0 leads to 21. The first
  // case also shows the manifest's game versions replacing the usual ones.
  struct Case {
    std::string extra;
    int vanillaJava;
    std::vector<std::string> want;  // the calls that show the choice
  } cases[] = {
      {R"(, "minecraft": "1.20.6", "neoforge": "20.6.1", "java": 22)",
       17,
       {"vanillaVersion 1.20.6", "ensureJava 22", "installNeoForge 20.6.1 /java/bin/java"}},
      {"", 17, {"vanillaVersion 1.21.1", "ensureJava 17", "installNeoForge 21.1.252 /java/bin/java"}},
      {"", 0, {"vanillaVersion 1.21.1", "ensureJava 21", "installNeoForge 21.1.252 /java/bin/java"}},
  };
  for (const auto& c : cases) {
    PrepareRun r;
    r.script.java = c.vanillaJava;
    auto raw = manifestJSON("1", c.extra);
    r.script.fetchManifest = [raw](const Context&, const std::string&) -> Result<pack::Fetched> {
      return pack::Fetched{pack::Parse(raw).value(), raw};
    };
    auto l = r.launcher();
    ASSERT_TRUE(l->Prepare(Context())) << c.extra;
    auto calls = r.stages->calls();
    // Looks only for the calls that show the choice; the order of stages has its own test.
    for (const auto& w : c.want) EXPECT_NE(std::find(calls.begin(), calls.end(), w), calls.end()) << w;
  }
}

TEST(Prepare, StageFailureStopsThePipelineWithItsError) {
  // fetchManifest and syncPack are not listed because their failures get a prefix or can be
  // survived offline. They have their own tests.
  const char* stages[] = {"vanillaVersion",  "ensureJava",       "installVanilla", "installAssets",
                          "installNeoForge", "installLibraries", "placeClientJar", "ensureAuthlib"};
  for (const char* stage : stages) {
    PrepareRun r;
    Error boom = Error::New(std::string(stage) + " broke");
    // Asked by the stages with their names; an empty Error lets the stage go on. It refers to boom
    // and stage, which outlive the run.
    r.script.fail = [&](const Context&, const std::string& s) { return s == stage ? boom : Error(); };
    auto l = r.launcher();
    auto p = l->Prepare(Context());
    ASSERT_FALSE(p) << stage;
    EXPECT_EQ(p.error(), boom) << stage;  // returned unchanged
    // A recorded call is the name followed by its arguments, so the first word is compared. It
    // being the last call shows that no later stage ran.
    EXPECT_EQ(r.stages->calls().back().substr(0, r.stages->calls().back().find(' ')), stage);
    // The options file is seeded after all of these stages, so a stopped run leaves none behind.
    EXPECT_FALSE(std::filesystem::exists(r.dir / "game" / "options.txt")) << stage;
  }
}

TEST(Prepare, CancellationEndsTheRunAtTheStageThatSeesIt) {
  PrepareRun r;
  auto [ctx, cancel] = WithCancel(Context());
  // The script cancels but reports no failure itself, so the run can end only because the stage
  // looks at its context.
  r.script.fail = [cancel = cancel](const Context&, const std::string& s) {
    if (s == "installAssets") cancel();
    return Error();
  };
  auto l = r.launcher();
  auto p = l->Prepare(ctx);
  ASSERT_FALSE(p);
  EXPECT_TRUE(is(p.error(), ErrCanceled));
  EXPECT_EQ(r.stages->calls().back(), "installAssets");
}

TEST(Prepare, PackSyncFailureOnlineFailsOfflineGoesOn) {
  Error netDown = Error::New("connection refused");
  {
    PrepareRun r;
    r.script.fail = [&](const Context&, const std::string& s) { return s == "syncPack" ? netDown : Error(); };
    auto p = r.launcher()->Prepare(Context());
    ASSERT_FALSE(p);
    // The message gains a prefix, while the original error can still be found in it.
    EXPECT_EQ(p.error().Message(), "pack sync: connection refused");
    EXPECT_TRUE(is(p.error(), netDown));
  }
  {
    PrepareRun r;
    // Filled before the run with the address that the run will ask, which the fallback requires.
    r.cache(r.settings.ManifestURL, manifestJSON("cached-3"));
    r.script.fetchManifest = [&](const Context&, const std::string&) -> Result<pack::Fetched> { return Fail(netDown); };
    r.script.fail = [&](const Context&, const std::string& s) { return s == "syncPack" ? netDown : Error(); };
    auto l = r.launcher();
    auto p = l->Prepare(Context());
    ASSERT_TRUE(p) << p.error().Message();
    // Both network steps failed, yet the run succeeds: the manifest came from the cache, and the
    // missing PackResult tells the caller that the files on disk were not checked against it.
    EXPECT_TRUE(p->ManifestOffline);
    EXPECT_EQ(p->Manifest.PackVersion, "cached-3");
    EXPECT_FALSE(p->PackResult);
    EXPECT_TRUE(r.logged("Pack server unreachable (connection refused); using the cached manifest cached-3"));
    EXPECT_TRUE(r.logged("Pack sync failed while offline (connection refused); launching with the files on disk"));
  }
}

TEST(LoadManifest, FallbackRules) {
  Error netDown = Error::New("dial tcp: connection refused");
  // The cache is used only when the fetch failed for some reason other than an invalid manifest or
  // a cancellation, and only when it came from the address now asked. The last two cases have a
  // matching cache and still fail, so it is the kind of error that decides.
  struct Case {
    const char* name;
    std::function<Result<pack::Fetched>(const Context&, const std::string&)> fetch;
    std::string cachedFrom;  // empty: no cache
    // Cancels the context before the load. The fetch then returns "GET x: context canceled", but
    // the caller gets "context canceled" without that wrapping and without the "pack manifest: "
    // prefix.
    bool cancelled;
    std::string wantErr;  // empty: success
    bool wantOffline;
  } cases[] = {
      {"unreachable, cache of same URL", [&](auto&, auto&) -> Result<pack::Fetched> { return Fail(netDown); },
       "https://pack.example/pack/manifest.json", false, "", true},
      {"unreachable, cache of another URL", [&](auto&, auto&) -> Result<pack::Fetched> { return Fail(netDown); },
       "https://old.example/manifest.json", false, "pack manifest: dial tcp: connection refused", false},
      {"unreachable, no cache", [&](auto&, auto&) -> Result<pack::Fetched> { return Fail(netDown); }, "", false,
       "pack manifest: dial tcp: connection refused", false},
      {"invalid manifest never falls back",
       [](auto&, auto&) -> Result<pack::Fetched> {
         // The error comes from Parse, so the expected text includes its real wording. The
         // InvalidError type is what sets it apart from an unreachable server.
         auto bad = pack::Parse(R"({"format": 9})");
         return Fail(MakeError<pack::InvalidError>(bad.error()));
       },
       "https://pack.example/pack/manifest.json", false,
       "the pack manifest at https://pack.example/pack/manifest.json is invalid: manifest: format 9 needs a newer "
       "launcher (this one reads format 1); please update the launcher",
       false},
      {"cancelled fetch never falls back",
       [](const Context& c, auto&) -> Result<pack::Fetched> { return Fail(Errorf("GET x: %w", c.Err())); },
       "https://pack.example/pack/manifest.json", true, "context canceled", false},
  };
  for (const auto& c : cases) {
    PrepareRun r;
    r.script.fetchManifest = c.fetch;
    // Both launchers use the same game folder, so what is cached here is what the next one finds.
    if (!c.cachedFrom.empty()) r.cache(c.cachedFrom, manifestJSON("c1"));
    auto l = r.launcher();
    auto [ctx, cancel] = WithCancel(Context());
    if (c.cancelled) cancel();
    auto got = l->LoadManifest(ctx);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->Offline, c.wantOffline) << c.name;
      // The failing fetches supply no manifest, so this version can only have come from the cache.
      EXPECT_EQ(got->Manifest.PackVersion, "c1") << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.wantErr) << c.name;
    }
  }
}

TEST(LoadManifest, InsecureURLIsRefusedBeforeAnyFetch) {
  PrepareRun r;
  r.settings.ManifestURL = "http://pack.example/manifest.json";
  auto l = r.launcher();
  auto got = l->LoadManifest(Context());
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrInsecureURL));
  // The address is judged before the first stage call, so nothing is sent to it.
  EXPECT_TRUE(r.stages->calls().empty());
}

TEST(LoadManifest, CacheWriteFailureIsLoggedAndTheRunGoesOn) {
  PrepareRun r;
  // A plain file takes the folder's name, so the folder cannot be made and the write of the cache
  // has to fail.
  WriteAll(r.dir / "game" / ".ov-launcher", "a file where the state folder should be");
  auto got = r.launcher()->LoadManifest(Context());
  // The fetched manifest is still good; what is lost is the fallback for a later offline start.
  ASSERT_TRUE(got);
  EXPECT_TRUE(r.logged("Could not cache the pack manifest: "));
}

TEST(LoadManifest, InsecureLoginServerStopsPrepare) {
  PrepareRun r;
  r.settings.AuthURL = "http://auth.example/api/";
  auto l = r.launcher();
  auto p = l->Prepare(Context());
  ASSERT_FALSE(p);
  EXPECT_TRUE(is(p.error(), ErrInsecureURL));
  // The manifest may name the login server, so it is fetched before the choice is made and judged.
  // The refusal comes before the version, Java or game stages are reached.
  EXPECT_EQ(r.stages->calls(), std::vector<std::string>{"fetchManifest"});
}

Prepared realPrepared() {
  auto vanilla = mojang::ParseVersion(ReadAll(std::filesystem::path(OVL_TEST_FIXTURES) / "mojang-1.21.1.json"));
  auto profile = mojang::ParseVersion(ReadAll(std::filesystem::path(OVL_TEST_FIXTURES) / "neoforge-21.1.255.json"));
  // An expectation, because gtest's fatal assertions cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(vanilla && profile);
  Prepared p;
  // The NeoForge profile is laid over the game's own document, giving the single version that
  // Command works from.
  p.Version = mojang::Merge(*profile, *vanilla);
  p.Java = "/rt/bin/java";
  p.AuthlibJar = "/g/authlib-injector/authlib-injector-1.2.5.jar";
  p.Manifest.Server.Address = "play.orvessa.example:25570";
  p.Manifest.JVMArgs = {"-XX:+UseZGC", "-Dpack.flag=1"};
  return p;
}

// Compares whole arguments, so a flag that carries its value in the same argument has to be given
// complete.
bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

TEST(Command, GathersManifestSettingsAndAccount) {
  PrepareRun r;
  r.settings.MemoryMB = 4096;
  auto l = r.launcher();
  Prepared p = realPrepared();
  p.AuthURL = "https://auth.orvessa.example/authlib-injector";
  // The last two values are AutoConnect, which adds the server's address to the command, and the
  // detached mode.
  Account who{"Alice", "0b5a-11", "secret-token-xyz", "ct", true, false};
  auto cmd = l->Command(p, who);
  ASSERT_TRUE(cmd) << cmd.error().Message();
  EXPECT_EQ(cmd->Java, "/rt/bin/java");
  EXPECT_EQ(cmd->Dir, r.settings.GameDir);
  EXPECT_TRUE(contains(cmd->Args, "-Xmx4096M"));
  EXPECT_TRUE(contains(cmd->Args, "-Dpack.flag=1"));
  EXPECT_TRUE(contains(cmd->Args, "play.orvessa.example:25570"));
  // The agent's jar and the login server share one argument, joined by "=".
  EXPECT_TRUE(contains(cmd->Args, "-javaagent:/g/authlib-injector/authlib-injector-1.2.5.jar=" + p.AuthURL));
  // The login server is not on the loopback, so Java's choice of address family is left alone.
  EXPECT_FALSE(contains(cmd->Args, "-Djava.net.preferIPv6Addresses=false"));
  // String is given the token so that it can leave it out of the text, which is what gets logged.
  EXPECT_EQ(cmd->String(who.AccessToken).find("secret-token-xyz"), std::string::npos);

  // Only this differs from the first command, so the address disappearing is due to it alone.
  who.AutoConnect = false;
  auto quiet = l->Command(p, who);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(contains(quiet->Args, "play.orvessa.example:25570"));
}

TEST(Command, PrefersIPv4ForALoginServerOnlyOnTheIPv4Loopback) {
  // Bound to the IPv4 loopback alone, with port 0 so that the system picks a free one. localhost
  // may also stand for ::1, where nothing listens on this port. The listener has to stay open
  // until Command has tried the address.
  auto listener = platform::TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  PrepareRun r;
  auto l = r.launcher();
  Prepared p = realPrepared();
  p.AuthURL = Sprintf("http://localhost:%d/api/yggdrasil", listener->Port());
  auto cmd = l->Command(p, Account{"Alice", "id", "tok", "ct", false, false});
  ASSERT_TRUE(cmd);
  // Without this option Java could try the IPv6 address of localhost and fail to reach the login
  // server.
  EXPECT_TRUE(contains(cmd->Args, "-Djava.net.preferIPv6Addresses=false"));
  // The player is told as well, with the address exactly as it was configured.
  EXPECT_TRUE(r.logged(p.AuthURL + " only answers on IPv4; telling Java to prefer IPv4"));
}

}  // namespace
}  // namespace ovl::launcher
