// The vanilla stages against the local test world: real HTTPS, real files, real jars.
#include "launcher/vanilla.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/hash.h"
#include "base/path.h"
#include "download/download.h"
#include "launcher/hostenv.h"
#include "launcher/launcher.h"
#include "launcher/product_stages.h"
#include "mojang/version.h"
#include "support/tempdir.h"
#include "support/world.h"
#include "world/zipwrite.h"

namespace ovl::launcher {
namespace {

namespace fs = std::filesystem;
using testbed::Fault;
using testbed::World;
using testbed::ZipEntry;
using testing::ReadAll;
using testing::SharedWorld;
using testing::TempDir;
using testing::WriteAll;

// Exercises the vanilla stages of ProductStages: fetching the version document, installing client,
// libraries, natives and assets, and preparing Java, up to starting the installed game. The
// fixture points a Launcher at a temporary game folder, gathers its events and log lines behind a
// mutex, and resets the shared world so that request counts start at zero. Order matters, because
// the install stages take the document that vanillaVersion returns. Results are checked on disk
// and against the world's hit counters. The ExtractJar and PlaceClientJar tests work on local
// files alone.
const auto* const worldEnv = ::testing::AddGlobalTestEnvironment(new testing::WorldEnvironment({"VanillaTest"}));

std::string sha1Of(const fs::path& p) { return HashHex(HashAlgo::SHA1, ReadAll(p)); }

// Every regular file under dir, as "/"-separated relative paths.
std::set<std::string> filesUnder(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // With the error code, a folder that doesn't exist gives the end iterator and so an empty set
  // instead of an exception. Tests that expect no files rely on this.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), dir).generic_string());
  return out;
}

class VanillaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world().Reset();
    config::Settings s;
    s.GameDir = game.path().string();
    // Retried like the product's downloads: the test server closes a connection idle for 2 s, and a
    // client may reuse it just then (that send never reaches the server, so the request log stays exact).
    run = std::make_unique<Launcher>(
        s, std::make_shared<download::Downloader>(download::Options{.Workers = 8, .Retry = {.Attempts = 3}}),
        Hooks{[this](const Event& e) {
                // The downloader has eight workers, so the mutex keeps the vectors intact
                // whichever thread reports.
                std::lock_guard lk(mu);
                events.push_back(e);
              },
              [this](const std::string& line) {
                std::lock_guard lk(mu);
                logs.push_back(line);
              },
              {}});
  }
  World& world() { return SharedWorld(); }
  const testbed::MojangContent& mojang() { return world().Mojang(); }
  fs::path versionDir() { return game / "versions" / mojang().VersionID; }
  Result<mojang::Version> vanilla(const std::string& id) { return stages.vanillaVersion(*run, ctx, id); }
  // The test version's document as the world serves it.
  mojang::Version served() {
    // Fetching also leaves the document in the versions folder. The reset afterwards keeps these
    // requests out of the counts a test checks later. On failure the caller gets an empty version
    // and the test is already marked as failed.
    auto v = vanilla(mojang().VersionID);
    EXPECT_TRUE(v) << v.error().Message();
    world().Reset();
    return v ? *v : mojang::Version{};
  }
  // Only neighbouring repeats are merged, so many progress events of one stage give one entry,
  // while a stage that comes back after another shows up twice. The order and any interleaving
  // stay visible.
  std::vector<std::string> stagesSeen() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const Event& e : events)
      if (out.empty() || out.back() != e.Stage + ": " + e.Label) out.push_back(e.Stage + ": " + e.Label);
    return out;
  }

  TempDir game;
  Context ctx;
  ProductStages stages;
  mojang::Env env = HostEnv();
  std::unique_ptr<Launcher> run;
  std::mutex mu;
  std::vector<Event> events;
  std::vector<std::string> logs;
};

