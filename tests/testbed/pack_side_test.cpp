// The test world's pack server: a manifest the launcher accepts, files that match it, and a large
// pack whose sizes are spread like a real modpack's.
#include "world/pack_side.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/hash.h"
#include "base/json.h"
#include "download/download.h"
#include "net/http.h"
#include "pack/manifest.h"
#include "pack/solas.h"
#include "pack/sync.h"
#include "support/tempdir.h"
#include "support/ziputil.h"

namespace ovl::testbed {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;

std::shared_ptr<download::Downloader> trusting(const World& w) {
  net::Options o = net::LauncherOptions();
  o.CABundle = w.HTTPS().CAFile();
  return std::make_shared<download::Downloader>(
      download::Options{.Client = std::make_shared<net::Client>(o), .Workers = 8, .Retry = {.Attempts = 3}});
}

// The manifest parses and validates, names the world's versions and login server, and a
// synchronisation into an empty game directory gets every file with the announced digests.
TEST(PackSideTest, ServesAManifestWhoseFilesSyncIntoAnEmptyGameDirectory) {
  TempDir dir;
  WorldOptions opts{.Scratch = dir / "world", .NeoForgeVersion = "21.1.77"};
  World w(opts);
  PackSide& p = w.Pack();
  auto dl = trusting(w);

  auto ep = json::Parse(ReadAll(w.EndpointsFile()));
  ASSERT_TRUE(ep);
  EXPECT_EQ((*ep)["packManifest"], p.ManifestURL());

  auto fetched = pack::Fetch(Context(), *dl, p.ManifestURL());
  ASSERT_TRUE(fetched) << fetched.error().Message();
  EXPECT_EQ(fetched->Raw, p.Manifest());
  const pack::Manifest& m = fetched->Manifest;
  EXPECT_EQ(m.Minecraft, w.VersionID());
  EXPECT_EQ(m.NeoForge, "21.1.77");
  EXPECT_EQ(m.Auth.AuthlibInjectorURL, w.HTTPS().URL("/auth/authlib-injector"));
  EXPECT_EQ(m.PackVersion, p.PackVersion());

  // What the small pack is made of, and the list the world gives agrees with the manifest.
  ASSERT_EQ(m.ClientFiles().size(), p.Entries().size());
  ASSERT_EQ(p.Files().size(), p.Entries().size());
  int optional = 0, configs = 0, mods = 0, shaders = 0;
  for (size_t i = 0; i < m.Files.size(); ++i) {
    const pack::File& f = m.Files[i];
    const PackFile& e = p.Entries()[i];
    EXPECT_EQ(f.Path, e.Path);
    EXPECT_EQ(f.SHA512, e.SHA512);
    EXPECT_EQ(f.Size, e.File.Size);
    EXPECT_EQ(f.Optional, e.Optional);
    EXPECT_EQ(p.Files()[i].URL, e.File.URL);
    optional += f.Optional;
    configs += f.Path.starts_with("config/");
    mods += f.Path.starts_with("mods/") && f.Path.ends_with(".jar");
    shaders += f.Path == pack::kSolasPath;
  }
  EXPECT_EQ(optional, 1);
  EXPECT_GE(configs, 1);
  EXPECT_GE(mods, 3);
  EXPECT_EQ(shaders, 1);

  fs::path game = dir / "game";
  pack::Syncer s(pack::SyncOptions{game, p.ManifestURL(), dl, game / ".ov-launcher" / pack::kIndexFile});
  auto r = s.Sync(Context(), m, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Downloaded, static_cast<int>(p.Entries().size()));
  for (const PackFile& e : p.Entries()) {
    EXPECT_EQ(w.HTTPS().Hits(e.File.Route), 1) << e.Path;
    if (e.Path == pack::kSolasPath) continue;  // patched after its download
    std::string data = ReadAll(game / e.Path);
    EXPECT_EQ(HashHex(HashAlgo::SHA512, data), e.SHA512) << e.Path;
    EXPECT_EQ(HashHex(HashAlgo::SHA1, data), e.File.SHA1) << e.Path;
  }
  // The shader pack is a real archive with the properties entry the patch works on.
  bool patched = false;
  for (const auto& entry : pack::testzip::Read(game / pack::kSolasPath).entries)
    if (entry.name == pack::kSolasEntry) patched = entry.content.ends_with(pack::kSolasAppend);
  EXPECT_TRUE(patched);
}

// Files are served with the server's ranges and faults.
TEST(PackSideTest, FilesAnswerRangesAndFaults) {
  TempDir dir;
  World w(WorldOptions{.Scratch = dir / "world"});
  const PackFile& jar = w.Pack().Entries().at(1);
  net::Options o = net::LauncherOptions();
  o.CABundle = w.HTTPS().CAFile();
  net::Client c(o);

  auto part = c.Get(Context(), jar.File.URL, {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(part) << part.error().Message();
  EXPECT_EQ(part->Code, 206);
  EXPECT_EQ(part->ReadAll().value_or(""), ReadAll(dir / "world" / "pack" / "files" / jar.Path).substr(10, 10));

  w.HTTPS().SetFault(jar.File.Route, Fault{.Status = 503}, 1);
  auto down = c.Get(Context(), jar.File.URL);
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_EQ(down->Code, 503);

  auto missing = c.Get(Context(), w.HTTPS().URL("/pack/%2E%2E/catalogue.json"));
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(missing->Code, 404) << missing->ReadAll().value_or("").substr(0, 200);
}

// A pack of hundreds of files: a few large jars hold much of the bytes, a few percent are mid-size
// jars, and most files are small; the total is what was asked for. A second world in the same
// folder finds the files instead of writing them again.
TEST(PackSideTest, LargePackSpreadsSizesLikeAModpackAndIsWrittenOnce) {
  TempDir dir;
  const int64_t bytes = 24 << 20;
  WorldOptions o{.Scratch = dir / "world", .Libraries = 0, .Assets = 1, .PackFiles = 300, .PackBytes = bytes};
  std::vector<PackFile> first;
  std::string manifest;
  {
    World w(o);
    first = w.Pack().Entries();
    manifest = w.Pack().Manifest();
  }
  auto parsed = pack::Parse(manifest);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  ASSERT_EQ(first.size(), 300u);

  std::vector<int64_t> sizes;
  int64_t total = 0;
  int large = 0, mid = 0, small = 0;
  for (const auto& e : first) {
    sizes.push_back(e.File.Size);
    total += e.File.Size;
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(dir / "world" / "pack" / "files" / e.Path)), e.File.Size) << e.Path;
    if (e.File.Size >= 4 << 20)
      ++large;
    else if (e.File.Size >= 64 << 10)
      ++mid;
    else
      ++small;
  }
  EXPECT_EQ(total, bytes);
  EXPECT_GE(large, 1);
  EXPECT_LE(large, 4);
  EXPECT_GE(mid, 3);
  EXPECT_LE(mid, 20);
  EXPECT_GE(small, 270);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_GE(sizes.front(), 100);
  EXPECT_LT(sizes[sizes.size() / 2], 48 << 10) << "median";
  int64_t top = 0;
  for (size_t i = sizes.size() - 10; i < sizes.size(); ++i) top += sizes[i];
  EXPECT_GT(top, total / 2) << "the ten largest files hold most of the bytes";

  // Started again: nothing rewritten, the same pack.
  fs::path jar = dir / "world" / "pack" / "files" / first.at(1).Path;
  auto old = fs::last_write_time(jar) - std::chrono::hours(1);
  fs::last_write_time(jar, old);
  World again(o);
  EXPECT_EQ(fs::last_write_time(jar), old) << "rewritten";
  ASSERT_EQ(again.Pack().Entries().size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(again.Pack().Entries()[i].Path, first[i].Path);
    EXPECT_EQ(again.Pack().Entries()[i].SHA512, first[i].SHA512);
  }

  // Another seed is another pack.
  o.Scratch = dir / "other";
  o.PackSeed = 2;
  World other(o);
  std::set<std::string> digests;
  for (const auto& e : first) digests.insert(e.SHA512);
  int shared = 0;
  for (const auto& e : other.Pack().Entries()) shared += digests.count(e.SHA512);
  EXPECT_LE(shared, 1) << "only the shader pack may be the same";
}

}  // namespace
}  // namespace ovl::testbed
