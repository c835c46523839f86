// The start-up summaries against the test world: the bootstrap snapshot, and the pack summary with
// its counts, optional files, sign-up link, and the offline and error rules.
#include <gtest/gtest.h>

#include "app/app.h"
#include "base/endpoints.h"
#include "support/recording_shell.h"
#include "support/tempdir.h"
#include "support/world.h"

namespace ovl::app {
namespace {

using ovl::testing::SharedWorld;
using ovl::testing::TempDir;

const auto* const worldEnv = ::testing::AddGlobalTestEnvironment(new ovl::testing::WorldEnvironment({"StartupTest"}));

// A SHA-512 checksum is 128 digits in hex, so this has the right form. No file is downloaded in
// these tests, so it need not match any content.
const std::string kSHA(128, 'a');

// Builds one entry of the manifest's file list. An empty side and a false optional leave their
// keys out altogether, so the defaults are tested too. Values are not escaped, so a path must not
// contain quotes or backslashes.
std::string file(const std::string& path, int64_t size, const std::string& side, bool optional) {
  std::string f = R"({"path": ")" + path + R"(", "sha512": ")" + kSHA + R"(", "size": )" + std::to_string(size) +
                  R"(, "url": "files/)" + path + "\"";
  if (!side.empty()) f += R"(, "side": ")" + side + "\"";
  if (optional) f += R"(, "optional": true)";
  return f + "}";
}

// SetUp creates no App here: a test first serves its manifest and then calls start with the URL.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { SharedWorld().Reset(); }
  void TearDown() override {
    SharedWorld().Reset();
    if (app) app->join();
  }

  // Serves a manifest at a route of this test's own and points the settings at it.
  std::string serve(const std::string& name, const std::string& body) {
    const std::string route = "/startup/" + name + ".json";
    SharedWorld().HTTPS().Serve(route, body, "application/json");
    return SharedWorld().HTTPS().URL(route);
  }
  // Each call makes a new App over the same store and game directory, so a manifest cached earlier
  // remains available. Without a second argument DisabledFiles stays unset, which is not the same
  // as an empty list.
  void start(const std::string& manifestURL, std::optional<std::vector<std::string>> disabled = std::nullopt,
             const std::string& updatedFrom = "") {
    if (app) app->join();
    config::Settings s = config::DefaultSettings();
    s.GameDir = (tmp / "game").string();
    s.ManifestURL = manifestURL;
    s.DisabledFiles = std::move(disabled);
    settings = s;
    shell = std::make_shared<RecordingShell>();
    app = std::make_unique<App>(store, s, updatedFrom);
    shell->app = app.get();
    app->startup(Context(), shell);
  }
  // The line breaks inside the raw string fall between JSON members, where white space is allowed.
  // The files argument is the text of the entries, already joined by commas.
  std::string manifest(const std::string& version, const std::string& files) {
    return R"({"format": 1, "pack_version": ")" + version +
           R"(", "minecraft": "1.21.1", "neoforge": "21.1.252",
              "server": {"name": "Orvessa", "address": "play.orvessa.example:25570"},
              "news_url": "https://orvessa.example/news.json",
              "auth": {"authlib_injector_url": ")" +
           SharedWorld().Login().RootURL() + R"("}, "files": [)" + files + "]}";
  }

  TempDir tmp;
  config::Store store{tmp / "cfg"};
  config::Settings settings;
  std::shared_ptr<RecordingShell> shell;
  std::unique_ptr<App> app;
};

TEST_F(StartupTest, BootstrapIsASnapshotOfTheApplication) {
  start("https://pack.example/manifest.json", std::nullopt, "1.2.0");
  Bootstrap b = app->GetBootstrap();
  EXPECT_EQ(b.Settings, settings);
  EXPECT_EQ(b.LauncherVersion, kLauncherVersion);
  // The literal pins the version, so raising kLauncherVersion means changing this line as well.
  EXPECT_EQ(b.LauncherVersion, "1.3.1");
  EXPECT_GT(b.SystemMemoryMB, 0);
  EXPECT_EQ(b.DefaultGameDir, config::DefaultGameDir());
  EXPECT_EQ(b.ConfigDir, store.Dir.string());
  EXPECT_EQ(b.Platform, "linux/amd64");
  EXPECT_EQ(b.State, State{});
  EXPECT_EQ(b.UpdatedFrom, "1.2.0");
  auto j = ToJSON(b);
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  // The comparison includes the order of the keys, so ToJSON has to keep them as inserted and not
  // sort them.
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "launcherVersion", "systemMemoryMB", "defaultGameDir",
                                            "configDir", "platform", "state", "updatedFrom"}));
  EXPECT_EQ(j["settings"], config::SettingsJSON(settings));
  EXPECT_EQ(j["state"]["phase"], "idle");
}