TEST_F(VanillaTest, FirstInstallPutsEverythingInPlaceAndTheSecondFetchesNothingButExtractsAgain) {
  const auto& m = mojang();
  auto v = vanilla(m.VersionID);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->ID, m.VersionID);
  // The hash shows that the document was stored byte for byte as served, not parsed and written
  // out again.
  EXPECT_EQ(sha1Of(versionDir() / (m.VersionID + ".json")), m.Version.SHA1);
  ASSERT_TRUE(v->JavaVersion);
  EXPECT_EQ(v->JavaVersion->Component, "java-runtime-gamma");
  EXPECT_EQ(v->JavaVersion->MajorVersion, m.JavaMajor);

  auto installed = stages.installVanilla(*run, ctx, *v, env);
  ASSERT_TRUE(installed) << installed.error().Message();
  auto assets = stages.installAssets(*run, ctx, *v);
  ASSERT_TRUE(assets) << assets.error().Message();

  EXPECT_EQ(sha1Of(versionDir() / (m.VersionID + ".jar")), m.Client.SHA1);
  // Counted so that the loop can't pass without having checked enough libraries that apply to this
  // host.
  int applying = 0;
  for (const auto& lib : m.Libraries) {
    fs::path p = game / "libraries" / lib.Path;
    if (lib.Applies) {
      ++applying;
      EXPECT_EQ(sha1Of(p), lib.File.SHA1) << lib.Name;
      EXPECT_EQ(world().HTTPS().Hits(lib.File.Route), 1) << lib.Name;
    } else {
      EXPECT_FALSE(fs::exists(p)) << lib.Name;
      EXPECT_EQ(world().HTTPS().Hits(lib.File.Route), 0) << lib.Name;
    }
  }
  EXPECT_GE(applying, 4);
  std::set<std::string> wantNatives(m.NativeFiles.begin(), m.NativeFiles.end());
  // Comparing whole sets also catches files that should not have been unpacked, not just missing
  // ones.
  EXPECT_EQ(filesUnder(versionDir() / "natives"), wantNatives);
  EXPECT_FALSE(fs::exists(versionDir() / "natives" / "META-INF"));

  EXPECT_EQ(sha1Of(game / "assets" / "indexes" / (m.AssetIndexID + ".json")), m.AssetIndex.SHA1);
  std::set<std::string> hashes;
  for (const auto& a : m.Assets) {
    hashes.insert(a.Hash);
    // An object is stored under the first two characters of its hash: one starting with "ab" lies
    // in objects/ab/ under its full hash.
    EXPECT_EQ(sha1Of(game / "assets" / "objects" / a.Hash.substr(0, 2) / a.Hash), a.Hash) << a.Name;
    // Two names share the first object: still one request.
    EXPECT_EQ(world().HTTPS().Hits(a.Route), 1) << a.Name;
  }
  // Proves that the world really has assets with equal content; otherwise the single request and
  // the file count below would say nothing about sharing.
  EXPECT_LT(hashes.size(), m.Assets.size());
  EXPECT_EQ(filesUnder(game / "assets" / "objects").size(), hashes.size());
  EXPECT_EQ(stagesSeen(), (std::vector<std::string>{"minecraft: Installing Minecraft " + m.VersionID,
                                                    "assets: Downloading game assets"}));
  // Libraries listed without a size count too: done never passes the total, and each stage ends at it.
  {
    // The lock must end with this block. The second run below reports events through hooks that
    // take the same mutex, which is not recursive.
    std::lock_guard lk(mu);
    std::map<std::string, Event> last;
    for (const Event& e : events) {
      EXPECT_LE(e.DoneBytes, e.TotalBytes) << e.Stage << ": " << e.DoneBytes << " of " << e.TotalBytes;
      // Later events overwrite earlier ones, which leaves the final progress of each stage.
      last[e.Stage] = e;
    }
    for (const char* stage : {"minecraft", "assets"}) {
      EXPECT_GT(last[stage].TotalBytes, 0) << stage;
      EXPECT_EQ(last[stage].DoneBytes, last[stage].TotalBytes) << stage;
    }
  }

  // Second run: a native file went missing and must come back; nothing valid is fetched again.
  fs::path native = versionDir() / "natives" / m.NativeFiles.front();
  // Read before the removal, to compare with what the second run unpacks.
  std::string nativeBytes = ReadAll(native);
  fs::remove(native);
  world().Reset();
  auto again = vanilla(m.VersionID);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_TRUE(stages.installVanilla(*run, ctx, *again, env));
  ASSERT_TRUE(stages.installAssets(*run, ctx, *again));
  EXPECT_EQ(world().HTTPS().Hits(m.Manifest.Route), 1);
  // One request in total also means that the native came out of the library jar already on disk,
  // and that the version document was reused.
  EXPECT_EQ(world().TotalHits(), 1) << "only the version manifest is asked for";
  EXPECT_EQ(ReadAll(native), nativeBytes);
}

