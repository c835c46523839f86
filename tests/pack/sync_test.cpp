/*
 * Drives Syncer against a loopback server and a temporary game folder, then checks the plan it
 * reports, the files on disk, the index and the number of requests. A typical test fills the
 * manifest with add, syncs, changes files, manifest or index, and syncs again, so the second run
 * depends on the index the first one left. The tests at the end do without the server and call
 * alias handling and index reading and writing directly through SyncerPeer.
 */
#include "pack/sync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "pack/solas.h"
#include "packserver.h"
#include "support/tempdir.h"
#include "support/ziputil.h"

namespace ovl::pack {

// Lets tests call single steps of Syncer without a whole sync. dropAliases edits the plan it is
// given, and loadIndex reports through intact beside the index it returns.
struct SyncerPeer {
  static std::map<std::string, std::string> dropAliases(const Syncer& s, Plan& p) { return s.dropAliases(p); }
  static Index loadIndex(const Syncer& s, bool& intact) { return s.loadIndex(intact); }
  static Result<void> saveIndex(const Syncer& s, const Index& idx) { return s.saveIndex(idx); }
};

namespace {

namespace fs = std::filesystem;
using ovl::testing::ReadAll;
using ovl::testing::TempDir;
using ovl::testing::WriteAll;

std::string sha(std::string_view data) { return HashHex(HashAlgo::SHA512, data); }

// Changes only the hex digits a to f, so a digest keeps its value but not its spelling: "0af"
// becomes "0AF". With it the tests show that a manifest may write digests in capitals.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Escapes spaces and nothing else, which is enough for the paths used here. The loop ends because
// "%20" holds no space itself.
std::string escapeSpaces(std::string s) {
  for (size_t at; (at = s.find(' ')) != std::string::npos;) s.replace(at, 1, "%20");
  return s;
}

// Moves the time on from its old value rather than setting it to now, so it differs for certain
// even where file times are coarse. The content stays as it is.
void touch(const fs::path& p) { fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(3)); }

// Returns the archive's bytes, since the temporary folder is gone once the function returns. The
// properties entry has no final newline, so a correct patch must add one before its line.
std::string solasSource() {
  TempDir tmp;
  testzip::Build(tmp / "solas.zip",
                 {{"shaders/shaders.properties", "profile=HIGH\nshadowMapResolution=2048"},
                  {"shaders/composite.fsh", std::string(50000, 'c') + "void main() {}"},
                  {"shaders/noise.png", std::string(3000, 'n')}},
                 "Solas comment");
  return ReadAll(tmp / "solas.zip");
}

// Counts occurrences that do not overlap. The needle must not be empty, or the search would never
// move forward.
int count(std::string_view hay, std::string_view needle) {
  int n = 0;
  for (size_t at = 0; (at = hay.find(needle, at)) != std::string_view::npos; at += needle.size()) ++n;
  return n;
}

// Keeps the order of the files, so comparing the result also checks the order of a plan.
std::vector<std::string> paths(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path);
  return out;
}

// Each test gets its own game folder, server and empty manifest. Neither the game folder nor the
// index exists at first, so the first sync of a test starts from nothing unless the test writes
// files itself.
class SyncTest : public ::testing::Test {
 protected:
  SyncTest() {
    // A single attempt makes a failing download fail at once instead of being tried again.
    auto d = std::make_shared<download::Downloader>(download::Options{.Workers = 4, .Retry = {.Attempts = 1}});
    syncer.emplace(SyncOptions{game, server.URL("manifest.json"), std::move(d), indexPath});
    manifest.Format = 1;
    manifest.PackVersion = "1.0";
  }

  // Serves content and lists it in the manifest under a relative address.
  File& add(const std::string& path, const std::string& content, std::string side = "", bool optional = false) {
    server.Put("files/" + path, content);
    // The address is relative to the manifest's own: "files/mods/a.jar" beside manifest.json leads
    // to /pack/files/mods/a.jar on the server. Tests that need another digest or address change
    // the returned entry at once, before the next add.
    manifest.Files.push_back(File{path, sha(content), static_cast<int64_t>(content.size()),
                                  escapeSpaces("files/" + path), std::move(side), optional});
    return manifest.Files.back();
  }
  // Takes the file out of the manifest only; the server still offers it and any copy on disk stays
  // until a sync acts on it.
  void drop(const std::string& path) {
    std::erase_if(manifest.Files, [&](const File& f) { return f.Path == path; });
  }

  Result<SyncResult> sync(const std::set<std::string>& disabled = {}) {
    return syncer->Sync(Context(), manifest, disabled);
  }
  // For syncs that should succeed. A failure is recorded with its message, and the test goes on
  // with an empty result.
  SyncResult mustSync(const std::set<std::string>& disabled = {}) {
    auto r = sync(disabled);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : SyncResult{};
  }
  // Parses the file anew on each call, so it shows the state after the latest sync.
  nlohmann::json index() { return nlohmann::json::parse(ReadAll(indexPath)); }

