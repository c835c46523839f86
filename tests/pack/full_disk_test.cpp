// A synchronisation that runs out of disk space, on a small tmpfs: wherever the space ends (a
// download, the shader-pack patch, the index), the error names the file and says the disk is full,
// what was there stays whole, the index stays as it was, and a later sync with space completes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "pack/solas.h"
#include "pack/sync.h"
#include "packserver.h"
#include "platform/fs.h"
#include "support/smalldisk.h"
#include "support/tempdir.h"
#include "support/ziputil.h"

namespace ovl::pack {
namespace {

namespace fs = std::filesystem;
using ovl::testing::ReadAll;
using ovl::testing::SmallDisk;
using ovl::testing::TempDir;
using testbed::Pattern;

std::string sha(std::string_view data) { return HashHex(HashAlgo::SHA512, data); }

std::string solasArchive(size_t noise, uint32_t seed) {
  TempDir tmp;
  testzip::Build(tmp / "solas.zip", {{"shaders/shaders.properties", "profile=HIGH\n"},
                                     {"shaders/noise.png", Pattern(noise, seed)}});  // stored as it is
  return ReadAll(tmp / "solas.zip");
}

// Every file under dir, relative path -> content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = ReadAll(e.path());
  return out;
}

class FullDiskSync : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk.Mounted()) GTEST_SKIP() << disk.Refused();
  }

  void add(Manifest& m, const std::string& path, const std::string& content) {
    const std::string at = "files/" + m.PackVersion + "/" + path;
    server.Put(at, content);
    std::string url = at;
    for (size_t i; (i = url.find(' ')) != std::string::npos;) url.replace(i, 1, "%20");
    m.Files.push_back(File{path, sha(content), static_cast<int64_t>(content.size()), url, "", false});
  }
  Manifest base(const std::string& version) {
    Manifest m;
    m.Format = 1;
    m.PackVersion = version;
    for (int i = 0; i < 20; ++i) add(m, "mods/m" + std::to_string(i) + ".jar", Pattern(3000, i));
    add(m, "config/c.toml", "c = 1\n");
    add(m, std::string(kSolasPath), smallSolas);
    return m;
  }
  Result<SyncResult> sync(const Manifest& m) {
    auto d = std::make_shared<download::Downloader>(download::Options{.Workers = 4, .Retry = {.Attempts = 3}});
    return Syncer(SyncOptions{game, server.URL("manifest.json"), d, indexPath}).Sync(Context(), m, {});
  }

  // What the index says of a file by size and time is true of its content.
  void indexTellsTheTruth() {
    auto idx = nlohmann::json::parse(ReadAll(indexPath));
    for (const auto& [path, e] : idx["files"].items()) {
      auto info = platform::Stat(game / path);
      if (!info || info->Size != e["size"].get<int64_t>() || info->ModTimeNs != e["mtime"].get<int64_t>()) continue;
      EXPECT_EQ(sha(ReadAll(game / path)), e["sha512"].get<std::string>()) << path;
    }
  }

  SmallDisk disk{8 << 20};
  fs::path game = disk / "game";
  fs::path indexPath = game / ".ov-launcher" / kIndexFile;
  testing::PackServer server;
  const std::string smallSolas = solasArchive(2000, 1);
};

TEST_F(FullDiskSync, FailsNamingTheFileAndKeepsWhatWasThere) {
  const std::string bigSolas = solasArchive(1 << 20, 2);
  struct row {
    const char* where;
    std::function<void(Manifest&)> change;  // from the installed version to the next
    std::function<int64_t()> free;          // space left for the next sync
    std::string message;                    // of the failure, after the game directory
  } rows[] = {
      {"a download", [&](Manifest& m) { add(m, "mods/big.jar", Pattern(2 << 20, 9)); }, [] { return 256 << 10; },
       "write " + (game / "mods/big.jar.part").string() + ": the disk is full"},
      // The new archive fits beside the small old one, but not its patched copy beside it.
      {"the shader-pack patch",
       [&](Manifest& m) {
         std::erase_if(m.Files, [](const File& f) { return f.Path == kSolasPath; });
         add(m, std::string(kSolasPath), bigSolas);
       },
       [&] { return static_cast<int64_t>(bigSolas.size()) + (64 << 10); },
       "patch Solas: write " + (game / std::string(kSolasPath)).string() + ": the disk is full"},
      // Ten new files of one page each fit exactly; the new index does not.
      {"the index",
       [&](Manifest& m) {
         for (int i = 0; i < 10; ++i) add(m, "mods/n" + std::to_string(i) + ".jar", Pattern(SmallDisk::kPage, 50 + i));
       },
       [] { return 10 * SmallDisk::kPage; }, "write " + indexPath.string() + ".tmp: the disk is full"},
  };
  int round = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.where);
    fs::remove_all(game);
    disk.Unfill();
    Manifest installed = base("1." + std::to_string(round));
    Manifest next = base("2." + std::to_string(round++));
    r.change(next);
    auto first = sync(installed);
    ASSERT_TRUE(first) << first.error().Message();
    const auto before = snapshot(game);
    const std::string indexBefore = ReadAll(indexPath);

    ASSERT_TRUE(disk.LeaveFree(r.free()));
    auto failed = sync(next);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), r.message);
    EXPECT_TRUE(is(failed.error(), platform::ErrDiskFull));

    // Each file is what it was or, downloaded and verified, what the next version wants; no
    // temporary file is left but a download's partial file, which a digest will check.
    EXPECT_EQ(ReadAll(indexPath), indexBefore);
    std::map<std::string, std::string> wanted;
    for (const File& f : next.Files) wanted[f.Path] = f.SHA512;
    for (const auto& [path, content] : snapshot(game)) {
      if (path.starts_with(".filler")) continue;
      if (path.ends_with(".part")) {
        EXPECT_TRUE(wanted.contains(path.substr(0, path.size() - 5))) << path;
        continue;
      }
      auto was = before.find(path);
      const bool same = was != before.end() && was->second == content;
      EXPECT_TRUE(same || sha(content) == wanted[path]) << path;
    }
    indexTellsTheTruth();

    disk.Unfill();
    auto done = sync(next);
    ASSERT_TRUE(done) << done.error().Message();
    auto idx = nlohmann::json::parse(ReadAll(indexPath));
    for (const File& f : next.Files) {
      if (f.Path != kSolasPath) {
        EXPECT_EQ(sha(ReadAll(game / f.Path)), f.SHA512) << f.Path;
        continue;
      }
      EXPECT_EQ(idx["files"][f.Path]["source_sha512"], f.SHA512);
      bool patched = false;
      for (const auto& e : testzip::Read(game / f.Path).entries)
        patched |= e.name == kSolasEntry && e.content.ends_with(kSolasAppend);
      EXPECT_TRUE(patched) << "the shader pack is not patched";
    }
    for (const auto& [path, content] : snapshot(game)) {
      EXPECT_FALSE(path.ends_with(".part") || path.ends_with(".tmp")) << path;
      EXPECT_FALSE(fs::path(path).filename().string().starts_with(".solas-")) << path;
    }
    EXPECT_EQ(idx["pack_version"], next.PackVersion);
    indexTellsTheTruth();
  }
}

}  // namespace
}  // namespace ovl::pack
