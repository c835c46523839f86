// The minecraft stage: the client jar, the libraries and the natives of a version (the mod loader's
// stage reuses the library part for the merged version).
#include <map>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "launch/command.h"
#include "launcher/launcher.h"
#include "launcher/product_stages.h"
#include "launcher/vanilla.h"
#include "platform/files.h"
#include "platform/fs.h"

namespace ovl::launcher {

// The first path that SafeJoin refuses ends the whole call, so a caller gets either every item or
// an error, and no download starts from a partial list.
Result<std::vector<download::Item>> libraryItems(const Launcher& run, const mojang::Version& v,
                                                 const mojang::Env& env) {
  const auto librariesDir = run.gameDir() / "libraries";
  std::vector<download::Item> items;
  for (const mojang::LibraryFile& f : v.LibraryFiles(env)) {
    auto path = SafeJoin(librariesDir, f.Path);
    if (!path) return Fail(Errorf("library path: %w", path.error()));
    items.push_back(download::Item{.URL = f.URL, .Path = path->string(), .Size = f.Size, .SHA1 = f.SHA1});
  }
  return items;
}

namespace {

// The files of the libraries folder and the version jars verified before, with their size and
// modification time, in the state folder: a warm start stats them instead of hashing them again,
// and a file changed since (another size or time) is verified, or fetched, again.
constexpr const char* kLibraryIndex = "library-index.json";

// One index entry, keyed by the file's path. The size and time tell whether the file was touched
// since; the hash tells whether it is still the file wanted.
struct verified {
  int64_t size = 0, mtime = 0;
  std::string sha1;
};

// The index is only a shortcut, so a file that is missing, unparsable or not an object gives an
// empty map instead of an error: the cost is that the files are verified again.
std::map<std::string, verified> loadLibraryIndex(const std::filesystem::path& file) {
  std::map<std::string, verified> out;
  auto text = platform::ReadFile(file);
  if (!text) return out;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!it->is_object()) continue;
    verified v;
    json::Reader r(*it, "library");
    r.Get("size", v.size);
    r.Get("mtime", v.mtime);
    r.Get("sha1", v.sha1);
    // A field that cannot be read drops this entry alone, and the others stay usable. An entry
    // without a hash is of no use, since the lookup compares hashes.
    if (!r.Err() && !v.sha1.empty()) out[it.key()] = std::move(v);
  }
  return out;
}

// Fetch of items, leaving out those with a SHA-1 that the library index knows unchanged.
Result<void> fetchVerified(const Launcher& run, const Context& ctx, const std::vector<download::Item>& items,
                           const download::ProgressFunc& progress) {
  const auto file = run.stateDir() / kLibraryIndex;
  auto known = loadLibraryIndex(file);
  std::vector<download::Item> rest;
  for (const auto& item : items) {
    // An item without a SHA-1 is not looked up at all and so goes to Fetch on each run.
    auto it = item.SHA1.empty() ? known.end() : known.find(item.Path);
    // The recorded hash must equal the wanted one, so a version that now names another hash for
    // the same path is fetched anew. The file on disk must also match the record: with size 1000
    // and time 5 recorded, a file of size 1000 and time 6 goes to Fetch even if its bytes are the
    // same. An item size of zero or less is not compared.
    if (it != known.end() && EqualFold(it->second.sha1, item.SHA1)) {
      auto st = platform::Stat(item.Path);
      if (st && st->Regular && st->Size == it->second.size && st->ModTimeNs == it->second.mtime &&
          (item.Size <= 0 || item.Size == st->Size))
        continue;
    }
    rest.push_back(item);
  }
  // Progress covers only the items left over. On failure the function returns before recording
  // anything, so items that did arrive are handed to Fetch again next time.
  if (auto r = run.downloader()->Fetch(ctx, rest, progress); !r) return r;
  // Fetch verified every item left: each is recorded as it is now.
  bool changed = false;
  for (const auto& item : rest) {
    if (item.SHA1.empty()) continue;
    // Statted after the fetch, because the record must hold the size and time of the file just
    // verified, not those of the one it replaced.
    auto st = platform::Stat(item.Path);
    if (!st || !st->Regular) continue;
    known[item.Path] = verified{st->Size, st->ModTimeNs, AsciiLower(item.SHA1)};
    changed = true;
  }
  // When no record was added the index is left unwritten, which is the usual end of a warm start.
  if (!changed) return {};
  json::Json doc = json::Json::object();
  // The map still holds the loaded entries that this call did not touch, so the calls for the
  // vanilla and the merged version can share one index without erasing each other's records.
  for (const auto& [path, v] : known) doc[path] = {{"size", v.size}, {"mtime", v.mtime}, {"sha1", v.sha1}};
  if (auto r = platform::MkdirAll(run.stateDir(), 0755); !r) return r;
  return platform::WriteFileAtomic(file, json::Dump(doc, 1), 0644);
}

}  // namespace