  // The order of these members matters: game is built from root and indexPath from game, and root
  // is destroyed after the server and the syncer that work with it.
  TempDir root;
  fs::path game = root / "game";
  testing::PackServer server;
  fs::path indexPath = game / ".ov-launcher" / kIndexFile;
  std::optional<Syncer> syncer;
  Manifest manifest;
};

// The manifest mixes forms a sync must accept: a digest in capitals, relative and absolute
// addresses, and a file for servers only, which must be neither requested nor written.
TEST_F(SyncTest, FirstSyncThenNoopReadsNoFile) {
  add("mods/a.jar", "jar a");
  File& b = add("mods/b.jar", "jar b");
  b.SHA512 = upper(b.SHA512);
  add("config/c.toml", "c = 1\n", "both");
  File& abs = add("resourcepacks/r.zip", "resource pack", "client");
  abs.URL = server.URL("files/resourcepacks/r.zip");
  add("mods/server.jar", "server only", "server");

  std::optional<Plan> announced;
  std::vector<download::Progress> snapshots;
  auto r1 = syncer->Sync(
      Context(), manifest, {}, [&](const Plan& p) { announced = p; },
      [&](const download::Progress& p) { snapshots.push_back(p); });
  ASSERT_TRUE(r1) << r1.error().Message();
  // The download list follows the manifest's order, whereas the managed list checked further down
  // is sorted by path.
  EXPECT_EQ(paths(r1->Plan.Download),
            (std::vector<std::string>{"mods/a.jar", "mods/b.jar", "config/c.toml", "resourcepacks/r.zip"}));
  EXPECT_TRUE(r1->Plan.Remove.empty());
  EXPECT_EQ(r1->Downloaded, 4);
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->Bytes(), r1->Plan.Bytes());
  ASSERT_FALSE(snapshots.empty());
  // The last progress report must account for every byte of the plan.
  EXPECT_EQ(snapshots.back().DoneBytes, r1->Plan.Bytes());
  EXPECT_EQ(ReadAll(game / "mods/b.jar"), "jar b");
  EXPECT_EQ(ReadAll(game / "resourcepacks/r.zip"), "resource pack");
  EXPECT_FALSE(fs::exists(game / "mods/server.jar"));
  EXPECT_EQ(server.Requests("files/mods/server.jar"), 0);

  std::string text = ReadAll(indexPath);
  // Keys are sorted and indented by one space per level, so "files" opens the document and "mtime"
  // comes first in an entry.
  EXPECT_TRUE(text.starts_with("{\n \"files\": {\n  \"config/c.toml\": {\n   \"mtime\": ")) << text;
  auto idx = index();
  EXPECT_EQ(idx["pack_version"], "1.0");
  EXPECT_EQ(idx["managed"], (nlohmann::json{"config/c.toml", "mods/a.jar", "mods/b.jar", "resourcepacks/r.zip"}));
  // The index holds the digest as sha writes it, not in the capitals used by the manifest.
  EXPECT_EQ(idx["files"]["mods/b.jar"]["sha512"], sha("jar b"));
  EXPECT_EQ(idx["files"]["mods/b.jar"]["size"], 5);
  // source_sha512 belongs only to a file that was altered after its download.
  EXPECT_FALSE(idx["files"]["mods/b.jar"].contains("source_sha512"));

  // Same size, same time, other bytes: a sync that read any file would fetch it again.
  for (const char* p : {"mods/a.jar", "mods/b.jar", "config/c.toml", "resourcepacks/r.zip"}) {
    // WriteAll changes the time, so it is saved first and put back last. With the size equal too,
    // the entry in the index still matches.
    auto t = fs::last_write_time(game / p);
    std::string s = ReadAll(game / p);
    WriteAll(game / p, std::string(s.size(), 'X'));
    fs::last_write_time(game / p, t);
  }
  int requests = server.AllRequests();
  auto r2 = mustSync();
  EXPECT_TRUE(r2.Plan.Download.empty());
  EXPECT_EQ(r2.Plan.Keep.size(), 4u);
  EXPECT_TRUE(r2.Plan.Remove.empty());
  // The five X show that the sync went by size and time and left the file as it was.
  EXPECT_EQ(ReadAll(game / "mods/a.jar"), "XXXXX");
  EXPECT_EQ(server.AllRequests(), requests);
}

