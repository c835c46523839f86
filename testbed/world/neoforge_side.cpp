/*
 * Serves a small NeoForge release tree under two URL prefixes and builds the installer jars in it.
 * Add makes the libraries first, writes their digests into the install profile and version
 * document, registers the route, and then packs the installer, which needs both documents
 * finished. The request handler and the object share one State, whose mutex guards the file map so
 * that installers can be added while the server answers. The installer process is steered through
 * a control file named in the install profile, and its run count and process id are read from
 * files beside it.
 */
#include "world/neoforge_side.h"

#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "world/mojang_side.h"
#include "world/disk.h"
#include "world/zipwrite.h"

namespace ovl::testbed {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

[[noreturn]] void die(const std::string& what) { Die("neoforge", what); }

// The fake installer's class files and manifest, as entries of a new jar.
std::vector<ZipEntry> installerClasses() {
  const fs::path jar = OVL_NEOFORGE_INSTALLER_CLASSES;
  int code = 0;
  zip_t* z = zip_open(jar.c_str(), ZIP_RDONLY, &code);
  if (!z) die("cannot open " + jar.string());
  std::vector<ZipEntry> out;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    std::string name = zip_get_name(z, idx, ZIP_FL_ENC_RAW);
    // Directory entries have no content to copy, and the files' full names are enough to rebuild
    // the tree.
    if (name.ends_with("/")) continue;
    zip_stat_t st;
    zip_file_t* f = zip_fopen_index(z, idx, 0);
    if (!f || zip_stat_index(z, idx, 0, &st) != 0) die("cannot read " + name + " in " + jar.string());
    // st.size is the uncompressed size, so one read should fill the buffer. The comparison below
    // also catches a read error, which returns -1.
    std::string data(st.size, '\0');
    if (zip_fread(f, data.data(), data.size()) != static_cast<zip_int64_t>(data.size()))
      die("short read of " + name + " in " + jar.string());
    zip_fclose(f);
    out.push_back(ZipEntry{name, std::move(data)});
  }
  // Closes the archive without writing anything back, as it was only read.
  zip_discard(z);
  return out;
}

// "group:artifact:version[:classifier]" as a Maven repository path.
std::string mavenPath(const std::string& coordinate) {
  std::vector<std::string> p;
  std::istringstream in(coordinate);
  std::string el;
  while (std::getline(in, el, ':')) p.push_back(el);
  // at() throws if the coordinate has fewer than three parts. Dots become slashes in the group
  // only; those in the artifact and version stay.
  std::string group = p.at(0);
  for (char& c : group)
    if (c == '.') c = '/';
  // The classifier goes last: net.neoforged:AutoRenamingTool:2.0.3:all gives
  // AutoRenamingTool-2.0.3-all.jar in net/neoforged/AutoRenamingTool/2.0.3.
  std::string file = p.at(1) + "-" + p.at(2) + (p.size() > 3 ? "-" + p[3] : "") + ".jar";
  return group + "/" + p.at(1) + "/" + p.at(2) + "/" + file;
}

ojson libraryJSON(const NeoForgeLibrary& l) {
  return {{"name", l.Name},
          {"downloads",
           {{"artifact", {{"sha1", l.File.SHA1}, {"size", l.File.Size}, {"url", l.File.URL}, {"path", l.Path}}}}}};
}

}  // namespace

// Everything but files is set up in Add and then only read, so only that map needs the mutex.
struct NeoForgeSide::State {
  std::string base, version, vanillaID;
  fs::path scratch, control;
  std::vector<ZipEntry> classes;
  std::vector<NeoForgeLibrary> libraries;
  std::string installProfile, profile;
  ServedFile installer;
  mutable std::mutex mu;
  std::map<std::string, std::string> files;  // path below either prefix -> body
};

