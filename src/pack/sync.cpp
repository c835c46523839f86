#include "pack/sync.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "pack/solas.h"
#include "platform/fileinfo.h"
#include "platform/files.h"
#include "platform/fs.h"

namespace ovl::pack {
namespace {

bool isConfig(std::string_view path) { return path.starts_with("config/"); }

json::Json encodeIndex(const Index& idx) {
  json::Json files = json::Json::object();
  for (const auto& [path, e] : idx.Files) {
    json::Json o = {{"size", e.Size}, {"mtime", e.ModTime}, {"sha512", e.SHA512}};
    if (!e.SourceSHA512.empty()) o["source_sha512"] = e.SourceSHA512;
    files[path] = std::move(o);
  }
  return {{"pack_version", idx.PackVersion}, {"managed", idx.Managed}, {"files", std::move(files)}};
}

// Takes what it can from a document of the right shape; anything else is left empty.
Index decodeIndex(const json::Json& doc) {
  Index idx;
  if (!doc.is_object()) return idx;
  json::Reader r(doc, "index");
  r.Get("pack_version", idx.PackVersion);
  r.Get("managed", idx.Managed);
  if (const json::Json* files = r.Field("files"); files && files->is_object()) {
    for (auto it = files->begin(); it != files->end(); ++it) {
      if (!it->is_object()) continue;
      IndexEntry e;
      json::Reader er(*it, "indexEntry");
      er.Get("size", e.Size);
      er.Get("mtime", e.ModTime);
      er.Get("sha512", e.SHA512);
      er.Get("source_sha512", e.SourceSHA512);
      idx.Files[it.key()] = std::move(e);
    }
  }
  return idx;
}

// The index read with json::Scanner; nullopt when the full decoder has to decide.
std::optional<Index> scanIndex(std::string_view text) {
  json::Scanner s(text);
  Index idx;
  json::Fields top{"pack_version", "managed", "files"};
  auto entry = [&s](IndexEntry& e) {
    json::Fields names{"size", "mtime", "sha512", "source_sha512"};
    return s.Object([&](std::string_view key) {
      switch (names.Match(key)) {
        case json::Fields::kSkip: return s.Skip();
        case 0: return s.Null() || s.Int(e.Size);
        case 1: return s.Null() || s.Int(e.ModTime);
        case 2: return s.Null() || s.String(e.SHA512);
        case 3: return s.Null() || s.String(e.SourceSHA512);
        default: return false;
      }
    });
  };
  bool ok = s.Object([&](std::string_view key) {
    switch (top.Match(key)) {
      case json::Fields::kSkip: return s.Skip();
      case 0: return s.Null() || s.String(idx.PackVersion);
      case 1: {
        if (s.Null()) return true;
        std::vector<std::string> managed;
        if (!s.Array([&] { return s.String(managed.emplace_back()); })) return false;
        idx.Managed = std::move(managed);
        return true;
      }
      case 2:
        return s.Null() || s.Object([&](std::string_view path) {
                 // Entries are written sorted, so each goes in at the end.
                 const size_t before = idx.Files.size();
                 auto it = idx.Files.try_emplace(idx.Files.end(), std::string(path));
                 return idx.Files.size() > before && entry(it->second);
               });
      default: return false;
    }
  });
  if (!ok || !s.End()) return std::nullopt;
  return idx;
}

}  // namespace

int64_t Plan::Bytes() const {
  int64_t n = 0;
  for (const File& f : Download) n += f.Size;
  return n;
}

Plan Diff(const Manifest& m, const std::map<std::string, std::string>& onDisk, const std::vector<std::string>& mods,
          const std::vector<std::string>& managed, const std::set<std::string>& disabled) {
  Plan p;
  std::unordered_set<std::string_view> wanted;
  wanted.reserve(m.Files.size());
  for (const File& f : m.Files) {
    if (!Manifest::ForClient(f) || (f.Optional && disabled.contains(f.Path))) continue;
    wanted.insert(f.Path);
    auto it = onDisk.find(f.Path);
    if (it != onDisk.end() && EqualFold(it->second, f.SHA512))
      p.Keep.push_back(f.Path);
    else if (it != onDisk.end() && isConfig(f.Path))
      p.Preserved.push_back(f.Path);
    else
      p.Download.push_back(f);
  }
  std::set<std::string> remove;
  for (const std::string& path : mods)
    if (!wanted.contains(path)) remove.insert(path);
  for (const std::string& path : managed)
    if (!wanted.contains(path) && !isConfig(path) && onDisk.contains(path)) remove.insert(path);
  p.Remove.assign(remove.begin(), remove.end());
  return p;
}

std::filesystem::path Syncer::full(const std::string& path) const {
  return o_.Dir / std::filesystem::path(path).make_preferred();
}

bool Syncer::sameFile(const std::string& a, const std::string& b) const { return platform::SameFile(full(a), full(b)); }

Index Syncer::loadIndex() const {
  bool intact;
  return loadIndex(intact);
}

Index Syncer::loadIndex(bool& intact) const {
  intact = false;
  auto text = platform::ReadFile(o_.IndexPath);
  if (!text) return {};
  if (auto fast = scanIndex(*text)) {
    intact = true;
    return std::move(*fast);
  }
  auto doc = json::Parse(*text);
  if (!doc) return {};
  intact = true;
  return decodeIndex(*doc);
}

Result<void> Syncer::saveIndex(const Index& idx) const {
  if (auto r = platform::MkdirAll(o_.IndexPath.parent_path(), 0755); !r) return r;
  return platform::WriteFileAtomic(o_.IndexPath, json::Dump(encodeIndex(idx), 1), 0644);
}

std::optional<std::string> Syncer::hash(Index& idx, const std::string& path) const {
  auto info = platform::Stat(full(path));
  bool changed = false;
  return hash(idx, path, info ? std::optional(*info) : std::nullopt, changed);
}

std::optional<std::string> Syncer::hash(Index& idx, const std::string& path,
                                        const std::optional<platform::FileInfo>& info, bool& changed) const {
  if (!info || !info->Regular) {
    if (idx.Files.erase(path)) changed = true;
    return std::nullopt;
  }
  if (auto it = idx.Files.find(path);
      it != idx.Files.end() && it->second.Size == info->Size && it->second.ModTime == info->ModTimeNs)
    return it->second.SHA512;
  auto digest = download::HashFile(full(path), HashAlgo::SHA512);
  if (!digest) return std::nullopt;
  idx.Files[path] = IndexEntry{info->Size, info->ModTimeNs, *digest, ""};
  changed = true;
  return *digest;
}

Result<Syncer::Scanned> Syncer::scan(const Manifest& m) const {
  Scanned s;
  s.index = loadIndex(s.intact);
  const std::vector<std::string>& managed = s.index.Managed;

  // A path that fails CheckPath is never looked at: one from a damaged or foreign index is skipped,
  // one from the manifest ends up among the downloads, which refuse it.
  std::unordered_set<std::string_view> client;
  client.reserve(m.Files.size());
  std::vector<std::string_view> examine;
  examine.reserve(m.Files.size() + managed.size());
  for (const File& f : m.Files)
    if (Manifest::ForClient(f) && client.insert(f.Path).second && CheckPath(f.Path)) examine.push_back(f.Path);
  for (const std::string& path : managed)
    if (!client.contains(path) && CheckPath(path)) examine.push_back(path);
  std::sort(examine.begin(), examine.end());
  examine.erase(std::unique(examine.begin(), examine.end()), examine.end());

  auto entries = platform::ReadDir(full("mods"));
  if (!entries && !is(entries.error(), platform::ErrNotExist)) return Fail(entries.error());
  if (entries)
    for (const auto& e : *entries)
      if (e.Regular) s.mods.push_back("mods/" + e.Name);

  // On a warm start the stats are most of the synchronisation's time: two threads share them.
  std::vector<std::optional<platform::FileInfo>> infos(examine.size());
  auto statRange = [&](size_t from, size_t to) {
    std::string at = o_.Dir.string() + '/';
    const size_t prefix = at.size();
    for (size_t i = from; i < to; ++i) {
      at.resize(prefix);
      at += examine[i];
      if (auto st = platform::Stat(at.c_str())) infos[i] = *st;
    }
  };
  {
    const size_t half = examine.size() / 2;
    std::jthread other(statRange, half, examine.size());
    statRange(0, half);
  }
  for (size_t i = 0; i < examine.size(); ++i) {
    std::string path(examine[i]);
    if (auto digest = hash(s.index, path, infos[i], s.changed))
      s.onDisk.emplace_hint(s.onDisk.end(), std::move(path), std::move(*digest));
  }

  // A patched shader pack stands for the source archive it was made from while it stays untouched.
  for (const File& f : m.Files) {
    if (f.Path != kSolasPath || !Manifest::ForClient(f)) continue;
    auto it = s.index.Files.find(f.Path);
    if (it != s.index.Files.end() && EqualFold(it->second.SourceSHA512, f.SHA512) && s.onDisk.contains(f.Path))
      s.onDisk[f.Path] = f.SHA512;
  }
  return s;
}

std::map<std::string, std::string> Syncer::dropAliases(Plan& plan) const {
  if (plan.Remove.empty()) return {};
  std::map<std::string, std::string> byFolded;
  for (const std::string& p : plan.Keep) byFolded[FoldCase(p)] = p;
  for (const File& f : plan.Download) byFolded[FoldCase(f.Path)] = f.Path;
  for (const std::string& p : plan.Preserved) byFolded[FoldCase(p)] = p;
  std::map<std::string, std::string> aliases;
  std::vector<std::string> remove;
  for (const std::string& p : plan.Remove) {
    auto it = byFolded.find(FoldCase(p));
    if (it != byFolded.end() && it->second != p && sameFile(p, it->second)) {
      aliases[p] = it->second;
      continue;
    }
    remove.push_back(p);
  }
  plan.Remove = std::move(remove);
  return aliases;
}

Result<void> Syncer::patchStep(const Manifest& m, const std::set<std::string>& disabled, Index& idx,
                               bool& changed) const {
  for (const File& f : m.Files) {
    if (f.Path != kSolasPath || !Manifest::ForClient(f)) continue;
    if (f.Optional && disabled.contains(f.Path)) continue;
    if (auto it = idx.Files.find(f.Path); it != idx.Files.end() && EqualFold(it->second.SourceSHA512, f.SHA512))
      continue;  // already patched from this source archive
    auto digest = hash(idx, f.Path);
    if (!digest || !EqualFold(*digest, f.SHA512)) return Fail(Error::New("Solas: source hash differs from manifest"));
    if (auto r = patchSolas(full(f.Path)); !r) return Fail(Errorf("patch Solas: %w", r.error()));
    changed = true;
    idx.Files.erase(f.Path);
    if (!hash(idx, f.Path)) return Fail(Error::New("Solas: cannot hash patched ZIP"));
    idx.Files[f.Path].SourceSHA512 = f.SHA512;
  }
  return {};
}

Result<SyncResult> Syncer::Sync(const Context& ctx, const Manifest& m, const std::set<std::string>& disabled,
                                const PlanFunc& onPlan, const download::ProgressFunc& progress) const {
  auto start = Clock::now();
  auto scan = this->scan(m);
  if (!scan) return Fail(scan.error());
  Index& idx = scan->index;

  SyncResult res;
  res.Plan = Diff(m, scan->onDisk, scan->mods, idx.Managed, disabled);
  auto aliases = dropAliases(res.Plan);
  const Plan& plan = res.Plan;
  // Paths that could leave the game directory never reach the disk, whoever built the manifest.
  for (const File& f : plan.Download)
    if (auto r = CheckPath(f.Path); !r) return Fail(r.error());
  if (onPlan) onPlan(plan);

  std::vector<download::Item> items;
  items.reserve(plan.Download.size());
  for (const File& f : plan.Download) {
    auto u = ResolveURL(o_.ManifestURL, f.URL);
    if (!u) return Fail(u.error());
    download::Item it;
    it.URL = std::move(*u);
    it.Path = full(f.Path).string();
    it.Size = f.Size;
    it.SHA512 = f.SHA512;
    items.push_back(std::move(it));
  }
  if (!o_.Downloader) {
    if (!items.empty()) return Fail(Error::New("pack sync: no downloader"));
  } else if (auto r = o_.Downloader->Fetch(ctx, items, progress); !r) {
    return Fail(r.error());
  }
  res.Downloaded = static_cast<int>(plan.Download.size());

  // Fetch verified every file against its digest while writing it, so the fresh entries take that
  // digest and the file's current size and time instead of a second read.
  bool& changed = scan->changed;
  for (const File& f : plan.Download) {
    auto info = platform::Stat(full(f.Path));
    changed = true;
    if (info && info->Regular)
      idx.Files[f.Path] = IndexEntry{info->Size, info->ModTimeNs, AsciiLower(f.SHA512), ""};
    else
      idx.Files.erase(f.Path);
  }

  if (auto r = patchStep(m, disabled, idx, changed); !r) return Fail(r.error());

  for (const auto& [alias, target] : aliases) {
    (void)platform::Rename(full(alias), full(target));
    if (idx.Files.erase(alias)) changed = true;
  }

  for (const std::string& path : plan.Remove) {
    if (auto r = platform::Remove(full(path)); !r && !is(r.error(), platform::ErrNotExist)) return Fail(r.error());
    if (idx.Files.erase(path)) changed = true;
    ++res.Removed;
  }

  std::vector<std::string_view> managed(plan.Keep.begin(), plan.Keep.end());
  for (const File& f : plan.Download) managed.push_back(f.Path);
  managed.insert(managed.end(), plan.Preserved.begin(), plan.Preserved.end());
  std::sort(managed.begin(), managed.end());
  managed.erase(std::unique(managed.begin(), managed.end()), managed.end());
  if (!std::equal(managed.begin(), managed.end(), idx.Managed.begin(), idx.Managed.end())) {
    idx.Managed.assign(managed.begin(), managed.end());
    changed = true;
  }
  if (idx.PackVersion != m.PackVersion) {
    idx.PackVersion = m.PackVersion;
    changed = true;
  }
  // An unchanged index is not written again: a no-op sync costs about one lookup per file.
  if (!scan->intact || changed)
    if (auto r = saveIndex(idx); !r) return Fail(r.error());

  res.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return res;
}

}  // namespace ovl::pack