// Enough files in enough folders that two threads share the lookups, with a whole folder gone:
// exactly the missing and changed files are fetched again.
TEST_F(SyncTest, ManyFilesAcrossFolders) {
  std::vector<std::string> all;
  for (int i = 0; i < 900; ++i) {
    // Every third file goes to mods, the rest to seven numbered folders. For i = 10, 10 % 3 is 1
    // and 10 % 7 is 3, which gives resourcepacks/3/f10.bin.
    std::string folder = i % 3 == 0 ? "mods/" : "resourcepacks/" + std::to_string(i % 7) + "/";
    all.push_back(folder + "f" + std::to_string(i) + ".bin");
    add(all.back(), "content " + std::to_string(i));
  }
  EXPECT_EQ(mustSync().Downloaded, 900);

  // This takes away 86 files: 129 of the 900 numbers leave a remainder of 3 on division by 7, and
  // 43 of those are multiples of 3 and lie in mods. With f0 and f6 that makes 88 to fetch and 812
  // to keep.
  fs::remove_all(game / "resourcepacks/3");
  // The new text has 19 characters against 9 in "content 0", so the size alone gives the change
  // away.
  WriteAll(game / "mods/f0.bin", "changed, and longer");
  fs::remove(game / "mods/f6.bin");
  std::vector<std::string> again;
  // Walking the files in manifest order gives the order the download list must have.
  for (const std::string& p : all)
    if (p.starts_with("resourcepacks/3/") || p == "mods/f0.bin" || p == "mods/f6.bin") again.push_back(p);
  int requests = server.AllRequests();
  auto r = mustSync();
  EXPECT_EQ(paths(r.Plan.Download), again);
  EXPECT_EQ(r.Plan.Keep.size(), all.size() - again.size());
  EXPECT_EQ(server.AllRequests() - requests, static_cast<int>(again.size()));
  EXPECT_EQ(ReadAll(game / "mods/f0.bin"), "content 0");

  auto idx = index();
  EXPECT_EQ(idx["managed"].size(), all.size());
  EXPECT_EQ(idx["files"].size(), all.size());
  EXPECT_EQ(idx["files"]["resourcepacks/3/f10.bin"]["sha512"], sha("content 10"));
  // The index written after a partial download must cover the kept files too, or this last sync
  // could not keep them all.
  EXPECT_EQ(mustSync().Plan.Keep.size(), all.size());
}

// The areas follow different rules. Files directly in mods must match the pack, so even the
// player's own jar goes, while subfolders of mods and folders such as saves are left alone. A
// config file is not overwritten once the player has edited it, and not deleted when it leaves the
// pack.
TEST_F(SyncTest, PlayerChangesAndFilesLeavingThePack) {
  add("mods/a.jar", "jar a");
  add("mods/gone.jar", "old jar");
  add("config/c.toml", "c = 1\n");
  add("config/old.toml", "old = 1\n");
  add("config/del.toml", "del = 1\n");
  mustSync();

  WriteAll(game / "config/c.toml", "c = 2 # mine\n");
  fs::remove(game / "config/del.toml");
  WriteAll(game / "mods/player.jar", "player's own jar");
  WriteAll(game / "mods/sub/inner.jar", "in a folder");
  WriteAll(game / "saves/world.dat", "world");
  drop("mods/gone.jar");
  drop("config/old.toml");
  // The time no longer matches the index, but the content does, so the file must be kept and not
  // fetched again.
  touch(game / "mods/a.jar");

  auto r = mustSync();
  EXPECT_EQ(r.Plan.Keep, (std::vector<std::string>{"mods/a.jar"}));
  // A deleted config file counts as missing rather than as a change by the player, so it comes
  // back.
  EXPECT_EQ(paths(r.Plan.Download), (std::vector<std::string>{"config/del.toml"}));
  EXPECT_EQ(r.Plan.Preserved, (std::vector<std::string>{"config/c.toml"}));
  EXPECT_EQ(r.Plan.Remove, (std::vector<std::string>{"mods/gone.jar", "mods/player.jar"}));
  EXPECT_EQ(r.Removed, 2);
  EXPECT_EQ(ReadAll(game / "config/c.toml"), "c = 2 # mine\n");
  EXPECT_EQ(ReadAll(game / "config/del.toml"), "del = 1\n");
  EXPECT_TRUE(fs::exists(game / "config/old.toml"));
  EXPECT_FALSE(fs::exists(game / "mods/player.jar"));
  EXPECT_FALSE(fs::exists(game / "mods/gone.jar"));
  EXPECT_TRUE(fs::exists(game / "mods/sub/inner.jar"));
  EXPECT_TRUE(fs::exists(game / "saves/world.dat"));
  // config/old.toml stays on disk but is no longer managed, while the edited config/c.toml still
  // is.
  EXPECT_EQ(index()["managed"], (nlohmann::json{"config/c.toml", "config/del.toml", "mods/a.jar"}));
}

