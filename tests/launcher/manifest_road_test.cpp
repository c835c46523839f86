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

// The cached copy is named by the server's entity tag: an unchanged manifest is not sent again,
// a changed one is, and a damaged copy is replaced rather than trusted.
TEST(ManifestRoad, AnUnchangedManifestIsReadFromTheCache) {
  road r;
  const std::string route = "/pack/manifest.json";
  const auto etagFile = r.dir / "game" / ".ov-launcher" / "manifest.etag";
  auto load = [&](const std::string& want) {
    auto got = r.l->LoadManifest(Context());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(got->Offline);
    EXPECT_EQ(got->Manifest.PackVersion, want);
  };
  const std::string first = manifestJSON("1.0");
  r.server.Serve(route, first, "application/json");
  load("1.0");
  const std::string tag = ReadAll(etagFile);
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(r.server.Requests(route).back().header("If-None-Match"), "");

  load("1.0");
  EXPECT_EQ(r.server.Requests(route).back().header("If-None-Match"), tag);
  EXPECT_EQ(r.server.Hits(route), 2);

  // A damaged copy: the server's "not modified" is not taken on trust.
  ovl::testing::WriteAll(r.cache(), "{ broken");
  load("1.0");
  EXPECT_EQ(r.server.Hits(route), 4);
  EXPECT_EQ(r.server.Requests(route).back().header("If-None-Match"), "");
  EXPECT_EQ(ReadAll(r.cache()), first);
  EXPECT_EQ(ReadAll(etagFile), tag);

  r.server.Serve(route, manifestJSON("2.0"), "application/json");
  load("2.0");
  EXPECT_EQ(ReadAll(r.cache()), manifestJSON("2.0"));
  EXPECT_NE(ReadAll(etagFile), tag);

  // A tag file that would add header lines of its own is not sent.
  ovl::testing::WriteAll(etagFile, "\"x\"\r\nX-Extra: 1");
  load("2.0");
  EXPECT_EQ(r.server.Requests(route).back().header("If-None-Match"), "");
  EXPECT_EQ(r.server.Requests(route).back().header("X-Extra"), "");

  // A server without entity tags: no tag is kept, so none is sent.
  r.server.Handle("GET", route, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifestJSON("3.0"), "application/json");
  });
  load("3.0");
  EXPECT_FALSE(std::filesystem::exists(etagFile));
  load("3.0");
  EXPECT_EQ(r.server.Requests(route).back().header("If-None-Match"), "");
}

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
