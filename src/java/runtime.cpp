/*
 * Provides a working Java of a requested major version, reusing a finished folder or downloading a
 * new one. Ensure first tries the Mojang runtime of the named component, which is fetched file by
 * file from a manifest, and then Temurin, which comes as one archive that is unpacked. Both
 * installers take the old marker away before changing the folder's contents and write a new one
 * after the last file is in place, so an interrupted run is not mistaken for a finished one. The
 * free functions map platforms to each service's names and check what the services answer.
 */
#include "java/runtime.h"

#include <array>
#include <memory>
#include <system_error>
#include <vector>

#include "base/endpoints.h"
#include "base/format.h"
#include "base/url.h"
#include "base/json.h"
#include "base/path.h"
#include "java/java.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "unpack/unpack.h"

namespace ovl::java {
namespace {

namespace fs = std::filesystem;

// Its presence is what counts: the installers store a version name in it, but the check for a
// finished runtime does not read it.
constexpr const char* kMarker = ".complete";

// The build's operating system and processor in Go's names ("linux", "amd64").
std::pair<std::string, std::string> hostPlatform() {
  std::string_view p = platform::ThisHost().Platform;
  size_t slash = p.find('/');
  return {std::string(p.substr(0, slash)), std::string(p.substr(slash + 1))};
}


// An empty string passes, so callers must check the length themselves, as checkPackage does.
bool isHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

Result<std::string> RuntimeKey(std::string_view os, std::string_view arch) {
  struct key {
    std::string_view os, arch, key;
  };
  // A pair missing here, such as linux/arm64, makes installMojang fail, and Ensure then turns to
  // Temurin, whose own mapping does cover that pair.
  static constexpr std::array<key, 7> keys{{
      {"windows", "amd64", "windows-x64"},
      {"windows", "386", "windows-x86"},
      {"windows", "arm64", "windows-arm64"},
      {"linux", "amd64", "linux"},
      {"linux", "386", "linux-i386"},
      {"darwin", "amd64", "mac-os"},
      {"darwin", "arm64", "mac-os-arm64"},
  }};
  for (const auto& k : keys)
    if (k.os == os && k.arch == arch) return std::string(k.key);
  return Fail(Errorf("no Mojang runtime for %s/%s", os, arch));
}

Result<std::string> AdoptiumURL(int major, std::string_view os, std::string_view arch, std::string_view base) {
  std::string aos, aarch;
  // The two names are mapped independently, and one left empty marks an unsupported platform. For
  // major 21 on linux/amd64 the result ends in
  // /v3/assets/latest/21/hotspot?architecture=x64&image_type=jre&os=linux&vendor=eclipse.
  if (os == "windows") aos = "windows";
  if (os == "linux") aos = "linux";
  if (os == "darwin") aos = "mac";
  if (arch == "amd64") aarch = "x64";
  if (arch == "arm64") aarch = "aarch64";
  if (arch == "386") aarch = "x32";
  if (aos.empty() || aarch.empty()) return Fail(Errorf("no Adoptium build for %s/%s", os, arch));
  // Keys in their sorted order, as an encoded query lists them.
  std::string query =
      "architecture=" + url::QueryEscape(aarch) + "&image_type=jre&os=" + url::QueryEscape(aos) + "&vendor=eclipse";
  std::string root(base.empty() ? std::string_view(GetEndpoints().adoptiumAPI) : base);
  return root + Sprintf("/v3/assets/latest/%d/hotspot?%s", major, query);
}

Result<void> checkPackage(std::string_view name, std::string_view checksum) {
  // The name becomes the last part of the archive's path in the cache folder, so separators, a
  // colon and the dot names are refused.
  bool bare = !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
  if (!bare) return Fail(Errorf("unexpected package name %q", name));
  // A SHA-256 digest is 32 bytes, hence 64 hex digits. An answer without a checksum leaves the
  // string empty and fails here, before anything is downloaded.
  if (checksum.size() != 64 || !isHex(checksum)) return Fail(Errorf("package %s has no sha256 checksum", name));
  return {};
}

std::optional<std::string> stripFirst(std::string_view name) {
  std::string n(name);
  // Backslashes are unified first so that the splitting below sees one kind of separator.
  for (char& c : n)
    if (c == '\\') c = '/';
  size_t start = n.find_first_not_of('/');
  if (start == std::string::npos) return std::nullopt;
  n.erase(0, start);
  size_t slash = n.find('/');
  // "jdk-21/bin/java" goes on as "bin/java", while "jdk-21/" and a lone "README" have nothing
  // below a top folder and are skipped.
  if (slash == std::string::npos || slash + 1 == n.size()) return std::nullopt;
  std::string rest = CleanPath(n.substr(slash + 1));
  // Checked after cleaning, when leading parent steps are visible: "jdk/../x" leaves "../x" and is
  // dropped.
  if (rest == "." || rest == ".." || rest.starts_with("../")) return std::nullopt;
  return rest;
}

Result<void> extractZip(const fs::path& archive, const fs::path& folder) {
  return unpack::Zip(archive, folder, {.Place = stripFirst});
}

Result<void> extractTarGz(const fs::path& archive, const fs::path& folder) {
  return unpack::TarGz(archive, folder, {.Place = stripFirst});
}

Installer::Installer(InstallerOptions o) : o_(std::move(o)) {}

template <class... A>
void Installer::log(std::string_view format, const A&... args) const {
  // Without a log callback the message is not even formatted.
  if (o_.Log) o_.Log(Sprintf(format, args...));
}

// Checks run from cheap to costly: marker, executable, then the version probe, which may start a
// process. Ensure treats an error from here as "not installed" and installs again, so a folder
// holding another major version is replaced or updated rather than used.
Result<fs::path> Installer::installed(const Context& ctx, const fs::path& folder, int major) const {
  if (auto st = platform::Stat(folder / kMarker); !st) return Fail(st.error());
  auto exe = Executable(folder);
  if (!exe) return Fail(exe.error());
  auto found = ProbeCached(ctx, *exe, o_.ProbeCache);
  if (!found || *found != major) return Fail(Errorf("runtime in %s is not Java %d", folder, major));
  return exe;
}

Result<std::string> Installer::Ensure(const Context& ctx, const std::string& component, int major,
                                      const download::ProgressFunc& progress) const {
  if (!component.empty()) {
    // Each branch either returns a usable path or records why Mojang's runtime cannot be used.
    // Names declared in the conditions stay in scope down the chain, which is how the later
    // branches reach folder and exe.
    Error mojangErr;
    auto folder = SafeJoin(o_.Dir, component);
    if (!folder) {
      mojangErr = folder.error();
    } else if (auto have = installed(ctx, *folder, major)) {
      return have->string();
    } else if (auto exe = installMojang(ctx, component, *folder, progress); !exe) {
      // The fresh installation is probed without the cache, and its major must match too, because
      // the component name alone does not guarantee the version.
      mojangErr = exe.error();
    } else if (auto found = Probe(ctx, *exe); !found) {
      mojangErr = found.error();
    } else if (*found != major) {
      mojangErr = Errorf("runtime %s is Java %d, need %d", component, *found, major);
    } else {
      return exe->string();
    }
    // A cancelled or expired context would make the fallback fail as well, so its own error is
    // reported instead of starting a second download.
    if (ctx.Done()) return Fail(ctx.Err());
    log("Mojang runtime unavailable (%v); falling back to Adoptium Temurin", mojangErr);
  }
  // The major version is part of the folder name, so Temurin 17 and 21 can stay installed side by
  // side.
  fs::path folder = o_.Dir / Sprintf("temurin-%d", major);
  if (auto have = installed(ctx, folder, major)) return have->string();
  auto exe = installAdoptium(ctx, major, folder, progress);
  if (!exe) return Fail(exe.error());
  return exe->string();
}

Result<fs::path> Installer::installMojang(const Context& ctx, const std::string& component, const fs::path& folder,
                                          const download::ProgressFunc& progress) const {
  auto [os, arch] = hostPlatform();
  auto key = RuntimeKey(os, arch);
  if (!key) return Fail(key.error());
  auto raw =
      o_.Downloader->GetBytes(ctx, o_.RuntimeIndex.empty() ? GetEndpoints().mojangRuntimeIndex : o_.RuntimeIndex);
  if (!raw) return Fail(raw.error());
  auto index = json::Parse(*raw);
  if (!index) return Fail(Errorf("runtime index: %w", index.error()));
  // Points into the parsed index, which must therefore outlive it and the entry taken from it. An
  // unknown platform key, an unknown component and an empty list all leave it null and end in the
  // same error.
  const json::Json* list = nullptr;
  if (index->is_object()) {
    auto forKey = index->find(*key);
    if (forKey != index->end() && forKey->is_object()) {
      auto c = forKey->find(component);
      if (c != forKey->end() && c->is_array() && !c->empty()) list = &*c;
    }
  }
  if (!list) return Fail(Errorf("no %s runtime for %s", component, *key));
  const json::Json& entry = list->front();
  if (!entry.is_object()) return Fail(Errorf("runtime index: %w", Error::New("entry is not an object")));
  std::string manifestURL, versionName;
  {
    json::Reader r(entry, "runtimeEntry");
    if (const json::Json* m = r.Field("manifest"); m && m->is_object()) {
      json::Reader mr(*m, "manifest");
      mr.Get("url", manifestURL);
      // Errors of the nested reader are passed to the outer one, so the single check after both
      // blocks covers them too.
      r.Record(mr.Err());
    }
    if (const json::Json* v = r.Field("version"); v && v->is_object()) {
      json::Reader vr(*v, "version");
      vr.Get("name", versionName);
      r.Record(vr.Err());
    }
    if (r.Err()) return Fail(Errorf("runtime index: %w", r.Err()));
  }
  log("Installing Java %s (%s, %s)", versionName, component, *key);

  auto body = o_.Downloader->GetBytes(ctx, manifestURL);
  if (!body) return Fail(body.error());
  auto manifest = json::Parse(*body);
  if (!manifest) return Fail(Errorf("runtime manifest: %w", manifest.error()));
  const json::Json* files = manifest->is_object() ? json::Find(*manifest, "files") : nullptr;
  if (files && !files->is_object() && !files->is_null())
    return Fail(Errorf("runtime manifest: %w", Error::New("\"files\" is not an object")));

  // Has to happen before the first file changes. A missing marker is the normal case for a new
  // folder; other removal failures stop the installation, since a stale marker could vouch for
  // half-updated files.
  if (auto r = platform::Remove(folder / kMarker); !r && !is(r.error(), platform::ErrNotExist)) return Fail(r.error());
  std::vector<download::Item> items;
  std::vector<fs::path> executables;
  if (files && files->is_object()) {
    for (const auto& [path, f] : files->items()) {
      // Matches two dots anywhere, so even a harmless name like "a..b" rejects the whole manifest
      // instead of skipping one file.
      if (path.find("..") != std::string::npos) return Fail(Errorf("runtime manifest: unsafe path %q", path));
      auto dest = SafeJoin(folder, path);
      if (!dest) return Fail(Errorf("runtime manifest: %w", dest.error()));
      if (!f.is_object()) continue;
      json::Reader r(f, "runtimeFile");
      std::string type;
      bool executable = false;
      r.Get("type", type);
      r.Get("executable", executable);
      // Files are collected for one batch download, while directories are created at once so that
      // empty ones exist too. Entries of other types are passed over.
      if (type == "file") {
        const json::Json* downloads = r.Field("downloads");
        const json::Json* rawDl = downloads && downloads->is_object() ? json::Find(*downloads, "raw") : nullptr;
        // Only the raw form of a file is used; an entry that does not offer it is skipped without
        // an error.
        if (!rawDl || !rawDl->is_object()) continue;
        json::Reader d(*rawDl, "download");
        download::Item item;
        d.Get("url", item.URL);
        d.Get("size", item.Size);
        d.Get("sha1", item.SHA1);
        if (d.Err()) return Fail(Errorf("runtime manifest: %w", d.Err()));
        item.Path = dest->string();
        items.push_back(std::move(item));
        // The executable flag matters here, unlike on Windows: bin/java must be runnable.
        if (executable) executables.push_back(*dest);
      } else if (type == "directory") {
        if (auto m = platform::MkdirAll(*dest, 0755); !m) return Fail(m.error());
      }
    }
  }
  if (auto f = o_.Downloader->Fetch(ctx, items, progress); !f) return Fail(f.error());
  // Must follow the download, because permissions can be set only on files that exist. The execute
  // bits are added and the other bits stay as they are.
  for (const auto& p : executables) {
    std::error_code ec;
    fs::permissions(p, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add,
                    ec);
    if (ec) return Fail(platform::MakePathError("chmod", p, ec.value()));
  }
  if (auto w = platform::WriteFileAtomic(folder / kMarker, versionName, 0644); !w) return Fail(w.error());
  // Looked up after the marker is written: if no executable turns up, the next call fails the same
  // lookup in installed and installs again.
  return Executable(folder);
}

Result<fs::path> Installer::installAdoptium(const Context& ctx, int major, const fs::path& folder,
                                            const download::ProgressFunc& progress) const {
  auto [os, arch] = hostPlatform();
  auto address = AdoptiumURL(major, os, arch, o_.AdoptiumAPI);
  if (!address) return Fail(address.error());
  auto raw = o_.Downloader->GetBytes(ctx, *address);
  if (!raw) return Fail(raw.error());
  auto doc = json::Parse(*raw);
  if (!doc) return Fail(Errorf("adoptium: %w", doc.error()));
  if (!doc->is_array()) return Fail(Errorf("adoptium: %w", Error::New("the answer is not a list")));
  if (doc->empty()) return Fail(Errorf("adoptium: no Java %d JRE for this platform", major));
  // Only the first release of the answer is considered.
  const json::Json& first = doc->front();
  std::string checksum, link, name, release;
  int64_t size = 0;
  {
    if (!first.is_object()) return Fail(Errorf("adoptium: %w", Error::New("the release is not an object")));
    json::Reader r(first, "release");
    r.Get("release_name", release);
    const json::Json* binary = r.Field("binary");
    // A missing package is not reported here; name and checksum then stay empty and checkPackage
    // refuses them.
    const json::Json* pkg = binary && binary->is_object() ? json::Find(*binary, "package") : nullptr;
    if (pkg && pkg->is_object()) {
      json::Reader p(*pkg, "package");
      p.Get("checksum", checksum);
      p.Get("link", link);
      p.Get("name", name);
      p.Get("size", size);
      r.Record(p.Err());
    }
    if (r.Err()) return Fail(Errorf("adoptium: %w", r.Err()));
  }
  if (auto c = checkPackage(name, checksum); !c) return Fail(Errorf("adoptium: %w", c.error()));
  log("Installing Eclipse Temurin %s", release);

  fs::path archive = o_.Dir / ".cache" / name;
  download::Item item;
  item.URL = link;
  item.Path = archive.string();
  item.Size = size;
  item.SHA256 = checksum;
  // The archive is fetched before the old folder is touched, so a failed download leaves an
  // existing runtime in place.
  if (auto f = o_.Downloader->Fetch(ctx, std::span(&item, 1), progress); !f) return Fail(f.error());

  std::error_code ec;
  // Clears leftovers of an earlier runtime together with its marker, so files of two releases do
  // not mix.
  fs::remove_all(folder, ec);
  // The archive type follows from the file name: ".zip" is unpacked as a zip, everything else as a
  // gzipped tar.
  auto unpacked = name.ends_with(".zip") ? extractZip(archive, folder) : extractTarGz(archive, folder);
  if (!unpacked) return Fail(unpacked.error());
  (void)platform::Remove(archive);
  // Reached only after unpacking succeeded; a failure above leaves the folder unmarked, and the
  // next Ensure starts over.
  if (auto w = platform::WriteFileAtomic(folder / kMarker, release, 0644); !w) return Fail(w.error());
  return Executable(folder);
}

}  // namespace ovl::java