// Removals outside "mods" follow the index's managed list, so they show which index a sync read.
TEST_F(SyncTest, IndexReadAheadIsTakenOnceAndOnlyForItsFile) {
  add("mods/a.jar", "jar a");
  add("resourcepacks/x.zip", "pack x");
  mustSync();

  // No file is ever created at this path. If the sync took this read-ahead for its own index, the
  // managed list would be empty and x.zip would not be listed for removal.
  auto elsewhere = std::make_shared<IndexAhead>(root / "nowhere.json");
  // This syncer can do without a downloader because a.jar is in place and the sync only has to
  // remove a file.
  Syncer other(SyncOptions{game, server.URL("manifest.json"), nullptr, indexPath, elsewhere});
  drop("resourcepacks/x.zip");
  auto r = other.Sync(Context(), manifest, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Plan.Remove, (std::vector<std::string>{"resourcepacks/x.zip"}));

  // At this point the index manages only mods/a.jar. If the second sync below used this read-ahead
  // again, it would not know y.zip and would leave it on disk.
  auto ahead = std::make_shared<IndexAhead>(indexPath);
  auto d = std::make_shared<download::Downloader>(download::Options{.Retry = {.Attempts = 1}});
  Syncer s(SyncOptions{game, server.URL("manifest.json"), d, indexPath, ahead});
  add("resourcepacks/y.zip", "pack y");
  r = s.Sync(Context(), manifest, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(paths(r->Plan.Download), (std::vector<std::string>{"resourcepacks/y.zip"}));
  // The second sync must read what the first wrote, not what was read ahead before it.
  drop("resourcepacks/y.zip");
  r = s.Sync(Context(), manifest, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Plan.Remove, (std::vector<std::string>{"resourcepacks/y.zip"}));
  EXPECT_FALSE(fs::exists(game / "resourcepacks/y.zip"));
}

// Disabling an optional file removes it as if it had left the pack, so the config file stays here
// too.
TEST_F(SyncTest, DisabledOptionalFilesComeAndGo) {
  add("mods/opt.jar", "optional jar", "client", true);
  add("resourcepacks/opt.zip", "optional pack", "", true);
  add("config/opt.toml", "opt = 1\n", "both", true);
  std::set<std::string> off = {"mods/opt.jar", "resourcepacks/opt.zip", "config/opt.toml"};

  EXPECT_EQ(mustSync().Downloaded, 3);
  auto r = mustSync(off);
  EXPECT_EQ(r.Plan.Remove, (std::vector<std::string>{"mods/opt.jar", "resourcepacks/opt.zip"}));
  EXPECT_FALSE(fs::exists(game / "mods/opt.jar"));
  EXPECT_FALSE(fs::exists(game / "resourcepacks/opt.zip"));
  EXPECT_TRUE(fs::exists(game / "config/opt.toml"));

  r = mustSync();
  // config/opt.toml never left the disk, so enabling everything again fetches just the other two.
  EXPECT_EQ(paths(r.Plan.Download), (std::vector<std::string>{"mods/opt.jar", "resourcepacks/opt.zip"}));
  EXPECT_EQ(ReadAll(game / "mods/opt.jar"), "optional jar");
}

TEST_F(SyncTest, LetterCaseAliasOfTheSameFileIsNotDeleted) {
  add("mods/Shaders.jar", "shaders jar");
  add("mods/other.jar", "other jar");
  // A case-insensitive file system shows one file under both spellings; a hard link does the same here.
  WriteAll(game / "mods/shaders.jar", "shaders jar");
  fs::create_hard_link(game / "mods/shaders.jar", game / "mods/Shaders.jar");
  // A different file whose name only differs in case is not an alias.
  WriteAll(game / "mods/Other.jar", "other jar");

  auto r = mustSync();
  EXPECT_EQ(r.Plan.Keep, (std::vector<std::string>{"mods/Shaders.jar"}));
  EXPECT_EQ(r.Plan.Remove, (std::vector<std::string>{"mods/Other.jar"}));
  EXPECT_EQ(ReadAll(game / "mods/Shaders.jar"), "shaders jar");
  EXPECT_FALSE(fs::exists(game / "mods/Other.jar"));
  EXPECT_EQ(ReadAll(game / "mods/other.jar"), "other jar");
  auto idx = index();
  // Only the manifest's spelling may enter the index.
  EXPECT_FALSE(idx["files"].contains("mods/shaders.jar"));
  EXPECT_TRUE(idx["files"].contains("mods/Shaders.jar"));
}

// The two names differ in a letter outside ASCII, so folding only A to Z would miss the pair. The
// file is in place from the start, hence no request in either run: the first has no index to go
// by, the second reads the one the first wrote.
TEST_F(SyncTest, NonAsciiLetterCaseAliasIsTheSameFile) {
  add("mods/\u00c4ther.jar", "aether jar");
  WriteAll(game / "mods/\u00e4ther.jar", "aether jar");
  fs::create_hard_link(game / "mods/\u00e4ther.jar", game / "mods/\u00c4ther.jar");

  // On a case-insensitive file system removing the alias would remove the pack's file, and every
  // run would fetch it again.
  for (int run = 0; run < 2; ++run) {
    auto r = mustSync();
    EXPECT_EQ(r.Plan.Keep, (std::vector<std::string>{"mods/\u00c4ther.jar"})) << run;
    EXPECT_TRUE(r.Plan.Remove.empty()) << run;
    EXPECT_TRUE(fs::exists(game / "mods/\u00e4ther.jar")) << run;
  }
  EXPECT_EQ(ReadAll(game / "mods/\u00c4ther.jar"), "aether jar");
  EXPECT_EQ(server.AllRequests(), 0);
  EXPECT_FALSE(index()["files"].contains("mods/\u00e4ther.jar"));
}

// The patched archive cannot match the digest in the manifest, so the index holds two:
// source_sha512 for what was downloaded and sha512 for what the patch made of it. The steps below
// show when that pair spares a new download and when it does not.
TEST_F(SyncTest, ShaderPackIsPatchedOnceAndAgainWhenTouched) {
  std::string source = solasSource();
  add(std::string(kSolasPath), source).SHA512 = upper(sha(source));
  const std::string digest = upper(sha(source));
  add("mods/a.jar", "jar a");
  fs::path archive = game / std::string(kSolasPath);

  // Compares the installed archive with its source entry by entry. An ASSERT in here ends only
  // this call, not the test.
  auto check = [&] {
    ASSERT_TRUE(testzip::UnzipTest(archive));
    TempDir tmp;
    WriteAll(tmp / "source.zip", source);
    auto before = testzip::Read(tmp / "source.zip");
    auto after = testzip::Read(archive);
    ASSERT_EQ(after.entries.size(), before.entries.size());
    EXPECT_EQ(after.comment, "Solas comment");
    for (size_t i = 0; i < after.entries.size(); ++i) {
      if (after.entries[i].name == kSolasEntry) {
        EXPECT_TRUE(after.entries[i].content.ends_with("shadowMapResolution=2048\nseparateEntityDraws=true\n"));
        // A count of two would mean that the patch had run on an archive already patched.
        EXPECT_EQ(count(after.entries[i].content, "separateEntityDraws=true"), 1);
      } else {
        EXPECT_EQ(after.entries[i].raw, before.entries[i].raw) << after.entries[i].name;
        EXPECT_EQ(after.entries[i].crc, before.entries[i].crc) << after.entries[i].name;
      }
    }
    auto e = index()["files"][std::string(kSolasPath)];
    EXPECT_EQ(e["source_sha512"], digest);  // as the manifest writes it
    // This digest is of the patched file as it lies on disk.
    EXPECT_EQ(e["sha512"], sha(ReadAll(archive)));
  };

  auto r1 = mustSync();
  EXPECT_EQ(r1.Downloaded, 2);
  check();
  std::string patched = ReadAll(archive);

  // Nothing has changed since the patch, so the archive must be neither fetched nor patched again,
  // although its digest is not the manifest's.
  auto r2 = mustSync();
  EXPECT_TRUE(r2.Plan.Download.empty());
  EXPECT_EQ(ReadAll(archive), patched);
  EXPECT_EQ(server.Requests("files/" + std::string(kSolasPath)), 1);

  // For an ordinary mod a new time alone does not lead to a download. The shader pack is fetched
  // and patched afresh, even though its bytes are the same.
  touch(archive);
  auto r3 = mustSync();
  EXPECT_EQ(paths(r3.Plan.Download), (std::vector<std::string>{std::string(kSolasPath)}));
  EXPECT_EQ(server.Requests("files/" + std::string(kSolasPath)), 2);
  check();

  // Without the index nothing links the patched archive to its source, so the sync has to start
  // again from a fresh download.
  fs::remove(indexPath);
  auto r4 = mustSync();
  EXPECT_EQ(paths(r4.Plan.Download), (std::vector<std::string>{std::string(kSolasPath)}));
  check();
}

// The patch fails after the download has succeeded. The downloaded archive stays in place, but the
// index keeps its old bytes and the dropped jar is not removed, so removals must wait until the
// patch has worked.
TEST_F(SyncTest, FailedPatchKeepsVerifiedSourceAndIndex) {
  add("mods/old.jar", "old jar");
  mustSync();
  std::string indexBefore = ReadAll(indexPath);

  TempDir tmp;
  // A valid archive without the properties entry, so the download passes its digest check and only
  // the patch refuses it.
  testzip::Build(tmp / "bad.zip", {{"shaders/other.txt", "no properties here"}});
  std::string bad = ReadAll(tmp / "bad.zip");
  add(std::string(kSolasPath), bad);
  drop("mods/old.jar");
  auto r = sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "patch Solas: missing or oversized shaders/shaders.properties");
  EXPECT_EQ(ReadAll(game / std::string(kSolasPath)), bad);
  EXPECT_EQ(ReadAll(indexPath), indexBefore);
  EXPECT_TRUE(fs::exists(game / "mods/old.jar"));
  for (const auto& e : fs::directory_iterator(game / "shaderpacks"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".solas-")) << e.path();
}

