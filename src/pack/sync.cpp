#include "pack/sync.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <span>
#include <thread>
#include <unordered_set>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "pack/solas.h"
#include "platform/fileinfo.h"
#include "platform/files.h"
#include "platform/fs.h"

namespace ovl::pack {
namespace {

bool isConfig(std::string_view path) { return path.starts_with("config/"); }

// A JSON string as json::Dump writes it: printable ASCII as it is, anything else through Dump.
void appendString(std::string& out, std::string_view v) {
  const bool plain = std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7f && b != '"' && b != '\\';
  });
  if (!plain) {
    out += json::Dump(json::Json(std::string(v)), 1);
    return;
  }
  out += '"';
  out += v;
  out += '"';
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The index as json::Dump(..., 1) writes the document with these keys, sorted, byte for byte, so
// that every reader of the files written so far reads it; the generic encoder took most of the
// time of a first synchronisation outside the downloads.
std::string encodeIndex(const Index& idx) {
  std::string out;
  out.reserve(64 + idx.Files.size() * 230 + idx.Managed.size() * 40);
  out += "{\n \"files\": ";
  if (idx.Files.empty()) out += "{}";
  for (auto it = idx.Files.begin(); it != idx.Files.end(); ++it) {
    const auto& [path, e] = *it;
    out += it == idx.Files.begin() ? "{\n  " : ",\n  ";
    appendString(out, path);
    out += ": {\n   \"mtime\": ";
    appendInt(out, e.ModTime);
    out += ",\n   \"sha512\": ";
    appendString(out, e.SHA512);
    out += ",\n   \"size\": ";
    appendInt(out, e.Size);
    if (!e.SourceSHA512.empty()) {
      out += ",\n   \"source_sha512\": ";
      appendString(out, e.SourceSHA512);
    }
    out += "\n  }";
  }
  if (!idx.Files.empty()) out += "\n }";
  out += ",\n \"managed\": ";
  if (idx.Managed.empty()) out += "[]";
  for (size_t i = 0; i < idx.Managed.size(); ++i) {
    out += i == 0 ? "[\n  " : ",\n  ";
    appendString(out, idx.Managed[i]);
  }
  if (!idx.Managed.empty()) out += "\n ]";
  out += ",\n \"pack_version\": ";
  appendString(out, idx.PackVersion);
  out += "\n}";
  return out;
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

Index readIndex(const std::filesystem::path& path, bool& intact) {
  intact = false;
  auto text = platform::ReadFile(path);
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

using Infos = std::vector<std::optional<platform::FileInfo>>;

// Looks up paths[from, to) below folder. A path whose folder is not there is not looked up, so that
// a first run in an empty directory costs one failed lookup per folder instead of one per file.
void statRange(const platform::Folder& folder, std::span<const std::string_view> paths, Infos& infos, size_t from,
               size_t to) {
  std::string at;
  std::string_view parent;
  bool parentThere = true;
  for (size_t i = from; i < to; ++i) {
    const std::string_view path = paths[i];
    const size_t slash = path.rfind('/');
    const std::string_view up = path.substr(0, slash == std::string_view::npos ? 0 : slash);
    if (i == from || up != parent) {
      parent = up;
      at.assign(up);
      parentThere = up.empty();
      if (!parentThere)
        if (auto st = folder.Stat(at.c_str())) parentThere = st->Dir;
    }
    if (!parentThere) continue;
    at.assign(path);
    if (auto st = folder.Stat(at.c_str())) infos[i] = *st;
  }
}

// Looks up every path below folder. On a warm start the lookups are most of the synchronisation's
// time, so two threads share them; this one does first before it joins in, when that is given, so
// that what first allocates comes from this thread's memory, where it will be freed.
Infos statAll(const platform::Folder& folder, std::span<const std::string_view> paths,
              const std::function<void()>& first = {}) {
  constexpr size_t kChunk = 256;
  Infos infos(paths.size());
  std::atomic<size_t> next{0};
  auto share = [&] {
    for (size_t from; (from = next.fetch_add(kChunk, std::memory_order_relaxed)) < paths.size();)
      statRange(folder, paths, infos, from, std::min(from + kChunk, paths.size()));
  };
  if (paths.size() <= kChunk) {
    if (first) first();
    share();
    return infos;
  }
  std::thread other(share);
  if (first) first();
  share();
  other.join();
  return infos;
}

}  // namespace

int64_t Plan::Bytes() const {
  int64_t n = 0;
  for (const File& f : Download) n += f.Size;
  return n;
}

Plan Diff(const Manifest& m, const OnDisk& onDisk, const std::vector<std::string>& mods,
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
  for (const std::string& path : mods)
    if (!wanted.contains(path)) p.Remove.push_back(path);
  for (const std::string& path : managed)
    if (!wanted.contains(path) && !isConfig(path) && onDisk.contains(path)) p.Remove.push_back(path);
  std::sort(p.Remove.begin(), p.Remove.end());
  p.Remove.erase(std::unique(p.Remove.begin(), p.Remove.end()), p.Remove.end());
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
  if (o_.Ahead && o_.Ahead->Path() == o_.IndexPath)
    if (auto read = o_.Ahead->Take()) {
      intact = read->second;
      return std::move(read->first);
    }
  return readIndex(o_.IndexPath, intact);
}

IndexAhead::IndexAhead(std::filesystem::path indexPath) : path_(std::move(indexPath)) {
  reader_ = std::thread([this] { index_ = readIndex(path_, intact_); });
}

IndexAhead::~IndexAhead() {
  if (reader_.joinable()) reader_.join();
}

std::optional<std::pair<Index, bool>> IndexAhead::Take() {
  if (!reader_.joinable()) return std::nullopt;
  reader_.join();
  return std::pair(std::move(index_), intact_);
}

Result<void> Syncer::saveIndex(const Index& idx) const {
  if (auto r = platform::MkdirAll(o_.IndexPath.parent_path(), 0755); !r) return r;
  return platform::WriteFileAtomic(o_.IndexPath, encodeIndex(idx), 0644);
}

std::optional<std::string> Syncer::hash(Index& idx, const std::string& path) const {
  auto info = platform::Stat(full(path));
  bool changed = false;
  const std::string* digest = hash(idx, path, idx.Files.lower_bound(path), info ? &*info : nullptr, changed);
  return digest ? std::optional(*digest) : std::nullopt;
}

const std::string* Syncer::hash(Index& idx, std::string_view path, IndexIter at, const platform::FileInfo* info,
                                bool& changed) const {
  const bool indexed = at != idx.Files.end() && at->first == path;
  if (!info || !info->Regular) {
    if (indexed) {
      idx.Files.erase(at);
      changed = true;
    }
    return nullptr;
  }
  if (indexed && at->second.Size == info->Size && at->second.ModTime == info->ModTimeNs) return &at->second.SHA512;
  auto digest = download::HashFile(full(std::string(path)), HashAlgo::SHA512);
  if (!digest) return nullptr;
  if (!indexed) at = idx.Files.emplace_hint(at, std::string(path), IndexEntry{});
  at->second = IndexEntry{info->Size, info->ModTimeNs, std::move(*digest), ""};
  changed = true;
  return &at->second.SHA512;
}

Result<Syncer::Scanned> Syncer::scan(const Manifest& m) const {
  Scanned s;
  // Every client path of the manifest and every managed one, sorted and once each, so that one walk
  // along the index finds their entries. A path that fails CheckPath is never looked at: one from a
  // damaged or foreign index is skipped, one from the manifest ends up among the downloads, which
  // refuse it.
  std::vector<std::string_view> client;
  client.reserve(m.Files.size());
  for (const File& f : m.Files)
    if (Manifest::ForClient(f) && CheckPath(f.Path)) client.push_back(f.Path);
  if (!std::is_sorted(client.begin(), client.end())) std::sort(client.begin(), client.end());
  client.erase(std::unique(client.begin(), client.end()), client.end());

  // The manifest's paths do not depend on the index: they are looked up while the index is read
  // and "mods" listed.
  const platform::Folder folder(o_.Dir);
  Result<std::vector<platform::DirEntry>> entries;
  const Infos clientInfo = statAll(folder, client, [&] {
    s.index = loadIndex(s.intact);
    entries = platform::ReadDir(full("mods"));
  });
  if (!entries && !is(entries.error(), platform::ErrNotExist)) return Fail(entries.error());
  if (entries)
    for (const auto& e : *entries)
      if (e.Regular) s.mods.push_back("mods/" + e.Name);

  std::vector<std::string>& managed = s.index.Managed;
  if (!std::is_sorted(managed.begin(), managed.end())) {
    std::sort(managed.begin(), managed.end());
    s.changed = true;
  }
  // Managed paths that the manifest no longer lists; most managed paths are client paths, checked
  // and looked up already.
  std::vector<std::string_view> gone;
  auto c = client.begin();
  for (const std::string& path : managed) {
    while (c != client.end() && *c < path) ++c;
    if ((c == client.end() || *c != path) && (gone.empty() || gone.back() != path) && CheckPath(path))
      gone.push_back(path);
  }
  const Infos goneInfo = statAll(folder, gone);

  // Both lists are sorted and share no path: merged, they make one walk along the index.
  s.onDisk.reserve(client.size() + gone.size());
  auto at = s.index.Files.begin();
  for (size_t ci = 0, gi = 0; ci < client.size() || gi < gone.size();) {
    const bool fromClient = gi == gone.size() || (ci < client.size() && client[ci] < gone[gi]);
    const std::string_view path = fromClient ? client[ci] : gone[gi];
    const auto& info = fromClient ? clientInfo[ci++] : goneInfo[gi++];
    while (at != s.index.Files.end() && std::string_view(at->first) < path) ++at;
    // The entry may go or come in; the walk goes on from the next one.
    auto after = at != s.index.Files.end() && at->first == path ? std::next(at) : at;
    if (const std::string* digest = hash(s.index, path, at, info ? &*info : nullptr, s.changed))
      s.onDisk.emplace(path, *digest);
    at = after;
  }

  // A patched shader pack stands for the source archive it was made from while it stays untouched.
  for (const File& f : m.Files) {
    if (f.Path != kSolasPath || !Manifest::ForClient(f)) continue;
    auto it = s.index.Files.find(f.Path);
    auto disk = s.onDisk.find(f.Path);
    if (it != s.index.Files.end() && EqualFold(it->second.SourceSHA512, f.SHA512) && disk != s.onDisk.end())
      disk->second = f.SHA512;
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
    // A patch cut short (a killed launcher) leaves its temporary archives behind.
    removeSolasLeftovers(full(f.Path).parent_path());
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
  // The manifest address is parsed once for all the files.
  std::optional<url::URL> base;
  for (const File& f : plan.Download) {
    if (!base) {
      auto b = url::Parse(o_.ManifestURL);
      if (!b) return Fail(b.error());
      base = std::move(*b);
    }
    auto u = ResolveURL(*base, f.URL);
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
  if (!plan.Download.empty()) {
    changed = true;
    // In path order, so that one walk along the index finds every entry; a path listed twice ends
    // with its last file's digest.
    std::vector<const File*> got;
    got.reserve(plan.Download.size());
    for (const File& f : plan.Download) got.push_back(&f);
    std::stable_sort(got.begin(), got.end(), [](const File* a, const File* b) { return a->Path < b->Path; });
    std::vector<std::string_view> paths;
    paths.reserve(got.size());
    for (const File* f : got) paths.push_back(f->Path);
    const auto infos = statAll(platform::Folder(o_.Dir), paths);
    auto at = idx.Files.begin();
    for (size_t i = 0; i < got.size(); ++i) {
      const File& f = *got[i];
      while (at != idx.Files.end() && at->first < f.Path) ++at;
      const auto& info = infos[i];
      if (info && info->Regular)
        at = idx.Files.insert_or_assign(at, f.Path, IndexEntry{info->Size, info->ModTimeNs, AsciiLower(f.SHA512), ""});
      else if (at != idx.Files.end() && at->first == f.Path)
        at = idx.Files.erase(at);
    }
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
