/*
 * Sets up everything a test talks to in one constructor and tears it down in the destructor. The
 * generated content and its routes go onto the HTTPS server first; the sides follow in dependency
 * order, because the portrait side needs the login side and the pack needs the addresses of the
 * login, status, news and portrait sides. The endpoints file is written last, from the finished
 * URLs. Each AddVersion call extends versions_ under mu_ and republishes the whole manifest
 * through serveManifest. Large files are not registered one by one but read from disk by a single
 * pattern handler.
 */
#include "world/world.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "world/mojang_side.h"
#include "world/neoforge_side.h"
#include "world/pack_side.h"

namespace ovl::testbed {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr const char* kManifestRoute = "/meta/mc/game/version_manifest_v2.json";

// create_directory returns true only when it made the folder itself, so a name that is already
// taken leads to another draw and two worlds never share a folder.
fs::path newTempDir() {
  std::random_device rd;
  for (;;) {
    auto p = fs::temp_directory_path() / ("ovl-world-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) return p;
  }
}

// Request paths that name a file under www: no "..", no empty or "." element.
bool servable(const std::string& path) {
  // The size check refuses "/" alone, which names no file.
  if (path.size() < 2 || path[0] != '/') return false;
  std::istringstream in(path.substr(1));
  std::string el;
  while (std::getline(in, el, '/'))
    if (el.empty() || el == "." || el == "..") return false;
  // getline yields no empty element after a final "/", so "/libraries/a/" gets through the loop
  // and has to be refused here.
  return path.back() != '/';
}

}  // namespace

int ReleaseMajor(const fs::path& javaHome) {
  std::ifstream in(javaHome / "release");
  std::string line;
  while (std::getline(in, line)) {
    // The key includes the opening quote, so what follows it starts with the number itself.
    const std::string key = "JAVA_VERSION=\"";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    // "1.8.0_392" is Java 8; "17.0.15" and "21" are what they say.
    if (v.rfind("1.", 0) == 0) v = v.substr(2);
    // atoi stops at the first character that is no digit: 17.0.15 with its closing quote gives 17,
    // and 8.0_392, left after the cut above, gives 8.
    return std::atoi(v.c_str());
  }
  // Also the result when the file cannot be opened, since the first getline then fails.
  return 0;
}

fs::path TestRuntime() {
#ifdef OVL_TEST_RUNTIME
  return OVL_TEST_RUNTIME;
#else
  return "/usr/lib/jvm/default-java";
#endif
}

World::World(WorldOptions options) : o_(std::move(options)) {
  if (o_.Scratch.empty()) {
    scratch_ = newTempDir();
    // Only a folder made here is deleted by the destructor; one the caller named stays, with its
    // files.
    ownScratch_ = true;
  } else {
    scratch_ = o_.Scratch;
    fs::create_directories(scratch_);
  }
  // The caller's number wins, then the test runtime's, then 17. It must be settled before
  // BuildMojangSide and JavaSide::Add, which both receive it.
  if (o_.JavaMajor == 0) o_.JavaMajor = ReleaseMajor(TestRuntime());
  if (o_.JavaMajor == 0) o_.JavaMajor = 17;
  https_ = std::make_unique<Server>(Server::Options{.TLS = true, .Threads = 32});
  http_ = std::make_unique<Server>(Server::Options{.TLS = false, .Threads = 8});
  const std::string base = https_->BaseURL();

  MojangSide side = BuildMojangSide(o_, scratch_ / "www", base);
  mojang_ = std::move(side.Content);
  for (auto& [route, body] : side.Documents) https_->Serve(route, std::move(body), "application/json");
  serveFiles();
  {
    // The lock has its own scope because AddVersion below takes mu_ again, and a std::mutex locked
    // twice by one thread would deadlock.
    std::lock_guard lk(mu_);
    // Entered directly, since its ServedFile came with the generated content; this puts the test
    // version first in the manifest.
    versions_.push_back(listed{mojang_.VersionID, "release", mojang_.Version});
  }
  // Other versions, so that the test version is not alone in the manifest.
  AddVersion("1.20.1", R"({"id": "1.20.1", "type": "release", "mainClass": "net.minecraft.client.main.Main"})");
  // serveManifest names this id as the latest snapshot, so the two must stay the same.
  AddVersion("24w14a", R"({"id": "24w14a", "type": "snapshot", "mainClass": "net.minecraft.client.main.Main"})",
             "snapshot");

  java_ = JavaSide::Add(*https_, JavaSideOptions{TestRuntime(), scratch_ / "java", o_.JavaMajor});
  neoforge_ = NeoForgeSide::Add(*https_, o_.NeoForgeVersion, mojang_.VersionID, scratch_ / "neoforge");
  authlib_ = AuthlibSide::Add(*https_);
  login_ = LoginSide::Add(*https_);
  portrait_ = PortraitSide::Add(*https_, *login_);
  news_ = NewsSide::Add(*https_);
  status_ = std::make_unique<StatusSide>();
  // Comes after login_, status_, news_ and portrait_, whose addresses it takes; moved up, it would
  // dereference null pointers.
  pack_ = PackSide::Add(*https_, PackSideOptions{scratch_ / "pack", o_.PackFiles, o_.PackBytes, o_.PackSeed,
                                                 o_.VersionID, o_.NeoForgeVersion, login_->RootURL(),
                                                 status_->Address(), news_->FeedURL(), portrait_->RootURL()});

  ojson ep = {
      {"mojangManifest", base + kManifestRoute},
      {"mojangLibraries", base + "/libraries"},
      {"mojangResources", base + "/resources"},
      {"mojangRuntimeIndex", base + JavaSide::IndexPath()},
      {"adoptiumAPI", base + "/adoptium"},
      {"neoforgedMaven", base + "/maven/releases"},
      {"neoforgedMavenMirror", base + "/maven-mirror"},
      {"authlibArtifacts", base + "/authlib"},
      {"githubAPI", base + "/github"},
      {"authlibOwner", AuthlibSide::kOwner},
      {"packManifest", base + "/pack/manifest.json"},
      {"loginServer", login_->RootURL()},
      {"caBundle", fs::absolute(https_->CAFile()).string()},
  };
  endpointsFile_ = scratch_ / "endpoints.json";
  // The temporary stream closes at the end of this statement, so the file is complete when the
  // constructor returns.
  std::ofstream(endpointsFile_, std::ios::binary | std::ios::trunc) << ep.dump(2) << "\n";
}

// The servers stop before the folder goes, because the handler from serveFiles reads from it. The
// error_code overload keeps a failed removal from throwing out of the destructor.
World::~World() {
  https_->Stop();
  http_->Stop();
  if (ownScratch_) {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
}

// Libraries, asset objects and client jars are files under www, read per request, so that a large
// world does not sit in memory.
void World::serveFiles() {
  fs::path www = scratch_ / "www";
  // The lambda holds its own copy of www, as it outlives this call. Version documents from
  // AddVersion lie under /meta/v1/packages, outside this pattern.
  https_->Handle("GET", "/(libraries|resources|meta/v1/objects)/.*",
                 [www](const httplib::Request& req, httplib::Response& res) {
                   std::ifstream in;
                   // The leading "/" is cut off because an absolute right-hand path would replace
                   // www instead of extending it. A refused path leaves the stream closed and so
                   // gets the same 404 as an absent file.
                   if (servable(req.path)) in.open(www / req.path.substr(1), std::ios::binary);
                   if (!in.is_open()) {
                     res.status = 404;
                     res.set_content("not found\n", "text/plain");
                     return;
                   }
                   std::ostringstream s;
                   s << in.rdbuf();
                   res.set_content(s.str(), "application/octet-stream");
                 });
}

// The route contains the document's digest, so a changed document under the same id gets a new
// URL. Ids are not compared: adding one twice lists it twice.
ServedFile World::AddVersion(const std::string& id, const std::string& document, const std::string& type) {
  std::string sha1 = SHA1Hex(document);
  ServedFile f{"/meta/v1/packages/" + sha1 + "/" + id + ".json", "", sha1, static_cast<int64_t>(document.size())};
  f.URL = https_->URL(f.Route);
  https_->Serve(f.Route, document, "application/json");
  {
    // Released before serveManifest, which locks mu_ itself.
    std::lock_guard lk(mu_);
    versions_.push_back(listed{id, type, f});
  }
  serveManifest();
  return f;
}

void World::serveManifest() {
  // Held until the manifest is served, so that of two concurrent AddVersion calls the one with the
  // shorter list cannot publish last.
  std::lock_guard lk(mu_);
  ojson list = ojson::array();
  for (const listed& v : versions_)
    list.push_back({{"id", v.id},
                    {"type", v.type},
                    {"url", v.file.URL},
                    {"time", "2024-08-08T12:24:45+00:00"},
                    {"releaseTime", "2024-08-08T12:24:45+00:00"},
                    {"sha1", v.file.SHA1},
                    {"complianceLevel", 1}});
  ojson doc = {{"latest", {{"release", mojang_.VersionID}, {"snapshot", "24w14a"}}}, {"versions", list}};
  std::string text = doc.dump();
  // Digest and size are taken from the exact text that is served, and must be computed before the
  // text is moved away below.
  mojang_.Manifest =
      ServedFile{kManifestRoute, https_->URL(kManifestRoute), SHA1Hex(text), static_cast<int64_t>(text.size())};
  https_->Serve(kManifestRoute, std::move(text), "application/json");
}

// versions_ is not touched, so versions a test added are still listed when the manifest is next
// built.
void World::Reset() {
  https_->Reset();
  http_->Reset();
  news_->Restore();
  status_->Reset();
  pack_->Restore();
}

}  // namespace ovl::testbed
