/*
 * Serves a Java runtime from disk in two ways: file by file, through an index and a manifest, and
 * as one packed archive, through an Adoptium-style query. Add loads the whole runtime into memory
 * and then registers the routes. Index and manifest are rendered once at that point, while
 * archives are built when a query first asks for them. Each query answer carries the link and
 * checksum of its archive, and the download route finds the bytes by package name. Handler threads
 * and the JavaSide object share one State.
 */
#include "world/java/java_side.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/hash.h"
#include "platform/host.h"
#include "world/disk.h"
#include "world/java/archive.h"

namespace ovl::testbed {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr const char* kIndexPath = "/meta/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json";

[[noreturn]] void die(const std::string& what) { Die("java side", what); }

// A value of the runtime's "release" file: KEY="value".
std::string releaseValue(const std::string& release, const std::string& key) {
  std::smatch m;
  // The key must start a line, so a longer key that merely ends in the same letters does not
  // match. Group 2 is the text between the quotes: KEY="17.0.1" gives 17.0.1.
  if (std::regex_search(release, m, std::regex("(^|\n)" + key + "=\"([^\"]*)\""))) return m[2].str();
  return "";
}

// What follows prefix in a path that the route's pattern matched.
std::string capture(const std::string& path, const std::string& prefix) {
  // A path without the prefix gives an empty string, which none of the lookups below finds.
  return path.starts_with(prefix) ? path.substr(prefix.size()) : std::string();
}

}  // namespace

// Apart from kind, archives and served, the data here is filled by load() and then only read, so
// handlers use it without a lock.
struct JavaSide::State {
  Server& https;
  JavaSideOptions o;
  std::string base;  // the server's address
  int major = 0;
  std::string version;
  // Atomic because a test may switch the format while handler threads read it.
  std::atomic<Archive> kind{Archive::TarGz};
  std::vector<std::string> files, dirs;
  std::vector<std::pair<std::string, std::string>> links;  // path, target
  // Keyed by the path relative to the runtime, with forward slashes, just as it appears in the
  // manifest and in file URLs.
  std::map<std::string, std::shared_ptr<const std::string>> contents;
  std::map<std::string, bool> executable;

  struct built {
    std::string name;
    std::shared_ptr<const std::string> bytes;
    std::string sha256;
  };
  std::mutex mu;  // archives are made on their first request
  // Guarded by mu, like served. The key includes the format, so one major version can have both a
  // ZIP and a tar.gz.
  std::map<std::pair<int, Archive>, built> archives;
  // Filled only by archive(), so a package download answers 404 until a query has announced that
  // package.
  std::map<std::string, std::shared_ptr<const std::string>> served;  // by package name

  State(Server& s, JavaSideOptions options) : https(s), o(std::move(options)), base(s.BaseURL()) {}

  // The loaded runtime uses its real version; any other major gets an invented one, so 17 becomes
  // "jdk-17.0.1".
  std::string releaseName(int m) const { return m == major ? "jdk-" + version : "jdk-" + std::to_string(m) + ".0.1"; }
  // The result serves as the file name in Scratch, the key in served and the last part of the
  // download link. Major 17 as a tar.gz ends in "_hotspot_17.0.1.tar.gz".
  std::string packageName(int m, Archive k) const {
    std::string v = m == major ? version : std::to_string(m) + ".0.1";
    return "OpenJDK" + std::to_string(m) + "U-jre_" + platform::ThisHost().AdoptiumArch + "_" +
           platform::ThisHost().AdoptiumOS + "_hotspot_" + v + (k == Archive::Zip ? ".zip" : ".tar.gz");
  }
  std::string manifestPath() const { return std::string("/runtime/") + kComponent + "/manifest.json"; }
  std::string filePath(const std::string& rel) const { return std::string("/runtime/") + kComponent + "/files/" + rel; }