// A launcher killed while patching leaves the temporary archives of the patch and of libzip behind;
// the next sync takes them away, and only them.
TEST_F(SyncTest, LeftoversOfAnInterruptedPatchAreRemoved) {
  std::string source = solasSource();
  add(std::string(kSolasPath), source);
  mustSync();
  const std::string patched = ReadAll(game / std::string(kSolasPath));
  // The second name is the first with a further suffix, the form libzip gives its own temporary
  // file while it writes an archive.
  for (const char* name : {".solas-0123456789abcdef.zip", ".solas-0123456789abcdef.zip.Xy12Zq"})
    WriteAll(game / "shaderpacks" / name, source.substr(0, 1000));
  WriteAll(game / "shaderpacks/other.zip", "the player's own shader pack");
  mustSync();
  // The player's other.zip is in neither the manifest nor the managed list, and must survive the
  // clean-up.
  EXPECT_EQ(ovl::testing::Names(game / "shaderpacks"),
            (std::vector<std::string>{"Solas Shader V3.9.zip", "other.zip"}));
  EXPECT_EQ(ReadAll(game / std::string(kSolasPath)), patched);
}

TEST_F(SyncTest, DisabledOptionalShaderPackIsNeitherFetchedNorPatched) {
  // An archive the patch would refuse: any attempt to patch it fails the sync.
  TempDir tmp;
  testzip::Build(tmp / "bad.zip", {{"shaders/other.txt", "no properties here"}});
  add(std::string(kSolasPath), ReadAll(tmp / "bad.zip"), "client", true);
  // The set of disabled files has to take effect before both the download and the patch.
  auto r = mustSync({std::string(kSolasPath)});
  EXPECT_TRUE(r.Plan.Download.empty());
  EXPECT_FALSE(fs::exists(game / std::string(kSolasPath)));
  EXPECT_EQ(server.AllRequests(), 0);
}

