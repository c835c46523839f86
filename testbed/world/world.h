// The local test world: one HTTPS loopback server (plus a plain HTTP one) playing the outside
// servers, an endpoints file for OVL_ENDPOINTS that points the launcher at them, and the generated
// content (real bytes, real digests) that tests compare against.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "loopback/server.h"
#include "world/authlib_side.h"
#include "world/java/java_side.h"
#include "world/login_side.h"
#include "world/news_side.h"
#include "world/portrait_side.h"
#include "world/status_side.h"

namespace ovl::testbed {

class NeoForgeSide;

struct WorldOptions {
  std::filesystem::path Scratch{};  // where the world keeps its files; empty: a temporary folder
  std::string VersionID = "1.21.1";
  int Libraries = 6;  // generated plain libraries, on top of the fixed ones (natives, rules, no downloads)
  int64_t LibraryMinSize = 2 * 1024, LibraryMaxSize = 24 * 1024;
  int Assets = 12;  // distinct asset objects; one more name shares the first one's hash
  int64_t AssetMinSize = 100, AssetMaxSize = 8 * 1024;
  std::optional<std::string> ClientJar{};  // the client jar's bytes; default: the fake game, else a small jar
  int JavaMajor = 0;                       // 0: the test runtime's major version
  std::string NeoForgeVersion = "21.1.252";  // the version the Maven side serves and the pack names
  // The pack: a shader pack, mod jars (one optional), a few large jars when it has hundreds of files,
  // and small configs, scripts and textures; PackBytes in all.
  int PackFiles = 10;
  int64_t PackBytes = 256 * 1024;
  uint64_t PackSeed = 1;
};

// One file the HTTPS server serves.
struct ServedFile {
  std::string Route;  // request path, "/libraries/..."
  std::string URL;
  std::string SHA1;
  int64_t Size = 0;
};

struct WorldLibrary {
  std::string Name;  // Maven coordinate
  std::string Path;  // "/"-separated, relative to the libraries folder
  ServedFile File;
  bool Native = false;
  bool Applies = true;       // wanted on this machine (rules and native key)
  bool HasDownloads = true;  // listed with its digest and size; otherwise just name and url
};

struct WorldAsset {
  std::string Name;
  std::string Hash;
  int64_t Size = 0;
  std::string Route;
  std::string URL;
};

struct MojangContent {
  std::string VersionID;
  ServedFile Manifest, Version, Client, AssetIndex;
  std::string AssetIndexID;
  std::vector<WorldLibrary> Libraries;      // every file the document names, for every platform
  std::vector<WorldAsset> Assets;           // by name; two names share one hash
  std::vector<std::string> NativeFiles;     // entries of this machine's native jar that get extracted
  std::vector<std::string> NativeExcluded;  // entries it holds that must not be extracted
  std::string JavaComponent;
  int JavaMajor = 0;
};

class PackSide;

class World {
 public:
  explicit World(WorldOptions options = {});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  Server& HTTPS() { return *https_; }
  const Server& HTTPS() const { return *https_; }
  Server& HTTP() { return *http_; }
  const std::filesystem::path& EndpointsFile() const { return endpointsFile_; }
  const std::filesystem::path& Scratch() const { return scratch_; }
  const std::string& VersionID() const { return mojang_.VersionID; }
  const MojangContent& Mojang() const { return mojang_; }
  // The Java runtime side: runtime index, manifest and files, the Adoptium API.
  JavaSide& Java() { return *java_; }
  // The NeoForged Maven tree with the fake installer, its mirror, and the installer's control.
  NeoForgeSide& NeoForge() { return *neoforge_; }
  // The authlib-injector side: artifact server, GitHub latest release, the fake agent jar.
  AuthlibSide& Authlib() { return *authlib_; }
  // The pack server: the manifest at "/pack/manifest.json" and the pack's files.
  PackSide& Pack() { return *pack_; }
  // The login server: accounts, tokens, profiles with skins, and its off switch.
  LoginSide& Login() { return *login_; }
  // The portrait service, which checks joins with the login server.
  PortraitSide& Portrait() { return *portrait_; }
  // The news feeds, and the game server that answers the status exchange.
  NewsSide& News() { return *news_; }
  StatusSide& GameServer() { return *status_; }

  // Serves another version document and lists it in the version manifest; returns its file.
  ServedFile AddVersion(const std::string& id, const std::string& document, const std::string& type = "release");
  // Forgets the faults and the request logs of both servers (the login server is reachable again);
  // the news feed and the game server answer as they did at the start.
  void Reset();
  // Requests on both servers since the start or the last Reset.
  int TotalHits() const { return https_->TotalHits() + http_->TotalHits(); }

 private:
  struct listed {
    std::string id, type;
    ServedFile file;
  };
  void serveManifest();
  void serveFiles();

  WorldOptions o_;
  std::filesystem::path scratch_, endpointsFile_;
  bool ownScratch_ = false;
  std::unique_ptr<Server> https_, http_;
  std::unique_ptr<JavaSide> java_;
  std::unique_ptr<NeoForgeSide> neoforge_;
  std::unique_ptr<AuthlibSide> authlib_;
  std::unique_ptr<PackSide> pack_;
  std::unique_ptr<LoginSide> login_;
  std::unique_ptr<PortraitSide> portrait_;
  std::unique_ptr<NewsSide> news_;
  std::unique_ptr<StatusSide> status_;
  MojangContent mojang_;
  std::mutex mu_;
  std::vector<listed> versions_;
};

// The major version in a Java home's "release" file (JAVA_VERSION="17.0.15" gives 17); 0 when unknown.
int ReleaseMajor(const std::filesystem::path& javaHome);

// The test runtime's folder: the jlink image of the build when there is one, else the machine's JDK.
std::filesystem::path TestRuntime();

}  // namespace ovl::testbed
