// The pack server of the test world: a pack manifest at "/pack/manifest.json" naming the world's
// versions and login server, and the pack's files under "/pack/", generated from a seed into the
// scratch folder once and served from disk.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "loopback/server.h"
#include "world/world.h"

namespace ovl::testbed {

// One file of the pack as the manifest lists it.
struct PackFile {
  std::string Path;  // the manifest's path, relative to the game directory
  ServedFile File;   // Route "/pack/<path>", the absolute URL, SHA-1 and size
  std::string SHA512;
  bool Optional = false;
};

struct PackSideOptions {
  std::filesystem::path Dir;  // where the files are written (and found again by a later world)
  int Files = 10;
  int64_t Bytes = 256 * 1024;
  uint64_t Seed = 1;
  std::string Minecraft, NeoForge, LoginServer;
  // The world's other services, named in the manifest when set.
  std::string ServerAddress = "127.0.0.1:25565", NewsURL, PortraitURL;
};

class PackSide {
 public:
  static constexpr const char* kManifestRoute = "/pack/manifest.json";

  // Generates (or finds) the files and serves them and the manifest on server.
  static std::unique_ptr<PackSide> Add(Server& server, PackSideOptions options);

  std::string ManifestURL() const { return manifestURL_; }
  // The document served, as served.
  const std::string& Manifest() const { return manifest_; }
  // Every file of the pack, in manifest order; all of them are client files.
  std::vector<ServedFile> Files() const;
  const std::vector<PackFile>& Entries() const { return entries_; }
  const std::string& PackVersion() const { return packVersion_; }

  // Announces a launcher build for "linux-amd64" in the manifest: bytes served at kLauncherRoute,
  // announced with their size and SHA-512, or with the digest of other bytes when corrupt.
  static constexpr const char* kLauncherRoute = "/launcher/orvessa-launcher";
  void AnnounceLauncher(const std::string& version, std::string bytes, bool corrupt = false);
  // The manifest as it was made, without a launcher build.
  void Restore();

 private:
  PackSide() = default;
  void serveManifest(std::string text);
  Server* server_ = nullptr;
  std::string original_;
  std::string manifestURL_, manifest_, packVersion_;
  std::vector<PackFile> entries_;
};

}  // namespace ovl::testbed