// No file may be removed and no index written until all downloads have succeeded. Otherwise a
// failed sync would leave the player without the old jar and without the new one.
TEST_F(SyncTest, FailedDownloadChangesNothing) {
  add("mods/a.jar", "jar a");
  add("mods/old.jar", "old jar");
  mustSync();
  std::string indexBefore = ReadAll(indexPath);

  drop("mods/old.jar");
  add("mods/new.jar", "new jar");
  server.FailWith("files/mods/new.jar", 404);
  auto r = sync();
  ASSERT_FALSE(r);
  // The error must keep its type, so that a caller can tell a refused request from other failures.
  EXPECT_NE(as<download::StatusError>(r.error()), nullptr) << r.error().Message();
  EXPECT_EQ(ReadAll(indexPath), indexBefore);
  EXPECT_EQ(ReadAll(game / "mods/old.jar"), "old jar");
  EXPECT_EQ(ReadAll(game / "mods/a.jar"), "jar a");
  EXPECT_FALSE(fs::exists(game / "mods/new.jar"));

  // The index was left alone, so the next sync still finds both tasks open and completes them.
  server.Heal("files/mods/new.jar");
  auto ok = mustSync();
  EXPECT_EQ(ok.Plan.Remove, (std::vector<std::string>{"mods/old.jar"}));
  EXPECT_EQ(ReadAll(game / "mods/new.jar"), "new jar");
}

// The first file could be downloaded, but the second has a space in its host name. Zero requests
// show that the addresses are resolved for the whole plan before the first download starts.
TEST_F(SyncTest, UnresolvableAddressStopsBeforeAnyDownload) {
  add("mods/a.jar", "jar a");
  add("mods/b.jar", "jar b").URL = "http://bad host/b.jar";
  auto r = sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "parse \"http://bad host/b.jar\": invalid character \" \" in host name");
  EXPECT_EQ(server.AllRequests(), 0);
  EXPECT_FALSE(fs::exists(indexPath));
}

// Paths come from two sources, the index and the manifest, and are treated differently: an unsafe
// path in the index is passed over and the sync goes on, while one in the manifest makes the sync
// fail.
TEST_F(SyncTest, UnsafePathsAreNeverTouched) {
  WriteAll(root / "outside.txt", "not the launcher's");
  WriteAll(root / "x.jar", "not the launcher's either");
  WriteAll(game / "mods/ok.jar", "managed before");
  nlohmann::json idx = {
      {"pack_version", "0.9"},
      {"managed", {"../outside.txt", "mods/../../x.jar", "mods/ok.jar", "/etc/hostname"}},
      {"files", {{"../outside.txt", {{"size", 18}, {"mtime", 0}, {"sha512", "00"}}}}},
  };
  WriteAll(indexPath, idx.dump());
  auto r = mustSync();
  EXPECT_EQ(r.Plan.Remove, (std::vector<std::string>{"mods/ok.jar"}));
  EXPECT_EQ(ReadAll(root / "outside.txt"), "not the launcher's");
  EXPECT_TRUE(fs::exists(root / "x.jar"));
  EXPECT_FALSE(fs::exists(game / "mods/ok.jar"));

  // A manifest that skipped validation cannot reach outside the game directory either.
  add("../escape.jar", "escape");
  auto bad = sync();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "manifest: unsafe path \"../escape.jar\"");
  EXPECT_FALSE(fs::exists(root / "escape.jar"));
  EXPECT_EQ(server.AllRequests(), 0);
}