TEST_F(StartupTest, PackSummaryCountsTheClientFilesAndListsTheOptionalOnes) {
  // Three of the five files count: 1000 + 200 + 30 = 1230 bytes. The 5000 of the server file and
  // the 4 of the side spelled "Client" are left out.
  const std::string files =
      file("mods/core.jar", 1000, "", false) + "," + file("mods/extra/opt-a.jar", 200, "client", true) + "," +
      file("config/opt-b.cfg", 30, "both", true) + "," + file("server/only.jar", 5000, "server", true) + "," +
      file("kubejs/x.js", 4, "Client", false);
  // The second disabled path is not in the manifest; it must neither fail the load nor appear in
  // the list.
  start(serve("summary", manifest("4.2", files)), std::vector<std::string>{"config/opt-b.cfg", "mods/gone.jar"});
  PackInfo p = app->LoadPack();
  EXPECT_EQ(p.Error, "");
  EXPECT_FALSE(p.Offline);
  EXPECT_EQ(p.PackVersion, "4.2");
  EXPECT_EQ(p.Minecraft, "1.21.1");
  EXPECT_EQ(p.NeoForge, "21.1.252");
  EXPECT_EQ(p.ServerName, "Orvessa");
  EXPECT_EQ(p.ServerAddress, "play.orvessa.example:25570");
  EXPECT_EQ(p.NewsURL, "https://orvessa.example/news.json");
  EXPECT_EQ(p.AuthURL, SharedWorld().Login().RootURL());
  EXPECT_EQ(p.RegisterURL, SharedWorld().Login().RegisterURL());
  // Server-only files, and sides in another letter case, are not the client's.
  EXPECT_EQ(p.FileCount, 3);
  EXPECT_EQ(p.TotalBytes, 1230);
  ASSERT_TRUE(p.Optional);
  // The order is the manifest's, the name is the last part of the path, and a file is enabled
  // unless it is in DisabledFiles. The server's optional file is not listed.
  EXPECT_EQ(*p.Optional, (std::vector<OptionalFile>{{"mods/extra/opt-a.jar", "opt-a.jar", true},
                                                    {"config/opt-b.cfg", "opt-b.cfg", false}}));
  auto stored = AppPeer::manifest(*app);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->PackVersion, "4.2");
  EXPECT_EQ(ToJSON(p)["optional"][1].dump(), R"({"path":"config/opt-b.cfg","name":"opt-b.cfg","enabled":false})");

  // No optional file: null, not an empty list.
  start(serve("plain", manifest("4.3", file("mods/core.jar", 1, "", false))));
  p = app->LoadPack();
  EXPECT_EQ(p.Error, "");
  EXPECT_FALSE(p.Optional);
  EXPECT_TRUE(ToJSON(p)["optional"].is_null());
}

TEST_F(StartupTest, OfflineOnlyWhenTheNetworkIsToBlame) {
  const std::string good = serve("road", manifest("5.0", file("mods/core.jar", 7, "", true)));
  const std::string route = "/startup/road.json";
  start(good);
  // This load must succeed, as it leaves behind the cached copy that the first block falls back
  // on.
  ASSERT_EQ(app->LoadPack().Error, "");
  // Kept to compare by pointer: a load that fails must leave this very object in force.
  auto before = AppPeer::manifest(*app);

  {
    SCOPED_TRACE("pack server gone, cache at hand");
    // A 404 counts as an unreachable pack server. The cached 5.0 is used, so Error stays empty and
    // Offline alone tells of it.
    SharedWorld().HTTPS().SetFault(route, testbed::Fault{.Status = 404});
    PackInfo p = app->LoadPack();
    EXPECT_EQ(p.Error, "");
    EXPECT_TRUE(p.Offline);
    EXPECT_EQ(p.PackVersion, "5.0");
    EXPECT_EQ(p.FileCount, 1);
    ASSERT_TRUE(p.Optional);
    bool logged = false;
    for (const auto& l : app->ConsoleBacklog())
      logged = logged || (l.Source == "launcher" && l.Text.starts_with("Pack server unreachable ("));
    EXPECT_TRUE(logged);
    // The cached copy is the one in force now.
    before = AppPeer::manifest(*app);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->PackVersion, "5.0");
  }
  {
    SCOPED_TRACE("an invalid manifest");
    SharedWorld().Reset();
    // The path climbs out of the game directory, which makes the whole manifest invalid. The
    // server did answer, so this is not offline, and the cached 5.0 is not shown in its place.
    SharedWorld().HTTPS().Serve(route, manifest("5.1", file("../escape.jar", 1, "", false)), "application/json");
    PackInfo p = app->LoadPack();
    EXPECT_NE(p.Error, "");
    EXPECT_FALSE(p.Offline);
    EXPECT_EQ(p.PackVersion, "");
    EXPECT_EQ(p.AuthURL, SharedWorld().Login().RootURL());
    EXPECT_FALSE(p.Optional);
    EXPECT_EQ(AppPeer::manifest(*app), before);
  }
  {
    SCOPED_TRACE("nothing cached, pack server gone");
    // The cached manifest goes with the game directory. The one in memory stays in force but does
    // not fill the summary, whose version is empty and whose file count is 0.
    std::filesystem::remove_all(tmp / "game");
    SharedWorld().HTTPS().SetFault(route, testbed::Fault{.Status = 404});
    PackInfo p = app->LoadPack();
    EXPECT_TRUE(p.Error.starts_with("pack manifest: ")) << p.Error;
    EXPECT_TRUE(p.Offline);
    EXPECT_EQ(p.PackVersion, "");
    EXPECT_EQ(p.FileCount, 0);
    EXPECT_EQ(p.AuthURL, SharedWorld().Login().RootURL());
    EXPECT_EQ(AppPeer::manifest(*app), before);
  }
  {
    SCOPED_TRACE("a manifest URL over plain http to a public host");
    start("http://pack.example.test/manifest.json");
    // The reset follows start, so the zero hits below are those of LoadPack alone: the URL is
    // refused before any request is made, and the network is not blamed.
    SharedWorld().Reset();
    PackInfo p = app->LoadPack();
    EXPECT_TRUE(p.Error.starts_with("insecure URL: ")) << p.Error;
    EXPECT_FALSE(p.Offline);
    EXPECT_EQ(SharedWorld().TotalHits(), 0);
  }
}

}  // namespace
}  // namespace ovl::app