// Libraries verified once are checked by size and modification time afterwards: a library whose
// time changed is verified and fetched again, one whose size and time are as recorded is trusted.
TEST_F(VanillaTest, VerifiedLibrariesAreCheckedBySizeAndTimeNextTime) {
  const auto& m = mojang();
  auto v = vanilla(m.VersionID);
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_TRUE(stages.installVanilla(*run, ctx, *v, env));
  std::vector<const testbed::WorldLibrary*> libs;
  // Takes non-native libraries with a listed size that apply here. One will keep its recorded time
  // after being damaged, the other won't.
  for (const auto& lib : m.Libraries)
    if (lib.Applies && !lib.Native && lib.File.Size > 0) libs.push_back(&lib);
  ASSERT_GE(libs.size(), 2u);
  const fs::path trusted = game / "libraries" / libs[0]->Path, changed = game / "libraries" / libs[1]->Path;
  const std::string trustedBytes = ReadAll(trusted);
  // Inverting every byte changes the content but keeps the size. Writing the file also changes its
  // modification time, so the old one is read first and returned for the caller to restore or
  // shift.
  auto damage = [](const fs::path& p) {
    std::string bytes = ReadAll(p);
    for (char& c : bytes) c = static_cast<char>(~c);
    const auto time = fs::last_write_time(p);
    WriteAll(p, bytes);
    return time;
  };
  // Size and time are again as recorded, so this damage goes unnoticed as long as the record
  // exists.
  fs::last_write_time(trusted, damage(trusted));
  // The time ends up two seconds after the recorded one, with the size unchanged, so the time
  // alone must trigger the new check.
  fs::last_write_time(changed, damage(changed) + std::chrono::seconds(2));

  world().Reset();
  ASSERT_TRUE(stages.installVanilla(*run, ctx, *v, env));
  EXPECT_EQ(world().HTTPS().Hits(libs[1]->File.Route), 1);
  EXPECT_EQ(sha1Of(changed), libs[1]->File.SHA1);
  EXPECT_EQ(world().HTTPS().Hits(libs[0]->File.Route), 0);
  EXPECT_NE(ReadAll(trusted), trustedBytes) << "same size and time: not read again";
  // The only request is the one for the changed library; the client jar and the other libraries
  // are not fetched.
  EXPECT_EQ(world().TotalHits(), 1);

  // Without the record every library is verified again, and the damaged one is fetched.
  fs::remove(game / ".ov-launcher" / "library-index.json");
  world().Reset();
  ASSERT_TRUE(stages.installVanilla(*run, ctx, *v, env));
  EXPECT_EQ(world().HTTPS().Hits(libs[0]->File.Route), 1);
  EXPECT_EQ(ReadAll(trusted), trustedBytes);
}