// With no readable index, a file that already matches the manifest is kept by its digest, and
// nothing outside mods can be removed, as no managed list says that the pack put it there. The
// sync then writes a proper index over the damaged one.
TEST_F(SyncTest, DamagedIndexCountsAsEmpty) {
  add("mods/a.jar", "jar a");
  WriteAll(game / "mods/a.jar", "jar a");
  WriteAll(game / "resourcepacks/mine.zip", "player's pack");
  WriteAll(indexPath, "{ this is not json");
  auto r = mustSync();
  EXPECT_EQ(r.Plan.Keep, (std::vector<std::string>{"mods/a.jar"}));
  EXPECT_TRUE(r.Plan.Remove.empty());
  EXPECT_TRUE(fs::exists(game / "resourcepacks/mine.zip"));
  EXPECT_EQ(index()["managed"], (nlohmann::json{"mods/a.jar"}));
  EXPECT_EQ(server.AllRequests(), 0);
}

// A missing mods folder is fine, as first syncs show, but a plain file in its place must give an
// error and not pass for an empty folder.
TEST_F(SyncTest, ModsThatIsNotAFolderFailsTheScan) {
  WriteAll(game / "mods", "a file where the folder should be");
  auto r = sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + (game / "mods").string() + ": not a directory");
}

// Three candidates for removal cover the cases: a.jar is a hard link to the kept A.jar, b.jar is a
// separate file with the same content as B.jar, and c.jar has no counterpart at all.
TEST(DropAliases, OnlySameFilesOfAnotherCase) {
  TempDir dir;
  Syncer s(SyncOptions{dir.path(), "", nullptr, dir / "index.json"});
  WriteAll(dir / "mods/a.jar", "a");
  fs::create_hard_link(dir / "mods/a.jar", dir / "mods/A.jar");
  WriteAll(dir / "mods/b.jar", "b");
  WriteAll(dir / "mods/B.jar", "b");
  Plan p;
  p.Keep = {"mods/A.jar"};
  // Files still to be downloaded are compared as well as kept ones, so B.jar is a possible match
  // for b.jar by name and is ruled out only because it is another file.
  p.Download = {File{"mods/B.jar", "", 1, "u", "", false}};
  p.Remove = {"mods/a.jar", "mods/b.jar", "mods/c.jar"};
  auto aliases = SyncerPeer::dropAliases(s, p);
  // The result maps the spelling taken off the removal list to the spelling the pack uses.
  EXPECT_EQ(aliases, (std::map<std::string, std::string>{{"mods/a.jar", "mods/A.jar"}}));
  EXPECT_EQ(p.Remove, (std::vector<std::string>{"mods/b.jar", "mods/c.jar"}));
}

