// Pack synchronisations of a few hundred files, run in a child process and killed with SIGKILL at
// spread-out points: while it scans, after the k-th request reaches the server, halfway through a
// file's body, and while it finishes (shader-pack patch, removals, index). After each kill the
// index never vouches for content it does not describe, and nothing outside the managed folders
// has changed; a complete synchronisation then brings every file to its manifest digest and leaves
// no temporary file behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/hash.h"
#include "child.h"
#include "loopback/server.h"
#include "pack/solas.h"
#include "pack/sync.h"
#include "platform/fs.h"
#include "support/procfiles.h"
#include "support/tempdir.h"
#include "support/ziputil.h"

namespace ovl::pack {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kills::Child;
using ovl::testing::ReadAll;
using ovl::testing::TempDir;
using ovl::testing::WriteAll;
using testbed::Pattern;

// How much of a file the child pid has written: its partial file, or the file without a name that
// a fresh download is until it is verified.
uintmax_t writtenSoFar(int pid, const fs::path& part) {
  std::error_code ec;
  if (auto n = fs::file_size(part, ec); !ec) return n;
  return ovl::testing::UnnamedFileSize(pid, part.parent_path());
}

std::string sha(std::string_view data) { return HashHex(HashAlgo::SHA512, data); }

std::shared_ptr<download::Downloader> downloader() {
  return std::make_shared<download::Downloader>(download::Options{.Workers = 16, .Retry = {.Attempts = 3}});
}

Syncer syncer(const fs::path& game, const std::string& manifestURL) {
  return Syncer(SyncOptions{game, manifestURL, downloader(), game / ".ov-launcher" / kIndexFile});
}

// The pack server: fixed bodies under /pack/, and the requests counted as they come, which are the
// synchronisation's progress points as the server sees them.
class Host {
 public:
  Host() {
    server_.Handle("GET", "/pack/.*", [this](const httplib::Request& req, httplib::Response& res) {
      std::shared_ptr<const std::string> body;
      {
        std::lock_guard lk(mu_);
        if (auto it = bodies_.find(req.path); it != bodies_.end()) body = it->second;
        arrivals_.push_back(Clock::now());
      }
      cv_.notify_all();
      if (!body) {
        res.status = 404;
        return;
      }
      res.set_content(*body, "application/octet-stream");
    });
  }
  void Put(const std::string& path, std::string content) {
    std::lock_guard lk(mu_);
    bodies_["/pack/" + path] = std::make_shared<const std::string>(std::move(content));
  }
  std::string URL(const std::string& path) const { return server_.URL("/pack/" + path); }
  testbed::Server& Server() { return server_; }
  void ResetCount() {
    std::lock_guard lk(mu_);
    arrivals_.clear();
  }
  // When the n-th request since ResetCount came; nullopt when none came within the bound.
  std::optional<Clock::time_point> WaitHits(size_t n, Clock::duration bound = 60s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, bound, [&] { return arrivals_.size() >= n; })) return std::nullopt;
    return arrivals_[n - 1];
  }

 private:
  testbed::Server server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<const std::string>> bodies_;
  std::vector<Clock::time_point> arrivals_;
};

// One version of the pack: its manifest, the content of every file, and the manifest as the
// child reads it.
struct Version {
  std::string name;
  Manifest manifest;
  std::map<std::string, std::string> files, digests;
  fs::path file;
};

std::string solasArchive(uint32_t seed) {
  TempDir tmp;
  testzip::Build(tmp / "solas.zip", {{"shaders/shaders.properties", "profile=HIGH\nseed=" + std::to_string(seed)},
                                     {"shaders/composite.fsh", std::string(20000, 'c')},
                                     {"shaders/noise.png", Pattern(200000, seed)}});
  return ReadAll(tmp / "solas.zip");
}