// The road so far as a player meets it: Java, Minecraft and assets into an empty folder, then the
// installed game started with the installed runtime; a second preparation asks only for the manifest.
TEST_F(VanillaTest, InstalledRuntimeStartsTheInstalledGame) {
  const auto& m = mojang();
  // Uses EXPECT because the ASSERT macros return without a value, which a lambda returning
  // Prepared can't do. The caller therefore has to check HasFailure itself before using the
  // result.
  auto prepare = [&]() -> Prepared {
    Prepared p;
    auto v = vanilla(m.VersionID);
    EXPECT_TRUE(v) << v.error().Message();
    if (!v) return p;
    // A document that names no Java version is passed on as major version 0.
    auto java = stages.ensureJava(*run, ctx, *v, v->JavaVersion ? v->JavaVersion->MajorVersion : 0);
    EXPECT_TRUE(java) << java.error().Message();
    auto installed = stages.installVanilla(*run, ctx, *v, env);
    EXPECT_TRUE(installed) << installed.error().Message();
    auto assets = stages.installAssets(*run, ctx, *v);
    EXPECT_TRUE(assets) << assets.error().Message();
    p.Version = *v;
    if (java) p.Java = *java;
    // The default flags name a collector option of newer Java than the test runtime.
    p.Manifest.JVMArgs = {"-XX:+IgnoreUnrecognizedVMOptions"};
    return p;
  };

  Prepared p = prepare();
  ASSERT_FALSE(HasFailure());
  fs::path runtime = game / "runtime" / "java-runtime-gamma";
  EXPECT_TRUE(fs::exists(runtime / ".complete"));
  EXPECT_EQ(fs::path(p.Java), runtime / "bin" / "java");
  EXPECT_EQ(world().HTTPS().Hits(world().Java().ManifestPath()), 1);

  std::vector<std::string> lines;
  std::mutex linesMu;
  config::Settings s;
  s.GameDir = game.path().string();
  // A second Launcher on the same game folder reuses the downloader. Its third hook collects the
  // lines the game prints, under a lock of its own.
  Launcher play(s, run->downloader(), Hooks{{}, {}, [&](const std::string& l) {
                                              std::lock_guard lk(linesMu);
                                              lines.push_back(l);
                                            }});
  auto g = play.Launch(p, Account{"Tester", "0123456789abcdef0123456789abcdef", "token-1", "client-1"});
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_TRUE(*g);
  (*g)->Wait();
  // The exit code is read only after Wait, when the process has ended.
  EXPECT_EQ((*g)->ExitCode(), 0);
  {
    std::lock_guard lk(linesMu);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.ends_with("[main/INFO]: Setting user: Tester"); }),
              lines.end());
  }
  // The started game leaves this file in the game folder, so the checks below look at what the
  // process really received and not at what the launcher meant to pass.
  auto received = nlohmann::json::parse(ReadAll(game / "fakegame-received.json"));
  EXPECT_EQ(received["properties"]["java.home"], runtime.string());
  EXPECT_EQ(received["properties"]["java.library.path"], (versionDir() / "natives").string());
  auto cp = received["classPath"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(cp.begin(), cp.end(), (versionDir() / (m.VersionID + ".jar")).string()), cp.end());

  world().Reset();
  // The return value isn't needed: a failing stage is recorded by the EXPECTs inside, and the
  // folder already holds everything from the first call.
  prepare();
  EXPECT_EQ(world().TotalHits(), 1) << "only the version manifest is asked for";
}

TEST_F(VanillaTest, UnreachableManifestFallsBackToTheInstalledDocumentOnly) {
  const auto& m = mojang();
  // Nothing is installed yet, so there is no document to fall back to and the failure has to reach
  // the caller with its status.
  world().HTTPS().SetFault(m.Manifest.Route, Fault{.Status = 503});
  auto none = vanilla(m.VersionID);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("version manifest: ")) << none.error().Message();
  EXPECT_NE(none.error().Message().find("503"), std::string::npos) << none.error().Message();

  world().HTTPS().ClearFaults(m.Manifest.Route);
  ASSERT_TRUE(vanilla(m.VersionID));
  world().Reset();
  // Set after the reset, so that the counts below cover only the call made while the manifest is
  // failing.
  world().HTTPS().SetFault(m.Manifest.Route, Fault{.Status = 503});
  auto v = vanilla(m.VersionID);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->ID, m.VersionID);
  // Compared with the manifest's own hits and not with 1, because the downloader may try a failing
  // request up to three times.
  EXPECT_EQ(world().TotalHits(), world().HTTPS().Hits(m.Manifest.Route)) << "nothing but the manifest is asked for";
  std::lock_guard lk(mu);
  // The log covers the whole test, so this also shows that the first call, which had nothing to
  // fall back to, announced no fallback.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("Mojang unreachable (")) << logs[0];
  EXPECT_TRUE(logs[0].ends_with("); using the installed " + m.VersionID + " profile")) << logs[0];

  // A damaged installed document is no fallback.
  WriteAll(versionDir() / (m.VersionID + ".json"), "{not json");
  auto damaged = vanilla(m.VersionID);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().Message().starts_with("version manifest: ")) << damaged.error().Message();
}

