// The NeoForge side of the test world: the NeoForged Maven release tree (and the same tree under its
// mirror's prefix) serving an installer jar made from the fake installer, its ".sha1", and the
// libraries its profiles list; and the control file through which tests steer the installer's runs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "loopback/server.h"
#include "world/world.h"

namespace ovl::testbed {

struct NeoForgeLibrary {
  std::string Name;  // Maven coordinate
  std::string Path;  // "/"-separated, relative to the libraries folder
  ServedFile File;   // URL empty for the one the installer builds itself
  bool InInstallProfile = false, InVersion = false;
};

class NeoForgeSide {
 public:
  static constexpr const char* kMainClass = "net.orvessa.testbed.neoforge.Bootstrap";
  static constexpr const char* kReleasesPrefix = "/maven/releases/";
  static constexpr const char* kMirrorPrefix = "/maven-mirror/";

  // Adds the routes to https and builds the installer of version for the vanilla version vanillaID;
  // files go under scratch. Aborts when the fake installer's classes cannot be read.
  static std::unique_ptr<NeoForgeSide> Add(Server& https, const std::string& version, const std::string& vanillaID,
                                           const std::filesystem::path& scratch);
  NeoForgeSide(const NeoForgeSide&) = delete;
  NeoForgeSide& operator=(const NeoForgeSide&) = delete;

  const std::string& Version() const;
  // The installer jar under /maven/releases/; its checksum is Route + ".sha1".
  ServedFile Installer() const;
  // The same path under /maven-mirror/.
  static std::string MirrorRoute(const std::string& releasesRoute);
  // Every library file with a URL that a first installation fetches, once each.
  std::vector<ServedFile> Files() const;
  const std::vector<NeoForgeLibrary>& Libraries() const;
  // The profile the installer writes ("versions/<ProfileID>/<ProfileID>.json"), byte for byte.
  std::string ProfileID() const;
  const std::string& Profile() const;

  // The install profile and version document of the default installer, for variants of them.
  const std::string& InstallProfile() const;
  // Serves another installer (under both prefixes, with its ".sha1") holding these two documents
  // as "install_profile.json" and "version.json"; returns it.
  ServedFile AddInstaller(const std::string& version, const std::string& installProfile,
                          const std::string& versionDocument);

  // The next n runs fail; with network, their output carries "java.net.UnknownHostException".
  void FailRuns(int n, bool network);
  // Runs from now on hang until killed (or, with false, no longer do).
  void Hang(bool on);
  // Forgets failures and hanging.
  void ResetControl();
  // Installer runs so far, and the process id of the latest (0 before the first).
  int Runs() const;
  long LastPid() const;

 private:
  struct State;
  explicit NeoForgeSide(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void writeControl(int fail, bool network, bool hang);
  std::shared_ptr<State> s_;
};

}  // namespace ovl::testbed