// 270 files: some the same in every version (configuration files among them), some changed, some
// only in this version (in "mods", removed as strangers, and in "resourcepacks", removed as managed
// files that left the pack), a few larger ones, and the shader pack that is patched after download.
Version makeVersion(Host& host, const std::string& name, uint32_t seed, const fs::path& dir) {
  Version v{name, {}, {}, {}, dir / (name + ".json")};
  v.manifest.Format = 1;
  v.manifest.PackVersion = name;
  auto add = [&](const std::string& path, std::string content) {
    const std::string at = "files/" + name + "/" + path;
    std::string url = at;
    for (size_t i; (i = url.find(' ')) != std::string::npos;) url.replace(i, 1, "%20");
    v.manifest.Files.push_back(File{path, sha(content), static_cast<int64_t>(content.size()), url, "", false});
    host.Put(at, content);
    v.digests[path] = v.manifest.Files.back().SHA512;
    v.files[path] = std::move(content);
  };
  for (int i = 0; i < 100; ++i) add(Sprintf("mods/shared-%03d.jar", i), Pattern(500 + i * 37 % 3500, 1000 + i));
  for (int i = 0; i < 100; ++i) add(Sprintf("mods/changed-%03d.jar", i), Pattern(500 + i * 53 % 3500, seed * 1000 + i));
  for (int i = 0; i < 30; ++i) add(Sprintf("mods/%s-only-%02d.jar", name, i), Pattern(2000, seed * 2000 + i));
  for (int i = 0; i < 10; ++i) add(Sprintf("resourcepacks/pack-%02d.zip", i), Pattern(6000, seed * 3000 + i));
  for (int i = 0; i < 5; ++i) add(Sprintf("resourcepacks/%s-%d.zip", name, i), Pattern(3000, seed * 4000 + i));
  for (int i = 0; i < 10; ++i) add(Sprintf("config/cfg-%02d.toml", i), Sprintf("value = %d\n", i));
  for (int i = 0; i < 4; ++i) add(Sprintf("mods/big-%d.jar", i), Pattern(256 << 10, seed * 5000 + i));
  add(std::string(kSolasPath), solasArchive(seed));

  nlohmann::json files = nlohmann::json::array();
  for (const File& f : v.manifest.Files)
    files.push_back({{"path", f.Path}, {"sha512", f.SHA512}, {"size", f.Size}, {"url", f.URL}});
  WriteAll(v.file, nlohmann::json{{"version", name}, {"url", host.URL("manifest.json")}, {"files", files}}.dump());
  return v;
}

// The files whose content the synchronisation from `from` to `to` downloads.
size_t downloads(const Version& from, const Version& to) {
  size_t n = 0;
  for (const auto& [path, content] : to.files) {
    auto it = from.files.find(path);
    n += it == from.files.end() || it->second != content;
  }
  return n;
}

// Every regular file under dir, as a relative path.
std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).generic_string());
  return out;
}

// The child: one synchronisation of the version in KILL_MANIFEST into KILL_GAME, from the start.
TEST(SyncKillChild, DISABLED_Sync) {
  const char* manifestFile = std::getenv("KILL_MANIFEST");
  const char* gameDir = std::getenv("KILL_GAME");
  ASSERT_TRUE(manifestFile && gameDir);
  const auto doc = nlohmann::json::parse(ReadAll(manifestFile));
  Manifest m;
  m.Format = 1;
  m.PackVersion = doc["version"].get<std::string>();
  for (const auto& f : doc["files"])
    m.Files.push_back(File{f["path"].get<std::string>(), f["sha512"].get<std::string>(), f["size"].get<int64_t>(),
                           f["url"].get<std::string>(), "", false});
  const Syncer s = syncer(gameDir, doc["url"].get<std::string>());
  kills::Report("ready");
  auto r = s.Sync(Context(), m, {});
  ASSERT_TRUE(r) << r.error().Message();
  kills::Report("synced");
}

class SyncKill : public ::testing::Test {
 protected:
  // Things of the player's that no synchronisation may touch: beside the game directory, and in it
  // but outside the managed folders.
  void placeSentinels() {
    for (const auto& [path, content] :
         std::map<fs::path, std::string>{{root / "outside" / "notes.txt", "the player's notes"},
                                         {game / "saves" / "world" / "level.dat", Pattern(5000, 77)},
                                         {game / "options.txt", "fov:90\n"},
                                         {game / "screenshots" / "shot.png", Pattern(3000, 78)}}) {
      WriteAll(path, content);
      sentinels[path] = {content, fs::last_write_time(path)};
    }
  }
  void sentinelsUntouched() {
    for (const auto& [path, was] : sentinels) {
      EXPECT_EQ(ReadAll(path), was.first) << path;
      EXPECT_EQ(fs::last_write_time(path), was.second) << path;
    }
    // And nothing new appeared outside the managed folders.
    static const std::set<std::string> managed = {"mods", "config", "resourcepacks", "shaderpacks", ".ov-launcher"};
    for (const std::string& path : filesIn(root.path())) {
      if (!path.starts_with("game/")) {
        EXPECT_TRUE(path == "outside/notes.txt" || path.ends_with(".json") || path == "child.log") << path;
        continue;
      }
      const std::string top = fs::path(path.substr(5)).begin()->string();
      if (managed.contains(top)) continue;
      EXPECT_TRUE(sentinels.contains(root / path)) << path;
    }
  }