TEST_F(VanillaTest, VersionMissingFromTheManifest) {
  auto v = vanilla("0.0.1-missing");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "minecraft 0.0.1-missing is not in Mojang's version manifest");
  // An unknown id must not leave even an empty version folder behind.
  EXPECT_FALSE(fs::exists(game / "versions" / "0.0.1-missing"));
}

// Documents that lack what a stage needs stop it before anything is fetched.
TEST_F(VanillaTest, DocumentWithoutClientOrAssetIndexStopsBeforeAnyDownload) {
  mojang::Version full = served();
  struct Case {
    const char* id;
    bool dropClient, dropIndex;
    std::string want;
  } cases[] = {
      {"no-client-1", true, false, "minecraft no-client-1 has no client download"},
      {"no-index-1", false, true, "minecraft no-index-1 has no asset index"},
  };
  for (const auto& c : cases) {
    mojang::Version doc = full;
    doc.ID = c.id;
    if (c.dropClient) doc.Downloads.erase("client");
    if (c.dropIndex) doc.AssetIndex.reset();
    // Publishing the altered document lets it travel the normal way through vanillaVersion. That
    // step accepts it; the gap is noticed only by the stage that needs the missing part.
    world().AddVersion(c.id, mojang::EncodeVersion(doc));
    auto v = vanilla(c.id);
    ASSERT_TRUE(v) << c.id << ": " << v.error().Message();
    // Drops the requests for the manifest and the document, so the zero expected below speaks for
    // the stage alone.
    world().Reset();
    auto r = c.dropClient ? stages.installVanilla(*run, ctx, *v, env) : stages.installAssets(*run, ctx, *v);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(world().TotalHits(), 0) << c.id;
    // The cases share one game folder, so no case may create either directory.
    EXPECT_FALSE(fs::exists(game / "libraries")) << c.id;
    EXPECT_FALSE(fs::exists(game / "assets")) << c.id;
  }
}

// Names from documents that would leave their folder are refused before anything is fetched or written.
TEST_F(VanillaTest, UnsafeNamesFromDocumentsAreRefused) {
  mojang::Version full = served();
  // Here the index itself can be fetched and parsed; only the hash inside it, from which the
  // object's path is made, tries to climb out.
  world().HTTPS().Serve("/meta/escaping-index.json",
                        R"({"objects": {"a": {"hash": "../../../../outside", "size": 3}}})");
  struct Case {
    const char* name;
    std::function<Result<void>()> stage;
    std::string wantPath;
  };
  // Drops the version from the result so that this call fits the same signature as the install
  // stages.
  auto versionOnly = [&](const std::string& id) -> Result<void> {
    auto v = vanilla(id);
    if (!v) return Fail(v.error());
    return {};
  };
  // The artifact's address points at the test server, so an attempt to download it would show up
  // in the hit count.
  auto withLibrary = [&](std::string path) {
    mojang::Version v = full;
    v.Libraries.push_back(
        mojang::Library{.Name = "evil:evil:1",
                        .Downloads = mojang::LibraryDownloads{
                            .Artifact = mojang::Artifact{path, "", 3, world().HTTPS().URL("/x")}, .Classifiers = {}}});
    return v;
  };
  // The digest and size are cleared because they describe the original index and would not match a
  // substitute served from another address.
  auto withIndex = [&](std::string id, std::string url) {
    mojang::Version v = full;
    v.AssetIndex->ID = std::move(id);
    v.AssetIndex->URL = std::move(url);
    v.AssetIndex->SHA1.clear();
    v.AssetIndex->Size = 0;
    return v;
  };
  // Altered documents are copied into their lambdas, while the fixture and local helpers are
  // captured by reference and outlive the loop. The id "a/b" stays below the versions folder and
  // is refused all the same, as an id has to be a single name.
  std::vector<Case> cases = {
      {"version id", [&] { return versionOnly("../escaped"); }, "../escaped"},
      {"nested version id", [&] { return versionOnly("a/b"); }, "a/b"},
      {"library path", [&, v = withLibrary("../../outside.jar")] { return stages.installVanilla(*run, ctx, v, env); },
       "../../outside.jar"},
      {"absolute library path",
       [&, v = withLibrary("/tmp/outside.jar")] { return stages.installLibraries(*run, ctx, v, "neoforge", "x", env); },
       "/tmp/outside.jar"},
      {"asset index id",
       [&, v = withIndex("../../outside", full.AssetIndex->URL)] { return stages.installAssets(*run, ctx, v); },
       "../../outside"},
      {"merged version id", [&] { return stages.placeClientJar(*run, full.ID, "../merged"); }, "../merged"},
  };
  for (const auto& c : cases) {
    world().Reset();
    auto r = c.stage();
    ASSERT_FALSE(r) << c.name;
    // The typed error is required, so a stage that failed for another reason, such as a download,
    // doesn't count as a refusal.
    const auto* unsafe = as<UnsafePathError>(r.error());
    ASSERT_NE(unsafe, nullptr) << c.name << ": " << r.error().Message();
    EXPECT_NE(unsafe->Path.find(c.wantPath), std::string::npos) << c.name << ": " << unsafe->Path;
    EXPECT_NE(r.error().Message().find("unsafe path"), std::string::npos) << r.error().Message();
    // Even the version ids are refused before the manifest is asked for.
    EXPECT_EQ(world().TotalHits(), 0) << c.name;
  }
  // An object whose "hash" is no hash names no file at all.
  auto escaping = withIndex("escaping", world().HTTPS().URL("/meta/escaping-index.json"));
  // Unlike the cases above this succeeds: the entry is passed over and no object is stored.
  auto r = stages.installAssets(*run, ctx, escaping);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(filesUnder(game / "assets" / "objects").empty());
  // From the libraries folder, "../../outside.jar" would land right beside the game folder, which
  // is where this looks.
  EXPECT_FALSE(fs::exists(game.path().parent_path() / "outside.jar"));
  EXPECT_FALSE(fs::exists(game.path().parent_path() / "outside"));
  EXPECT_FALSE(fs::exists(game.path().parent_path() / "escaped"));
  // From the versions folder, "../merged" would become a folder directly inside the game folder.
  EXPECT_FALSE(fs::exists(game / "merged"));
}

