// The local test world itself: what it serves, what it writes, and the program that runs it.
#include "world/world.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "base/hash.h"
#include "base/json.h"
#include "download/download.h"
#include "mojang/assets.h"
#include "mojang/version.h"
#include "net/http.h"
#include "platform/host.h"
#include "support/tempdir.h"

namespace ovl::testbed {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;

std::shared_ptr<download::Downloader> trusting(const World& w) {
  net::Options o = net::LauncherOptions();
  o.CABundle = w.HTTPS().CAFile();
  return std::make_shared<download::Downloader>(
      // A second attempt for a connection that a loaded machine drops: what is checked is the content.
      download::Options{.Client = std::make_shared<net::Client>(o), .Workers = 8, .Retry = {.Attempts = 3}});
}

// Everything the world lists comes back over HTTPS with the digests and sizes it announces.
TEST(WorldTest, ServesTheMojangSideWithRealDigests) {
  TempDir dir;
  World w(WorldOptions{.Scratch = dir / "world"});
  const MojangContent& m = w.Mojang();
  auto dl = trusting(w);
  std::vector<download::Item> items;
  auto add = [&](const ServedFile& f, const std::string& name) {
    items.push_back({.URL = f.URL, .Path = (dir / "got" / name).string(), .Size = f.Size, .SHA1 = f.SHA1});
  };
  add(m.Manifest, "manifest.json");
  add(m.Version, "version.json");
  add(m.Client, "client.jar");
  add(m.AssetIndex, "index.json");
  for (const auto& lib : m.Libraries) add(lib.File, "lib/" + lib.Path);
  for (const auto& a : m.Assets) add(ServedFile{a.Route, a.URL, a.Hash, a.Size}, "assets/" + a.Hash);
  auto r = dl->Fetch(Context(), items);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(w.HTTPS().Hits(m.Version.Route), 1);

  auto manifest = mojang::ParseVersionManifest(ReadAll(dir / "got" / "manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_GE(manifest->Versions.size(), 3u);
  auto ref = manifest->Find(m.VersionID);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->URL, m.Version.URL);
  EXPECT_EQ(ref->SHA1, m.Version.SHA1);

  auto v = mojang::ParseVersion(ReadAll(dir / "got" / "version.json"));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->MainClass, "net.minecraft.client.main.Main");
  ASSERT_TRUE(v->JavaVersion);
  EXPECT_EQ(*v->JavaVersion, (mojang::JavaVersion{"java-runtime-gamma", m.JavaMajor}));
  EXPECT_GE(m.JavaMajor, 17);
  EXPECT_EQ(v->Downloads.at("client").SHA1, m.Client.SHA1);
  ASSERT_TRUE(v->AssetIndex);
  EXPECT_EQ(v->AssetIndex->URL, m.AssetIndex.URL);

  // Rules and features: the demo flag and the window size only when asked for.
  mojang::Env env{platform::ThisHost().RulesOS, platform::ThisHost().RulesArch, "", {}};
  mojang::Placeholders ph{{"resolution_width", "854"}, {"resolution_height", "480"}};
  auto plain = v->GameArgs(env, ph);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "--demo"), 0);
  env.Features = {{"is_demo_user", true}, {"has_custom_resolution", true}};
  auto featured = v->GameArgs(env, ph);
  EXPECT_EQ(featured.size(), plain.size() + 5);
  EXPECT_EQ(std::vector<std::string>(featured.end() - 4, featured.end()),
            (std::vector<std::string>{"--width", "854", "--height", "480"}));
  auto jvm = v->JVMArgs(env, {});
  EXPECT_EQ(std::count(jvm.begin(), jvm.end(), "-XstartOnFirstThread"), env.OS == "osx" ? 1 : 0);

  // On this machine: what applies, with and without "downloads", and one native jar that excludes META-INF/.
  std::set<std::string> want, got;
  for (const auto& lib : m.Libraries)
    if (lib.Applies) want.insert(lib.Path);
  int natives = 0, bare = 0;
  for (const auto& f : v->LibraryFiles(env)) {
    got.insert(f.Path);
    if (f.Native) {
      ++natives;
      EXPECT_EQ(f.Exclude, std::vector<std::string>{"META-INF/"});
    }
    if (f.SHA1.empty()) ++bare;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(natives, 1);
  EXPECT_EQ(bare, 1);
  EXPECT_LT(want.size(), m.Libraries.size()) << "some libraries are for other machines only";

  auto index = mojang::ParseAssetIndex(ReadAll(dir / "got" / "index.json"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->Objects.size(), m.Assets.size());
  EXPECT_EQ(index->Files("assets").size(), m.Assets.size() - 1) << "two names share one object";

  // The endpoints file names this server for every Mojang key and trusts its CA.
  auto ep = json::Parse(ReadAll(w.EndpointsFile()));
  ASSERT_TRUE(ep);
  EXPECT_EQ((*ep)["mojangManifest"], m.Manifest.URL);
  EXPECT_EQ((*ep)["mojangLibraries"], w.HTTPS().URL("/libraries"));
  EXPECT_EQ((*ep)["mojangResources"], w.HTTPS().URL("/resources"));
  EXPECT_EQ(ReadAll((*ep)["caBundle"].get<std::string>()), ReadAll(w.HTTPS().CAFile()));
  // The Java side answers on its address.
  net::Options no = net::LauncherOptions();
  no.CABundle = (*ep)["caBundle"].get<std::string>();
  net::Client c(no);
  auto runtimes = c.Get(Context(), (*ep)["mojangRuntimeIndex"].get<std::string>());
  ASSERT_TRUE(runtimes) << runtimes.error().Message();
  EXPECT_EQ(runtimes->Code, 200);
  EXPECT_NE(runtimes->ReadAll().value_or("").find("java-runtime-gamma"), std::string::npos);
  // A path that climbs out of the served folder is not found, rather than served empty.
  auto climbing = c.Get(Context(), w.HTTPS().URL("/libraries/%2E%2E/endpoints.json"));
  ASSERT_TRUE(climbing) << climbing.error().Message();
  EXPECT_EQ(climbing->Code, 404);
  for (const char* key : {"mojangRuntimeIndex", "adoptiumAPI", "neoforgedMaven", "neoforgedMavenMirror",
                          "authlibArtifacts", "githubAPI", "packManifest", "loginServer"})
    EXPECT_TRUE((*ep)[key].get<std::string>().starts_with(w.HTTPS().BaseURL() + "/")) << key;
}

// A world started again in the same folder takes its generated files from there instead of writing them again.
TEST(WorldTest, ReusesGeneratedFilesFromItsFolder) {
  TempDir dir;
  WorldOptions o{.Scratch = dir / "world", .Libraries = 3, .Assets = 5};
  MojangContent before;
  fs::file_time_type written;
  fs::path object;
  {
    World w(o);
    before = w.Mojang();
    object = dir / "world" / "www" / before.Assets.back().Route.substr(1);
    written = fs::last_write_time(object);
  }
  fs::last_write_time(object, written - std::chrono::hours(1));
  World again(o);
  EXPECT_EQ(fs::last_write_time(object), written - std::chrono::hours(1)) << "rewritten";
  ASSERT_EQ(again.Mojang().Assets.size(), before.Assets.size());
  for (size_t i = 0; i < before.Assets.size(); ++i) EXPECT_EQ(again.Mojang().Assets[i].Hash, before.Assets[i].Hash);
  for (size_t i = 0; i < before.Libraries.size(); ++i)
    EXPECT_EQ(again.Mojang().Libraries[i].File.SHA1, before.Libraries[i].File.SHA1);

  // A damaged file is made again.
  testing::WriteAll(object, "short");
  World third(o);
  EXPECT_EQ(HashHex(HashAlgo::SHA1, ReadAll(object)), before.Assets.back().Hash);
}

// The program: the endpoints file's path on the first line, then up until stopped.
TEST(TestWorldProgram, PrintsTheEndpointsFileAndStopsOnSignalsOrClosedInput) {
  struct Case {
    const char* name;
    int signal;  // 0: close standard input
  } cases[] = {{"input closed", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto& c : cases) {
    TempDir dir;
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    // Nothing after the fork may allocate: this process has other threads.
    const std::string folder = (dir / "w").string();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(OVL_TESTWORLD_BIN, OVL_TESTWORLD_BIN, folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[4096] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr) << c.name;
    std::string path(line);
    ASSERT_TRUE(path.ends_with("\n"));
    path.pop_back();
    EXPECT_EQ(fs::path(path), dir / "w" / "endpoints.json");
    auto ep = json::Parse(ReadAll(path));
    ASSERT_TRUE(ep) << c.name;
    // It answers on the address it wrote.
    net::Options o = net::LauncherOptions();
    o.CABundle = (*ep)["caBundle"].get<std::string>();
    net::Client client(o);
    auto r = client.Get(Context(), (*ep)["mojangManifest"].get<std::string>());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Code, 200);
    // The authlib-injector sources too: GitHub's under the owner the file names, and the jar that
    // the artifact server announces, with its checksum.
    auto gh = client.Get(Context(), (*ep)["githubAPI"].get<std::string>() + "/repos/" +
                                        (*ep)["authlibOwner"].get<std::string>() + "/authlib-injector/releases/latest");
    ASSERT_TRUE(gh) << gh.error().Message();
    EXPECT_EQ(gh->Code, 200);
    auto latest = client.Get(Context(), (*ep)["authlibArtifacts"].get<std::string>() + "/artifact/latest.json");
    ASSERT_TRUE(latest) << latest.error().Message();
    auto release = json::Parse(latest->ReadAll().value_or(""));
    ASSERT_TRUE(release && release->is_object());
    auto jar = client.Get(Context(), (*release)["download_url"].get<std::string>());
    ASSERT_TRUE(jar) << jar.error().Message();
    EXPECT_EQ(HashHex(HashAlgo::SHA256, jar->ReadAll().value_or("")), (*release)["checksums"]["sha256"]);

    if (c.signal)
      ::kill(pid, c.signal);
    else
      ::close(in[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": status " << status;
    if (c.signal) ::close(in[1]);
    std::fclose(f);
  }
}

}  // namespace
}  // namespace ovl::testbed