  // What the index says of a file by size and time is true of its content. known: the digests of
  // files whose content has been looked at already.
  void indexTellsTheTruth(const std::map<std::string, std::string>& known = {}) {
    if (!fs::exists(indexPath)) return;
    auto idx = nlohmann::json::parse(ReadAll(indexPath), nullptr, false);
    ASSERT_FALSE(idx.is_discarded()) << "the index does not parse";
    for (const auto& [path, e] : idx["files"].items()) {
      auto info = platform::Stat(game / path);
      if (!info || info->Size != e["size"].get<int64_t>() || info->ModTimeNs != e["mtime"].get<int64_t>()) continue;
      auto k = known.find(path);
      ASSERT_EQ(k != known.end() ? k->second : sha(ReadAll(game / path)), e["sha512"].get<std::string>())
          << "the index vouches for " << path;
    }
  }

  // The game directory holds exactly the version's files, each at its digest (the shader pack
  // patched from the archive of that digest), besides the index and the player's own files.
  void holds(const Version& v) {
    auto idx = nlohmann::json::parse(ReadAll(indexPath));
    EXPECT_EQ(idx["pack_version"], v.name);
    std::set<std::string> found;
    std::map<std::string, std::string> known;
    for (const std::string& path : filesIn(game)) {
      if (sentinels.contains(game / path) || path == std::string(".ov-launcher/") + kIndexFile) continue;
      found.insert(path);
      auto it = v.files.find(path);
      if (it == v.files.end()) continue;  // reported below
      if (path != kSolasPath) {
        const bool same = ReadAll(game / path) == it->second;
        EXPECT_TRUE(same) << path << " differs from the manifest's";
        if (same) known[path] = v.digests.at(path);
        continue;
      }
      EXPECT_EQ(idx["files"][path]["source_sha512"], v.digests.at(path));
      bool patched = false;
      for (const auto& e : testzip::Read(game / path).entries)
        patched |= e.name == kSolasEntry && e.content.ends_with(kSolasAppend);
      EXPECT_TRUE(patched) << "the shader pack is not patched";
    }
    std::set<std::string> wanted;
    for (const auto& [path, content] : v.files) wanted.insert(path);
    std::vector<std::string> extra, missing;
    std::set_difference(found.begin(), found.end(), wanted.begin(), wanted.end(), std::back_inserter(extra));
    std::set_difference(wanted.begin(), wanted.end(), found.begin(), found.end(), std::back_inserter(missing));
    EXPECT_TRUE(extra.empty()) << "left in the game directory: " << ::testing::PrintToString(extra);
    EXPECT_TRUE(missing.empty()) << "missing: " << ::testing::PrintToString(missing);
    indexTellsTheTruth(known);
  }

  Result<SyncResult> complete(const Version& v) {
    return syncer(game, host.URL("manifest.json")).Sync(Context(), v.manifest, {});
  }

  TempDir root;
  fs::path game = root / "game";
  fs::path indexPath = game / ".ov-launcher" / kIndexFile;
  Host host;
  std::map<fs::path, std::pair<std::string, fs::file_time_type>> sentinels;
};

