#include "pack/sync.h"

#include <algorithm>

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

}  // namespace

int64_t Plan::Bytes() const {
  int64_t n = 0;
  for (const File& f : Download) n += f.Size;
  return n;
}

Plan Diff(const Manifest& m, const std::map<std::string, std::string>& onDisk, const std::vector<std::string>& mods,
          const std::vector<std::string>& managed, const std::set<std::string>& disabled) {
  Plan p;
  std::set<std::string> wanted;
  for (const File& f : m.ClientFiles()) {
    if (f.Optional && disabled.contains(f.Path)) continue;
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
  auto p = full(path);
  auto info = platform::Stat(p);
  if (!info || !info->Regular) {
    idx.Files.erase(path);
    return std::nullopt;
  }
  if (auto it = idx.Files.find(path);
      it != idx.Files.end() && it->second.Size == info->Size && it->second.ModTime == info->ModTimeNs)
    return it->second.SHA512;
  auto digest = download::HashFile(p, HashAlgo::SHA512);
  if (!digest) return std::nullopt;
  idx.Files[path] = IndexEntry{info->Size, info->ModTimeNs, *digest, ""};
  return *digest;
}

Result<Syncer::Scanned> Syncer::scan(const Manifest& m) const {
  Scanned s;
  bool intact;
  s.index = loadIndex(intact);
  if (intact) s.stored = s.index;
  s.managed = s.index.Managed;

  std::vector<File> client = m.ClientFiles();
  std::set<std::string> examine;
  for (const File& f : client) examine.insert(f.Path);
  examine.insert(s.managed.begin(), s.managed.end());

  auto entries = platform::ReadDir(full("mods"));
  if (!entries && !is(entries.error(), platform::ErrNotExist)) return Fail(entries.error());
  if (entries)
    for (const auto& e : *entries)
      if (e.Regular) s.mods.push_back("mods/" + e.Name);

  for (const std::string& path : examine) {
    if (!CheckPath(path)) continue;  // a damaged or foreign index entry
    if (auto digest = hash(s.index, path)) s.onDisk[path] = *digest;
  }

  // A patched shader pack stands for the source archive it was made from while it stays untouched.
  for (const File& f : client) {
    if (f.Path != kSolasPath) continue;
    auto it = s.index.Files.find(f.Path);
    if (it != s.index.Files.end() && EqualFold(it->second.SourceSHA512, f.SHA512) && s.onDisk.contains(f.Path))
      s.onDisk[f.Path] = f.SHA512;
  }
  return s;
}

std::map<std::string, std::string> Syncer::dropAliases(Plan& plan) const {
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

Result<void> Syncer::patchStep(const Manifest& m, const std::set<std::string>& disabled, Index& idx) const {
  for (const File& f : m.ClientFiles()) {
    if (f.Path != kSolasPath) continue;
    if (f.Optional && disabled.contains(f.Path)) continue;
    if (auto it = idx.Files.find(f.Path); it != idx.Files.end() && EqualFold(it->second.SourceSHA512, f.SHA512))
      continue;  // already patched from this source archive
    auto digest = hash(idx, f.Path);
    if (!digest || !EqualFold(*digest, f.SHA512)) return Fail(Error::New("Solas: source hash differs from manifest"));
    if (auto r = patchSolas(full(f.Path)); !r) return Fail(Errorf("patch Solas: %w", r.error()));
    idx.Files.erase(f.Path);
    if (!hash(idx, f.Path)) return Fail(Error::New("Solas: cannot hash patched ZIP"));
    idx.Files[f.Path].SourceSHA512 = f.SHA512;
  }
  return {};
}

Result<SyncResult> Syncer::Sync(const Context& ctx, const Manifest& m, const std::set<std::string>& disabled,
                                const PlanFunc& onPlan, const download::ProgressFunc& progress) const {
  auto start = Clock::now();
  // Paths that could leave the game directory never reach the disk, whoever built the manifest.
  if (auto v = m.Validate(); !v) return Fail(v.error());
  auto scan = this->scan(m);
  if (!scan) return Fail(scan.error());
  Index& idx = scan->index;

  SyncResult res;
  res.Plan = Diff(m, scan->onDisk, scan->mods, scan->managed, disabled);
  auto aliases = dropAliases(res.Plan);
  const Plan& plan = res.Plan;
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
  for (const File& f : plan.Download) {
    auto info = platform::Stat(full(f.Path));
    if (info && info->Regular)
      idx.Files[f.Path] = IndexEntry{info->Size, info->ModTimeNs, AsciiLower(f.SHA512), ""};
    else
      idx.Files.erase(f.Path);
  }

  if (auto r = patchStep(m, disabled, idx); !r) return Fail(r.error());

  for (const auto& [alias, target] : aliases) {
    (void)platform::Rename(full(alias), full(target));
    idx.Files.erase(alias);
  }

  for (const std::string& path : plan.Remove) {
    if (auto r = platform::Remove(full(path)); !r && !is(r.error(), platform::ErrNotExist)) return Fail(r.error());
    idx.Files.erase(path);
    ++res.Removed;
  }

  std::set<std::string> managed(plan.Keep.begin(), plan.Keep.end());
  for (const File& f : plan.Download) managed.insert(f.Path);
  managed.insert(plan.Preserved.begin(), plan.Preserved.end());
  idx.Managed.assign(managed.begin(), managed.end());
  idx.PackVersion = m.PackVersion;
  // An unchanged index is not written again: a no-op sync costs about one lookup per file.
  if (!scan->stored || *scan->stored != idx)
    if (auto r = saveIndex(idx); !r) return Fail(r.error());

  res.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return res;
}

}  // namespace ovl::pack