std::unique_ptr<NeoForgeSide> NeoForgeSide::Add(Server& https, const std::string& version, const std::string& vanillaID,
                                                const fs::path& scratch) {
  auto s = std::make_shared<State>();
  s->base = https.BaseURL();
  s->version = version;
  s->vanillaID = vanillaID;
  s->scratch = scratch;
  s->control = scratch / "installer-control";
  s->classes = installerClasses();
  fs::create_directories(scratch);
  // Leftovers of an earlier run in the same folder would make Runs and LastPid start from old
  // values.
  fs::remove(s->control.string() + ".runs");
  fs::remove(s->control.string() + ".pid");

  // profile and document choose the JSON lists that name the library; url says whether it is
  // served.
  struct planned {
    std::string name;
    bool profile, document, url;
  };
  // The loader is in both lists, so the install profile gets four libraries and the version
  // document three. The ":client" jar has no URL and is not served.
  const std::vector<planned> plan = {
      {"net.neoforged.installertools:installertools:2.1.2", true, false, true},
      {"net.neoforged:AutoRenamingTool:2.0.3:all", true, false, true},
      {"net.neoforged.fancymodloader:loader:4.0.31", true, true, true},
      {"net.neoforged:neoforge:" + version + ":client", true, false, false},
      {"net.orvessa.testbed:neoforge-bootstrap:1.0", false, true, true},
      {"net.neoforged:bus:8.0.2", false, true, true},
  };
  uint32_t seed = 700;
  for (const planned& sp : plan) {
    NeoForgeLibrary l{sp.name, mavenPath(sp.name), {}, sp.profile, sp.document};
    std::string data;
    if (sp.name.starts_with("net.orvessa.testbed:neoforge-bootstrap")) {
      data = ReadFileOrDie(OVL_NEOFORGE_BOOTSTRAP_JAR);
    } else {
      const fs::path tmp = scratch / "lib.jar";
      // Size and content follow the seed: the first library has 1024 + 700 * 7 = 5924 pattern
      // bytes, the next 5931. No two filler jars share a digest.
      WriteZip(tmp, {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                     {"data/" + std::to_string(seed) + ".bin", Pattern(1024 + seed * 7, seed)}});
      data = ReadFileOrDie(tmp);
      fs::remove(tmp);
    }
    ++seed;
    // Digest and size are taken before data is moved into the map. The jar without a URL gets them
    // too, so the profile can state what the installer must produce.
    l.File.SHA1 = SHA1Hex(data);
    l.File.Size = static_cast<int64_t>(data.size());
    if (sp.url) {
      l.File.Route = kReleasesPrefix + l.Path;
      l.File.URL = s->base + l.File.Route;
      // No lock is needed yet, because the handler that reads the map is registered further down.
      s->files[l.Path] = std::move(data);
    }
    s->libraries.push_back(std::move(l));
  }

  ojson profileLibs = ojson::array(), docLibs = ojson::array();
  for (const NeoForgeLibrary& l : s->libraries) {
    if (l.InInstallProfile) profileLibs.push_back(libraryJSON(l));
    if (l.InVersion) docLibs.push_back(libraryJSON(l));
  }
  ojson doc = {
      {"id", "neoforge-" + version},
      {"time", "2024-12-01T10:00:00+00:00"},
      {"releaseTime", "2024-12-01T10:00:00+00:00"},
      {"inheritsFrom", vanillaID},
      {"type", "release"},
      {"mainClass", kMainClass},
      {"arguments",
       {{"game", {"--fml.neoForgeVersion", version, "--fml.mcVersion", vanillaID}},
        {"jvm", {"-Dovl.neoforge=" + version}}}},
      {"libraries", docLibs},
  };
  // "json" names the entry in the installer jar that holds the version document. The control path
  // is made absolute so that it holds whatever working directory the installer runs in.
  ojson profile = {
      {"profile", "NeoForge"},
      {"version", "neoforge-" + version},
      {"minecraft", vanillaID},
      {"json", "/version.json"},
      {"ovlControl", fs::absolute(s->control).string()},
      {"data", ojson::object()},
      {"processors", ojson::array()},
      {"libraries", profileLibs},
  };
  // Kept as text and packed unchanged into the installer, so Profile() can be compared byte for
  // byte.
  s->profile = doc.dump(2);
  s->installProfile = profile.dump(2);

  // The handler holds its own reference to the State, so these routes keep working after the
  // NeoForgeSide is gone.
  https.Handle("GET", "/(maven/releases|maven-mirror)/.*", [s](const httplib::Request& req, httplib::Response& res) {
    // The pattern admits only the two prefixes, so whatever is not the mirror is the release tree.
    // Both lead to the same key: /maven-mirror/net/a.jar and /maven/releases/net/a.jar become
    // net/a.jar.
    std::string rest = req.path.starts_with(kMirrorPrefix) ? req.path.substr(std::string(kMirrorPrefix).size())
                                                           : req.path.substr(std::string(kReleasesPrefix).size());
    std::lock_guard lk(s->mu);
    auto it = s->files.find(rest);
    if (it == s->files.end()) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    res.set_content(it->second, rest.ends_with(".sha1") ? "text/plain" : "application/java-archive");
  });

  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<NeoForgeSide> side(new NeoForgeSide(s));
  s->installer = side->AddInstaller(version, s->installProfile, s->profile);
  // Writes the control file with its defaults before the caller can start an installer.
  side->ResetControl();
  return side;
}

