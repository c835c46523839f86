// The manifest road over real loopback HTTP: fetched and cached, refused when invalid, and
// replaced by the cache only when the pack server cannot be reached.
#include <gtest/gtest.h>

#include <mutex>

#include "launcher/launcher.h"
#include "loopback/server.h"
#include "support/stages.h"
#include "support/tempdir.h"

namespace ovl::launcher {
namespace {

using ovl::testing::manifestJSON;
using ovl::testing::ReadAll;
using ovl::testing::TempDir;

struct road {
  TempDir dir;
  testbed::Server server;
  std::mutex mu;
  std::vector<std::string> logs;
  std::unique_ptr<Launcher> l;

  // userinfo goes into the manifest address ("user:secret@").
  explicit road(const std::string& userinfo = "") {
    config::Settings s = config::DefaultSettings();
    s.GameDir = (dir / "game").string();
    s.ManifestURL = server.URL("/pack/manifest.json");
    if (!userinfo.empty()) s.ManifestURL.insert(s.ManifestURL.find("://") + 3, userinfo);
    l = New(s, [this](const std::string& line) {
      std::lock_guard lk(mu);
      logs.push_back(line);
    });
  }
  std::filesystem::path cache() { return dir / "game" / ".ov-launcher" / "manifest.json"; }
  bool logged(const std::string& text) {
    std::lock_guard lk(mu);
    for (const auto& x : logs)
      if (x == text) return true;
    return false;
  }
};

TEST(ManifestRoad, FetchedCachedThenUsedOffline) {
  road r;
  // Bytes with odd spacing: the cache keeps them exactly as received.
  std::string raw = "{ \"format\":1,  \"pack_version\": \"2.4\", \"files\": [] }\n";
  r.server.Serve("/pack/manifest.json", raw, "application/json");
  auto online = r.l->LoadManifest(Context());
  ASSERT_TRUE(online) << online.error().Message();
  EXPECT_FALSE(online->Offline);
  EXPECT_EQ(online->Manifest.PackVersion, "2.4");
  EXPECT_EQ(ReadAll(r.cache()), raw);
  EXPECT_EQ(ReadAll(r.dir / "game" / ".ov-launcher" / "manifest.source"), r.l->settings().ManifestURL);

  std::string url = r.l->settings().ManifestURL;
  r.server.Stop();
  auto offline = r.l->LoadManifest(Context());
  ASSERT_TRUE(offline) << offline.error().Message();
  EXPECT_TRUE(offline->Offline);
  EXPECT_EQ(offline->Manifest.PackVersion, "2.4");
  bool saw = false;
  {
    std::lock_guard lk(r.mu);
    for (const auto& x : r.logs)
      saw = saw || (x.starts_with("Pack server unreachable (") && x.ends_with("); using the cached manifest 2.4"));
  }
  EXPECT_TRUE(saw);
}

TEST(ManifestRoad, InvalidManifestIsRefusedAndTheCacheKept) {
  road r;
  r.server.Serve("/pack/manifest.json", manifestJSON("1.0"), "application/json");
  ASSERT_TRUE(r.l->LoadManifest(Context()));
  r.server.Serve("/pack/manifest.json", R"({"format": 1, "files": [{"path": "../evil", "sha512": "x", "url": "u"}]})",
                 "application/json");
  auto got = r.l->LoadManifest(Context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "the pack manifest at " + r.l->settings().ManifestURL + " is invalid: manifest: unsafe path \"../evil\"");
  EXPECT_NE(as<pack::InvalidError>(got.error()), nullptr);
  EXPECT_EQ(ReadAll(r.cache()), manifestJSON("1.0"));
}

TEST(ManifestRoad, MessagesHideThePasswordOfTheManifestAddress) {
  road r("player:secret@");
  r.server.Serve("/pack/manifest.json", R"({"format": 1, "files": [{"path": "../evil", "sha512": "x", "url": "u"}]})",
                 "application/json");
  auto invalid = r.l->LoadManifest(Context());
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().Message().find("player:xxxxx@127.0.0.1"), std::string::npos) << invalid.error().Message();

  r.server.Stop();
  auto unreachable = r.l->LoadManifest(Context());
  ASSERT_FALSE(unreachable);
  EXPECT_NE(unreachable.error().Message().find("player:xxxxx@127.0.0.1"), std::string::npos)
      << unreachable.error().Message();

  for (const Error& e : {invalid.error(), unreachable.error()})
    EXPECT_EQ(e.Message().find("secret"), std::string::npos) << e.Message();
}

TEST(ManifestRoad, ServerErrorWithoutCacheFails) {
  road r;
  r.server.Serve("/pack/manifest.json", manifestJSON("1.0"));
  r.server.SetFault("/pack/manifest.json", testbed::Fault{.Status = 404});
  auto got = r.l->LoadManifest(Context());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("pack manifest: ")) << got.error().Message();
  EXPECT_NE(got.error().Message().find("404 Not Found"), std::string::npos) << got.error().Message();
}

}  // namespace
}  // namespace ovl::launcher