TEST_F(SyncKill, KilledAnywhereTheNextSyncCompletes) {
  const auto started = Clock::now();
  placeSentinels();
  Version versions[2] = {makeVersion(host, "A", 1, root.path()), makeVersion(host, "B", 2, root.path())};
  const size_t n = downloads(versions[0], versions[1]);
  ASSERT_EQ(n, downloads(versions[1], versions[0]));
  auto first = complete(versions[0]);
  ASSERT_TRUE(first) << first.error().Message();
  holds(versions[0]);

  auto childEnv = [&](const Version& v) {
    return std::vector<std::string>{"KILL_MANIFEST=" + v.file.string(), "KILL_GAME=" + game.string()};
  };
  const fs::path log = root / "child.log";

  // One synchronisation left to run its course measures the phases that have no request to mark them.
  Clock::duration scan{}, finish{};
  {
    host.ResetCount();
    Child c("SyncKillChild.DISABLED_Sync", childEnv(versions[1]), log);
    auto ready = c.WaitFor("ready");
    auto synced = c.WaitFor("synced");
    ASSERT_TRUE(ready && synced) << ReadAll(log) << c.Output();
    ASSERT_TRUE(c.Wait().Success()) << ReadAll(log) << c.Output();
    scan = *host.WaitHits(1) - ready->at;
    finish = synced->at - *host.WaitHits(n);
    holds(versions[1]);
  }

  struct trial {
    const char* phase;
    double at;     // scan, finish: the fraction of the phase; requests: the fraction of the downloads
    int big = -1;  // halfway through this large file's body
  };
  std::vector<trial> trials;
  for (int i = 0; i < 4; ++i) trials.push_back({"scan", i / 4.0});
  for (int i = 0; i < 24; ++i) trials.push_back({"requests", i / 23.0});
  for (int i = 0; i < 6; ++i) trials.push_back({"mid-body", 0, i % 4});
  for (int i = 0; i < 10; ++i) trials.push_back({"finish", i / 10.0});

  std::map<std::string, int> tried, landed;
  int holding = 1;  // the version the game directory holds
  for (const trial& t : trials) {
    const Version& to = versions[1 - holding];
    SCOPED_TRACE(Sprintf("%s kill at %.2f (%s), towards %s", t.phase, t.at, t.big >= 0 ? "big" : "-", to.name));
    host.Server().Reset();
    host.ResetCount();
    const std::string big = Sprintf("mods/big-%d.jar", t.big);
    if (t.big >= 0)
      host.Server().SetFault("/pack/files/" + to.name + "/" + big,
                             testbed::Fault{.StallAfter = static_cast<int64_t>(to.files.at(big).size() / 2)});

    Child c("SyncKillChild.DISABLED_Sync", childEnv(to), log);
    auto ready = c.WaitFor("ready");
    ASSERT_TRUE(ready) << ReadAll(log) << c.Output();
    if (t.phase == std::string("scan")) {
      std::this_thread::sleep_until(ready->at + std::chrono::duration_cast<Clock::duration>(scan * t.at));
    } else if (t.phase == std::string("requests")) {
      ASSERT_TRUE(host.WaitHits(1 + static_cast<size_t>(t.at * static_cast<double>(n - 1))));
    } else if (t.big >= 0) {
      const fs::path part = game / (big + ".part");
      const auto half = static_cast<uintmax_t>(to.files.at(big).size() / 2);
      const auto bound = Clock::now() + 60s;
      while (writtenSoFar(c.Pid(), part) < half) {
        ASSERT_LT(Clock::now(), bound) << "the partial file never reached half its size";
        std::this_thread::sleep_for(1ms);
      }
    } else {
      auto last = host.WaitHits(n);
      ASSERT_TRUE(last);
      std::this_thread::sleep_until(*last + std::chrono::duration_cast<Clock::duration>(finish * t.at));
    }
    const platform::ExitStatus end = c.Kill();
    host.Server().Release();
    const bool killed = end.Signal == SIGKILL;
    ASSERT_TRUE(killed || end.Success()) << "the child failed: " << end.String() << "\n" << ReadAll(log) << c.Output();
    ++tried[t.phase];
    landed[t.phase] += killed;

    sentinelsUntouched();
    indexTellsTheTruth();
    host.Server().Reset();
    auto r = complete(to);
    ASSERT_TRUE(r) << r.error().Message();
    holds(to);
    sentinelsUntouched();
    holding = 1 - holding;
    if (HasFatalFailure()) return;
  }

  int all = 0, killedAll = 0;
  std::string phases;
  for (const auto& [phase, count] : tried) {
    all += count;
    killedAll += landed[phase];
    phases += Sprintf(", %s %d/%d", phase, landed[phase], count);
  }
  const auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf(
      "[ KILLS    ] pack sync of %zu files: %d kill points tried, %d landed before the child's end (%s); %.1f s\n",
      versions[0].files.size(), all, killedAll, phases.substr(2).c_str(), seconds);
  RecordProperty("kill_points", all);
  RecordProperty("kills_landed", killedAll);
  EXPECT_GE(killedAll, 30);
}

}  // namespace
}  // namespace ovl::pack