// The jars must already lie in the libraries folder, so callers fetch first. It runs even when
// nothing was downloaded, and stops at the first jar that fails.
Result<void> extractNatives(const Launcher& run, const mojang::Version& v, const mojang::Env& env) {
  auto dirs = launch::DirsFor(run.gameDir().string(), v.ID);
  if (!dirs) return Fail(dirs.error());
  for (const mojang::LibraryFile& f : v.LibraryFiles(env)) {
    if (!f.Native) continue;
    auto jar = SafeJoin(dirs->Libraries, f.Path);
    if (!jar) return Fail(Errorf("natives %s: %w", f.Path, jar.error()));
    if (auto r = extractJar(*jar, dirs->Natives, f.Exclude); !r)
      return Fail(Errorf("natives %s: %w", f.Path, r.error()));
  }
  return {};
}

Result<void> ProductStages::installVanilla(const Launcher& run, const Context& ctx, const mojang::Version& v,
                                           const mojang::Env& env) {
  const std::string label = "Installing Minecraft " + v.ID;
  run.emit("minecraft", label, nullptr, 0);
  // The client download, the jar path and the library paths are all settled before the first byte
  // is fetched, so a bad version document fails without a download.
  auto client = v.Downloads.find("client");
  if (client == v.Downloads.end()) return Fail(Errorf("minecraft %s has no client download", v.ID));
  auto jar = versionFile(run.gameDir(), v.ID, ".jar");
  if (!jar) return Fail(Errorf("minecraft: %w", jar.error()));
  auto libs = libraryItems(run, v, env);
  if (!libs) return Fail(Errorf("minecraft: %w", libs.error()));

  std::vector<download::Item> items;
  items.reserve(libs->size() + 1);
  items.push_back(download::Item{
      .URL = client->second.URL, .Path = jar->string(), .Size = client->second.Size, .SHA1 = client->second.SHA1});
  // The library items are moved, so libs holds only emptied items from here on.
  items.insert(items.end(), std::make_move_iterator(libs->begin()), std::make_move_iterator(libs->end()));
  if (auto r = fetchVerified(run, ctx, items, run.progressFor("minecraft", label)); !r)
    return Fail(Errorf("minecraft: %w", r.error()));
  return extractNatives(run, v, env);
}

// Unlike installVanilla it fetches no client jar. The caller chooses the stage and label under
// which progress appears, and the natives are unpacked under this version's own id.
Result<void> ProductStages::installLibraries(const Launcher& run, const Context& ctx, const mojang::Version& v,
                                             const std::string& stage, const std::string& label,
                                             const mojang::Env& env) {
  auto items = libraryItems(run, v, env);
  if (!items) return Fail(Errorf("libraries: %w", items.error()));
  if (auto r = fetchVerified(run, ctx, *items, run.progressFor(stage, label)); !r)
    return Fail(Errorf("libraries: %w", r.error()));
  return extractNatives(run, v, env);
}

}  // namespace ovl::launcher
