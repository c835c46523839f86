// Brings the game directory in line with the manifest: decides per file what to keep, fetch,
// preserve or remove, downloads, patches the shader pack, and records what it manages in an index.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "download/download.h"
#include "pack/manifest.h"
#include "platform/fs.h"

namespace ovl::pack {

// The index file inside the game directory's state folder ".ov-launcher".
inline constexpr const char* kIndexFile = "pack-index.json";

// The decision for one synchronisation.
struct Plan {
  std::vector<File> Download;          // client files to fetch, in manifest order
  std::vector<std::string> Remove;     // paths to delete, sorted
  std::vector<std::string> Keep;       // already right, in manifest order
  std::vector<std::string> Preserved;  // config files the player changed, in manifest order

  // The sum of Size over Download.
  int64_t Bytes() const;
};

// What a synchronisation did.
struct SyncResult {
  pack::Plan Plan;
  int Downloaded = 0;  // entries of Download
  int Removed = 0;     // Remove entries processed, already-gone paths included
  std::chrono::nanoseconds Duration{};
};

// Path -> SHA-512 of the file there. The views point into what the caller keeps alive.
using OnDisk = std::unordered_map<std::string_view, std::string_view>;

// Pure decision: on-disk digests by path, the regular files found in "mods", the paths managed
// at the last completed synchronisation, and the player's disabled optional files.
Plan Diff(const Manifest& m, const OnDisk& onDisk, const std::vector<std::string>& mods,
          const std::vector<std::string>& managed, const std::set<std::string>& disabled);

// The index file's records.
struct IndexEntry {
  int64_t Size = 0;
  int64_t ModTime = 0;  // nanoseconds since 1970-01-01 UTC
  std::string SHA512;
  std::string SourceSHA512;  // only for the patched shader pack: the manifest digest it was made from

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

struct Index {
  std::string PackVersion;
  std::vector<std::string> Managed;  // sorted
  std::map<std::string, IndexEntry> Files;

  friend bool operator==(const Index&, const Index&) = default;
};

// The index file read on a thread of its own from construction on, so that the read overlaps
// whatever the caller does before synchronising. Only a synchronisation writes the file.
class IndexAhead {
 public:
  explicit IndexAhead(std::filesystem::path indexPath);
  IndexAhead(const IndexAhead&) = delete;
  IndexAhead& operator=(const IndexAhead&) = delete;
  ~IndexAhead();

  const std::filesystem::path& Path() const { return path_; }
  // Waits for the read; the index and whether the file was there and readable, once.
  std::optional<std::pair<Index, bool>> Take();

 private:
  std::filesystem::path path_;
  Index index_;
  bool intact_ = false;
  std::thread reader_;
};

// Where a synchronisation works and how it fetches.
struct SyncOptions {
  std::filesystem::path Dir;
  std::string ManifestURL;  // relative file addresses resolve against it
  std::shared_ptr<const download::Downloader> Downloader;
  std::filesystem::path IndexPath;  // Dir/.ov-launcher/pack-index.json
  std::shared_ptr<IndexAhead> Ahead{};  // taken instead of reading IndexPath when it read that file
};

struct SyncerPeer;

// One synchronisation of one game directory; assumes nobody else works on that directory meanwhile.
class Syncer {
 public:
  explicit Syncer(SyncOptions options) : o_(std::move(options)) {}

  using PlanFunc = std::function<void(const Plan&)>;

  // The plan callback runs once, before any download; progress goes to the downloader's Fetch.
  // On failure the index stays as it was and nothing has been removed unless the removals failed.
  Result<SyncResult> Sync(const Context& ctx, const Manifest& m, const std::set<std::string>& disabled,
                          const PlanFunc& onPlan = {}, const download::ProgressFunc& progress = {}) const;

 private:
  friend struct SyncerPeer;  // the tests' and benchmarks' access to the steps below

  struct Scanned {
    pack::Index index;
    // Views into index and the manifest: valid until index changes.
    OnDisk onDisk;
    std::vector<std::string> mods;  // "mods/<name>" for every regular file in "mods"
    bool intact = false;   // the index file was there and readable
    bool changed = false;  // index differs from the file's since
  };
  Result<Scanned> scan(const Manifest& m) const;

  // The file's SHA-512 by the size-and-mtime shortcut or a full read; nullopt when it is not a
  // readable regular file. Keeps idx's entry for path up to date.
  std::optional<std::string> hash(Index& idx, const std::string& path) const;
  using IndexIter = std::map<std::string, IndexEntry>::iterator;
  // The same with the file's Stat (null when that failed) and idx's first entry not before path;
  // the result points into idx. Sets changed when it changes idx.
  const std::string* hash(Index& idx, std::string_view path, IndexIter at, const platform::FileInfo* info,
                          bool& changed) const;
  Index loadIndex() const;
  // Also tells whether the file was there and readable as JSON.
  Index loadIndex(bool& intact) const;
  Result<void> saveIndex(const Index& idx) const;
  // Takes letter-case aliases of wanted files out of plan.Remove; returns alias -> target.
  std::map<std::string, std::string> dropAliases(Plan& plan) const;
  bool sameFile(const std::string& a, const std::string& b) const;
  std::filesystem::path full(const std::string& path) const;
  Result<void> patchStep(const Manifest& m, const std::set<std::string>& disabled, Index& idx, bool& changed) const;

  const SyncOptions o_;
};

}  // namespace ovl::pack