  void load() {
    if (!fs::is_regular_file(o.Runtime / "release")) die("no runtime at " + o.Runtime.string());
    std::string release = ReadFileOrDie(o.Runtime / "release");
    version = releaseValue(release, "JAVA_VERSION");
    if (version.empty()) die("no JAVA_VERSION in " + (o.Runtime / "release").string());
    // A Major of 0 means to take it from the version: atoi stops at the first dot, so "17.0.1"
    // gives 17.
    major = o.Major ? o.Major : std::atoi(version.c_str());
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(o.Runtime); it != fs::end(it); ++it) paths.push_back(it->path());
    // Gives manifest entries the same order on every run, whatever the directory order.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      std::string rel = p.lexically_relative(o.Runtime).generic_string();
      auto st = fs::symlink_status(p);
      // Links are tested first and never followed, so a link to a folder or file is listed as a
      // link only.
      if (fs::is_symlink(st)) {
        links.emplace_back(rel, fs::read_symlink(p).string());
      } else if (fs::is_directory(st)) {
        dirs.push_back(rel);
      } else {
        files.push_back(rel);
        contents[rel] = std::make_shared<const std::string>(ReadFileOrDie(p));
        executable[rel] = (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
      }
    }
    // Mojang's runtimes carry links; the jlink image has none of its own.
    if (links.empty()) links.emplace_back("bin/java-alias", "java");
  }

  std::string manifestJSON() const {
    ordered_json m;
    // Starting from an empty object keeps "files" an object even with no entries. The reference
    // stays valid because nothing else is added to m.
    ordered_json& out = m["files"] = ordered_json::object();
    for (const auto& d : dirs) out[d] = {{"type", "directory"}};
    for (const auto& f : files) {
      // Hash and size come from the same bytes the file route sends, so a client's check of a
      // download agrees with the manifest.
      const std::string& c = *contents.at(f);
      out[f] = {{"downloads",
                 {{"raw", {{"sha1", HashHex(HashAlgo::SHA1, c)}, {"size", c.size()}, {"url", base + filePath(f)}}}}},
                {"executable", executable.at(f)},
                {"type", "file"}};
    }
    for (const auto& [path, target] : links) out[path] = {{"target", target}, {"type", "link"}};
    return m.dump();
  }

  // Takes the manifest as text because the index holds its hash and size; it must be the exact
  // string that is served.
  std::string indexJSON(const std::string& manifest) const {
    ordered_json entry = {
        {"availability", {{"group", 1}, {"progress", 100}}},
        {"manifest",
         {{"sha1", HashHex(HashAlgo::SHA1, manifest)}, {"size", manifest.size()}, {"url", base + manifestPath()}}},
        {"version", {{"name", version}, {"released", "2025-04-15T00:00:00+00:00"}}},
    };
    ordered_json components = {{kComponent, ordered_json::array({entry})},
                               {"java-runtime-alpha", ordered_json::array()},
                               {"jre-legacy", ordered_json::array()}};
    ordered_json index;
    index[platform::ThisHost().MojangRuntimeKey] = components;
    // Another platform's key, as the real index lists them all.
    index[std::string(platform::ThisHost().MojangRuntimeKey) == "linux" ? "windows-x64" : "linux"] = components;
    return index.dump();
  }

  // Builds an archive once per major and format. The returned reference stays valid after the lock
  // is released, because map entries do not move and none is ever erased.
  const built& archive(int m, Archive k) {
    // Held during the whole build, so a second request for the same archive waits and then finds
    // it ready instead of writing the same temporary file.
    std::lock_guard lk(mu);
    auto key = std::make_pair(m, k);
    if (auto it = archives.find(key); it != archives.end()) return it->second;
    std::string top = releaseName(m) + "-jre";
    std::vector<ArchiveEntry> entries;
    // Only the loaded major packs the real runtime. Other majors get a shell script that prints
    // its version to stderr, as java -version does, and a release file that agrees with it.
    if (m == major) {
      entries = EntriesOf(o.Runtime, top);
    } else {
      // A stand-in runtime whose java only tells its version.
      std::string v = std::to_string(m) + ".0.1";
      entries = {
          {top + "/", ArchiveEntry::Dir, "", "", 0755},
          {top + "/bin/", ArchiveEntry::Dir, "", "", 0755},
          {top + "/bin/java", ArchiveEntry::File,
           "#!/bin/sh\necho 'openjdk version \"" + v +
               "\" 2025-01-21' >&2\necho 'OpenJDK Runtime Environment Temurin-" + v + "+1 (build " + v + "+1)' >&2\n",
           "", 0755},
          {top + "/release", ArchiveEntry::File, "JAVA_VERSION=\"" + v + "\"\n", "", 0644},
      };
    }
    std::string name = packageName(m, k);
    fs::path file = o.Scratch / name;
    // A file already in Scratch under this name is used as it is, so a change to the runtime or to
    // the entries above shows only after Scratch is emptied.
    if (!fs::exists(file)) {
      fs::create_directories(o.Scratch);
      fs::path tmp = file;
      tmp += ".tmp";
      if (k == Archive::Zip)
        WriteZip(tmp, entries);
      else
        WriteTarGz(tmp, entries);
      // The final name appears only after a complete write, so a run that stops halfway leaves
      // just the .tmp file, which the next run overwrites.
      fs::rename(tmp, file);
    }
    auto bytes = std::make_shared<const std::string>(ReadFileOrDie(file));
    // The checksum is taken from the finished file as read back, which is also what the download
    // route sends.
    built b{name, bytes, HashHex(HashAlgo::SHA256, *bytes)};
    // Registered before the answer with its link goes out, so a client can follow the link at
    // once.
    served[name] = bytes;
    return archives.emplace(key, std::move(b)).first->second;
  }

  // archive() locks mu itself and the mutex is not recursive, so callers must not hold it.
  std::string adoptiumAnswer(int m, Archive k) {
    const built& b = archive(m, k);
    std::string v = m == major ? version : std::to_string(m) + ".0.1";
    ordered_json pkg = {{"checksum", b.sha256}, {"checksum_link", base + "/adoptium-files/" + b.name + ".sha256.txt"},
                        {"download_count", 0},  {"link", base + "/adoptium-files/" + b.name},
                        {"name", b.name},       {"size", b.bytes->size()}};
    ordered_json release = {
        {"binary",
         {{"architecture", platform::ThisHost().AdoptiumArch},
          {"image_type", "jre"},
          {"jvm_impl", "hotspot"},
          {"os", platform::ThisHost().AdoptiumOS},
          {"package", pkg},
          {"project", "jdk"}}},
        {"release_link", base + "/adoptium/release/" + releaseName(m)},
        {"release_name", releaseName(m)},
        {"vendor", "eclipse"},
        {"version", {{"major", m}, {"openjdk_version", v}, {"semver", v}}},
    };
    // The answer is a list even for a single release; a query that does not fit gets "[]" instead.
    return ordered_json::array({release}).dump();
  }

  void routes(const std::shared_ptr<State>& self) {
    // This one string goes both into the index, as hash and size, and out as the manifest body, so
    // the two cannot disagree.
    std::string manifest = manifestJSON();
    https.Serve(kIndexPath, indexJSON(manifest), "application/json");
    https.Serve(manifestPath(), manifest, "application/json");
    // The handlers hold State weakly, so the server does not keep the runtime's bytes in memory
    // after the JavaSide is gone.
    std::weak_ptr<State> weak = self;
    https.Handle("GET", std::string("/runtime/") + kComponent + "/files/(.+)",
                 [weak](const httplib::Request& req, httplib::Response& res) {
                   auto s = weak.lock();
                   std::string rel = capture(req.path, std::string("/runtime/") + kComponent + "/files/");
                   // Without a State the iterator is an empty one that must not be compared; the
                   // condition below tests s first for that reason.
                   auto it = s ? s->contents.find(rel) : decltype(s->contents)::const_iterator();
                   if (!s || it == s->contents.end()) {
                     res.status = 404;
                     return;
                   }
                   res.status = 200;
                   res.set_content(*it->second, "application/octet-stream");
                 });
    https.Handle("GET", "/adoptium/v3/assets/latest/([0-9]+)/hotspot",
                 [weak](const httplib::Request& req, httplib::Response& res) {
                   auto s = weak.lock();
                   if (!s) {
                     res.status = 503;
                     return;
                   }
                   std::string rest = capture(req.path, "/adoptium/v3/assets/latest/");
                   // rest looks like "17/hotspot", and atoi stops at the slash and gives 17.
                   int m = std::atoi(rest.c_str());
                   const auto& h = platform::ThisHost();
                   // All four parameters must match this host's JRE query, and the major must lie
                   // in 8 to 99: 8 is answered, while 7 and 100 get the empty list.
                   bool fits = req.get_param_value("architecture") == h.AdoptiumArch &&
                               req.get_param_value("os") == h.AdoptiumOS &&
                               req.get_param_value("image_type") == "jre" &&
                               req.get_param_value("vendor") == "eclipse" && m >= 8 && m < 100;
                   res.status = 200;
                   // The format is read once and passed down, so name, link and checksum in one
                   // answer describe the same archive even if Serve is called meanwhile.
                   res.set_content(fits ? s->adoptiumAnswer(m, s->kind.load()) : std::string("[]"), "application/json");
                 });
    https.Handle("GET", "/adoptium-files/(.+)", [weak](const httplib::Request& req, httplib::Response& res) {
      auto s = weak.lock();
      std::shared_ptr<const std::string> bytes;
      if (s) {
        // The lock covers only the lookup. The shared pointer keeps the bytes alive while they are
        // copied into the response afterwards.
        std::lock_guard lk(s->mu);
        if (auto it = s->served.find(capture(req.path, "/adoptium-files/")); it != s->served.end()) bytes = it->second;
      }
      if (!bytes) {
        res.status = 404;
        return;
      }
      res.status = 200;
      res.set_content(*bytes, "application/octet-stream");
    });
  }
};