TEST(ExtractJar, SkipsDirectoriesClimbingNamesAndExcludedPrefixes) {
  TempDir dir;
  fs::path jar = dir / "natives.jar";
  testbed::WriteZip(jar, {
                             {.Name = "META-INF/", .Dir = true},
                             {.Name = "META-INF/MANIFEST.MF", .Content = "Manifest-Version: 1.0\r\n"},
                             {.Name = "empty/", .Dir = true},
                             {.Name = "libone.so", .Content = "one"},
                             {.Name = "deep/er/libtwo.so", .Content = "two", .Stored = true},
                             {.Name = "../climbed.so", .Content = "x"},
                             {.Name = "deep/../../climbed2.so", .Content = "x"},
                             {.Name = "not..dots.so", .Content = "x"},
                             {.Name = "/absolute.so", .Content = "x"},
                             {.Name = "META-INFO.txt", .Content = "kept: only the folder prefix is excluded"},
                         });
  fs::path dest = dir / "out" / "natives";
  // The old content is longer than the new "one", so leftovers of it would show if the file were
  // overwritten without being cut short.
  WriteAll(dest / "libone.so", "an older, longer version of the file");
  auto r = extractJar(jar, dest, {"META-INF/"});
  ASSERT_TRUE(r) << r.error().Message();
  // Skipped entries don't make the call fail. Any name containing ".." is left out, even
  // "not..dots.so", which climbs nowhere. "META-INFO.txt" stays because the excluded prefix ends
  // in a slash.
  EXPECT_EQ(filesUnder(dest), (std::set<std::string>{"libone.so", "deep/er/libtwo.so", "META-INFO.txt"}));
  EXPECT_EQ(ReadAll(dest / "libone.so"), "one");
  EXPECT_EQ(ReadAll(dest / "deep/er/libtwo.so"), "two");
  // Lists the whole temporary folder, since a climbing name would land outside the destination:
  // "../climbed.so" would become out/climbed.so.
  EXPECT_EQ(filesUnder(dir.path()),
            (std::set<std::string>{"natives.jar", "out/natives/libone.so", "out/natives/deep/er/libtwo.so",
                                   "out/natives/META-INFO.txt"}));
  // Directory entries are not created for their own sake; folders such as deep/er appear only
  // because a file needs them.
  EXPECT_FALSE(fs::exists(dest / "empty"));

  // Without exclusions the manifest comes out too.
  auto all = extractJar(jar, dir / "all", {});
  ASSERT_TRUE(all);
  EXPECT_TRUE(fs::exists(dir / "all" / "META-INF" / "MANIFEST.MF"));

  auto missing = extractJar(dir / "missing.jar", dest, {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("missing.jar"), std::string::npos);
}

// A native jar that unpacks to hundreds of megabytes (three entries of 100 MiB of zeros, a few
// hundred kilobytes packed) is refused from its declared sizes before anything is written.
TEST(ExtractJar, ABombIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  const fs::path jar = dir / "bomb.jar";
  {
    const std::string zeros(100 << 20, '\0');
    int code = 0;
    zip_t* z = zip_open(jar.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(z, nullptr);
    for (const char* name : {"liba.so", "libb.so", "libc.so"}) {
      // The final 0 leaves the buffer with the caller, and libzip reads it only in zip_close. The
      // string must therefore live until the archive is closed; all three entries share it.
      zip_source_t* src = zip_source_buffer(z, zeros.data(), zeros.size(), 0);
      ASSERT_NE(src, nullptr);
      zip_int64_t i = zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8);
      ASSERT_GE(i, 0);
      zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 1);
    }
    // Compression and writing happen here, so the file's size means something only after this call
    // succeeds.
    ASSERT_EQ(zip_close(z), 0);
  }
  // Confirms that the archive is small on disk while its entries declare 3 times 104857600 bytes,
  // 314572800 in all. The refusal can't come from the size of the jar itself.
  ASSERT_LT(fs::file_size(jar), 4u << 20);
  const fs::path dest = dir / "natives";
  auto r = extractJar(jar, dest, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("unpacks to more than"), std::string::npos) << r.error().Message();
  EXPECT_FALSE(fs::exists(dest / "liba.so"));
}