const std::string& NeoForgeSide::Version() const { return s_->version; }
ServedFile NeoForgeSide::Installer() const { return s_->installer; }
const std::vector<NeoForgeLibrary>& NeoForgeSide::Libraries() const { return s_->libraries; }
std::string NeoForgeSide::ProfileID() const { return "neoforge-" + s_->version; }
const std::string& NeoForgeSide::Profile() const { return s_->profile; }
const std::string& NeoForgeSide::InstallProfile() const { return s_->installProfile; }

std::string NeoForgeSide::MirrorRoute(const std::string& releasesRoute) {
  // Cuts by length without checking, so the route must begin with the releases prefix:
  // /maven/releases/net/a.jar becomes /maven-mirror/net/a.jar.
  return kMirrorPrefix + releasesRoute.substr(std::string(kReleasesPrefix).size());
}

std::vector<ServedFile> NeoForgeSide::Files() const {
  std::vector<ServedFile> out;
  for (const NeoForgeLibrary& l : s_->libraries)
    if (!l.File.URL.empty()) out.push_back(l.File);
  return out;
}

// Adding a version that is already there replaces its jar and checksum in the map, while
// Installer() still returns the record of the first one.
ServedFile NeoForgeSide::AddInstaller(const std::string& version, const std::string& installProfile,
                                      const std::string& versionDocument) {
  std::vector<ZipEntry> entries = s_->classes;
  entries.push_back({"install_profile.json", installProfile});
  entries.push_back({"version.json", versionDocument});
  const fs::path tmp = s_->scratch / ("installer-" + version + ".jar");
  WriteZip(tmp, entries);
  std::string data = ReadFileOrDie(tmp);
  const std::string path = "net/neoforged/neoforge/" + version + "/neoforge-" + version + "-installer.jar";
  ServedFile f{kReleasesPrefix + path, "", SHA1Hex(data), static_cast<int64_t>(data.size())};
  f.URL = s_->base + f.Route;
  // Jar and checksum change under one lock, so no request falls between the two updates.
  std::lock_guard lk(s_->mu);
  s_->files[path] = std::move(data);
  s_->files[path + ".sha1"] = f.SHA1;
  return f;
}

// Replaces the whole file, so each call sets all three values: FailRuns ends hanging, and Hang
// clears pending failures. FailRuns(2, true) writes fail=2, network=1 and hang=0 on separate
// lines.
void NeoForgeSide::writeControl(int fail, bool network, bool hang) {
  std::ofstream out(s_->control, std::ios::binary | std::ios::trunc);
  out << "fail=" << fail << "\nnetwork=" << (network ? 1 : 0) << "\nhang=" << (hang ? 1 : 0) << "\n";
  // Flushing here brings out a failed open or write, which would otherwise pass unnoticed.
  if (!out.flush()) die("cannot write " + s_->control.string());
}

void NeoForgeSide::FailRuns(int n, bool network) { writeControl(n, network, false); }
void NeoForgeSide::Hang(bool on) { writeControl(0, false, on); }
void NeoForgeSide::ResetControl() { writeControl(0, false, false); }

int NeoForgeSide::Runs() const {
  // One line counts as one run. Before the first run the file does not exist, the loop reads
  // nothing and the count is 0.
  std::ifstream in(s_->control.string() + ".runs");
  int n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

long NeoForgeSide::LastPid() const {
  // A missing file or one without a number leaves pid at 0.
  std::ifstream in(s_->control.string() + ".pid");
  long pid = 0;
  in >> pid;
  return pid;
}

}  // namespace ovl::testbed