// The index file is read by a quick decoder for what the launcher writes, and by the full one for
// anything else; both give the same index.
TEST(PackIndex, QuickAndFullDecodersAgree) {
  TempDir d;
  const std::string sha(128, 'b');
  // The time lies above 2^53, so a decoder that went through a double would lose its last digits.
  const std::string e = R"({"mtime": 1797469189092400174, "sha512": ")" + sha + R"(", "size": 2576})";
  // The first text has the form the launcher writes. The others stray from it with nulls, escapes,
  // a repeated key, wrong types, other letter case, a size of 2^63 that is one too large for a
  // signed 64-bit number, text after the end, and an array in place of the object.
  const std::string cases[] = {
      R"({"files": {"config/a.json": )" + e + R"(, "mods/b.jar": {"mtime": -5, "size": 0, "sha512": "x", "source_sha512": "y"}},
         "managed": ["config/a.json", "mods/b.jar"], "pack_version": "1.2"})",
      R"({"files": null, "managed": null, "pack_version": null, "other": [1.5, {"x": null}]})",
      R"({"files": {"mods/\u0062.jar": )" + e + "}}",
      R"({"files": {"mods/b.jar": )" + e + R"(, "mods/b.jar": {"size": 1}}})",
      R"({"files": {"mods/b.jar": 7, "mods/c.jar": )" + e + "}}",
      R"({"files": {"mods/b.jar": {"size": "1", "sha512": "x"}}})",
      R"({"files": {"mods/b.jar": {"SIZE": 1, "sha512": "x"}}})",
      R"({"managed": ["a", null], "Pack_Version": "1"})",
      R"({"files": {"mods/b.jar": {"size": 9223372036854775808}}})",
      R"({"files": {}} trailing)",
      R"(["not", "an", "object"])",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // A new Syncer for each text makes sure that nothing is carried over from an earlier read.
    auto read = [&](const std::string& t) {
      WriteAll(d / "index.json", t);
      Syncer s(SyncOptions{.Dir = d.path(), .ManifestURL = "", .Downloader = nullptr, .IndexPath = d / "index.json"});
      bool intact = false;
      Index idx = SyncerPeer::loadIndex(s, intact);
      return std::pair(idx, intact);
    };
    auto quick = read(text);
    std::string full = text;
    // Puts an unknown member with an escaped key in front, which the quick decoder leaves to the
    // full one; the index itself stays the same. The array does not begin with a brace and is read
    // twice unchanged.
    if (size_t brace = full.find('{'); brace == 0) full.insert(1, R"("\u007a": 0, )");
    auto slow = read(full);
    EXPECT_TRUE(quick.first == slow.first);
    EXPECT_EQ(quick.second, slow.second);
  }
  // Agreement alone would also hold if both decoders returned an empty index, so the values of the
  // first text are checked here too.
  WriteAll(d / "index.json", cases[0]);
  Syncer s(SyncOptions{.Dir = d.path(), .ManifestURL = "", .Downloader = nullptr, .IndexPath = d / "index.json"});
  bool intact = false;
  Index idx = SyncerPeer::loadIndex(s, intact);
  EXPECT_TRUE(intact);
  EXPECT_EQ(idx.PackVersion, "1.2");
  EXPECT_EQ(idx.Files.at("config/a.json").ModTime, 1797469189092400174);
  EXPECT_EQ(idx.Files.at("mods/b.jar").SourceSHA512, "y");
}

// The index file is written byte for byte as the generic JSON encoder wrote it, so that files keep
// loading in launchers of either kind, and it reads back as it was, whatever its texts hold.
TEST(PackIndex, WrittenAsTheGenericEncoderWrites) {
  TempDir d;
  // The folder "state" does not exist yet, so the first save has to create it.
  Syncer s(SyncOptions{.Dir = d.path(), .ManifestURL = "", .Downloader = nullptr, .IndexPath = d / "state/index.json"});
  const std::string sha(128, 'a');
  struct Case {
    Index idx;
    bool readsBack;  // invalid UTF-8 is written as U+FFFD
  };
  // The cases cover a full index with and without a source digest, characters that JSON must
  // escape next to others it need not, an empty index, and bytes that are not valid UTF-8.
  const Case cases[] = {
      {Index{"1.0",
             {"config/a.json", "mods/b.jar"},
             {{"config/a.json", {12, 1797469189092400174, sha, ""}},
              {"mods/b.jar", {0, -5, sha, std::string(128, 'c')}}}},
       true},
      {Index{"v\"2\\", {"mods/\u00e9.jar", "mods/q\"uote.jar", "mods/tab\t.jar", "mods/\x01\x7f.jar"},
             {{"mods/\u00e9.jar", {1, 2, "x", ""}},
              {"mods/back\\slash.jar", {3, 4, "y", ""}},
              {"mods/\x1f\b\f\n\r.jar", {5, 6, "", "z\""}}}},
       true},
      {Index{"", {}, {}}, true},
      {Index{"\xff", {"mods/\xc3.jar"}, {{"mods/\xe9.jar", {1, 1, "", ""}}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idx.PackVersion);
    ASSERT_TRUE(SyncerPeer::saveIndex(s, c.idx));
    // Starting from an object and not from null makes an index without files come out as {}.
    nlohmann::json files = nlohmann::json::object();
    for (const auto& [path, e] : c.idx.Files) {
      nlohmann::json o = {{"size", e.Size}, {"mtime", e.ModTime}, {"sha512", e.SHA512}};
      // An empty source digest is left out altogether, not written as an empty string.
      if (!e.SourceSHA512.empty()) o["source_sha512"] = e.SourceSHA512;
      files[path] = std::move(o);
    }
    nlohmann::json doc = {{"pack_version", c.idx.PackVersion}, {"managed", c.idx.Managed}, {"files", files}};
    // One space of indentation, characters outside ASCII written as they are, and invalid bytes
    // replaced: these settings define the format saveIndex has to match.
    EXPECT_EQ(ReadAll(d / "state/index.json"), doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace));
    bool intact = false;
    Index back = SyncerPeer::loadIndex(s, intact);
    EXPECT_TRUE(intact);
    // Replacing invalid bytes loses them: "\xff" comes back as U+FFFD. The file still has to load
    // as intact, but it cannot equal the index it was written from.
    if (c.readsBack) {
      EXPECT_TRUE(back == c.idx);
    }
  }
}

}  // namespace
}  // namespace ovl::pack