std::unique_ptr<JavaSide> JavaSide::Add(Server& https, JavaSideOptions o) {
  auto s = std::make_shared<State>(https, std::move(o));
  // Must run before routes, which renders the version, file list and hashes into the served JSON.
  s->load();
  s->routes(s);
  return std::unique_ptr<JavaSide>(new JavaSide(std::move(s)));
}

const std::string& JavaSide::Component() const {
  // The function returns a reference, so it needs a string that outlives the call.
  static const std::string c = kComponent;
  return c;
}
int JavaSide::Major() const { return s_->major; }
const std::string& JavaSide::VersionName() const { return s_->version; }
std::string JavaSide::ReleaseName(int major) const { return s_->releaseName(major); }
// Follows the current format, so a name or ArchivePath obtained before a call to Serve may differ
// from one obtained after it.
std::string JavaSide::PackageName(int major) const { return s_->packageName(major, s_->kind.load()); }
// Affects later queries only; packages announced before in the other format stay downloadable.
void JavaSide::Serve(Archive kind) { s_->kind = kind; }
std::string JavaSide::IndexPath() { return kIndexPath; }
std::string JavaSide::ManifestPath() const { return s_->manifestPath(); }
std::string JavaSide::FilePath(const std::string& rel) const { return s_->filePath(rel); }
// Must keep matching the pattern registered in routes; the query parameters are not part of it.
std::string JavaSide::AdoptiumPath(int major) {
  return "/adoptium/v3/assets/latest/" + std::to_string(major) + "/hotspot";
}
std::string JavaSide::ArchivePath(int major) const { return "/adoptium-files/" + PackageName(major); }
const std::vector<std::string>& JavaSide::RuntimeFiles() const { return s_->files; }

}  // namespace ovl::testbed