TEST(PlaceClientJar, CopiesOnlyWhatDiffersInSize) {
  // Only sizes are compared: "VANILLA CLIENT" has 14 bytes like the source and is kept despite its
  // different content, while "short" has 5 and is replaced. With equal ids, source and target are
  // the same file, which must survive untouched.
  struct Case {
    const char* name;
    std::string vanillaID, mergedID;
    std::optional<std::string> existing;  // the target's bytes before
    std::string want;                     // the target's bytes after
  } cases[] = {
      {"no target yet", "1.21.1", "neoforge-21.1.1", std::nullopt, "vanilla client"},
      {"same size, other bytes: kept", "1.21.1", "neoforge-21.1.1", "VANILLA CLIENT", "VANILLA CLIENT"},
      {"other size: replaced", "1.21.1", "neoforge-21.1.1", "short", "vanilla client"},
      {"same id: nothing", "1.21.1", "1.21.1", std::nullopt, "vanilla client"},
  };
  for (const auto& c : cases) {
    TempDir game;
    config::Settings s;
    s.GameDir = game.path().string();
    // No downloader is passed, since the copy works purely on local files.
    Launcher run(s, nullptr, Hooks{});
    fs::path source = game / "versions" / c.vanillaID / (c.vanillaID + ".jar");
    fs::path target = game / "versions" / c.mergedID / (c.mergedID + ".jar");
    WriteAll(source, "vanilla client");
    if (c.existing) WriteAll(target, *c.existing);
    auto r = ProductStages().placeClientJar(run, c.vanillaID, c.mergedID);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(ReadAll(target), c.want) << c.name;
    // A temporary file next to the target must not remain, whether or not a copy was made.
    EXPECT_FALSE(fs::exists(target.string() + ".tmp")) << c.name;
  }
  TempDir empty;
  config::Settings s;
  s.GameDir = empty.path().string();
  Launcher run(s, nullptr, Hooks{});
  // A missing source is reported as an error and not passed over as nothing to do.
  EXPECT_FALSE(ProductStages().placeClientJar(run, "1.21.1", "merged")) << "no source jar";
}

}  // namespace
}  // namespace ovl::launcher
