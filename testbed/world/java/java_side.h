// The Java side of the test world on its HTTPS server: Mojang's runtime index with one component
// whose runtime is the jlink image of the machine's JDK, and the Adoptium API answering with
// Temurin-like archives of that image (and, for other major versions, a tiny stand-in runtime).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "loopback/server.h"

namespace ovl::testbed {

struct JavaSideOptions {
  std::filesystem::path Runtime;  // jlink image of the machine's JDK
  std::filesystem::path Scratch;  // a folder the side may write archives into
  int Major = 0;                  // the runtime's major version (0: read from Runtime/release)
};

class JavaSide {
 public:
  enum class Archive { TarGz, Zip };

  // Adds the routes to https; aborts when the runtime cannot be read.
  static std::unique_ptr<JavaSide> Add(Server& https, JavaSideOptions o);
  JavaSide(const JavaSide&) = delete;
  JavaSide& operator=(const JavaSide&) = delete;

  static constexpr const char* kComponent = "java-runtime-gamma";
  const std::string& Component() const;
  int Major() const;
  // Mojang's version name of the runtime ("17.0.15").
  const std::string& VersionName() const;
  // Temurin's release name for a major version ("jdk-17.0.15" for the runtime's own).
  std::string ReleaseName(int major) const;
  // The archive's file name for a major version in the kind served now.
  std::string PackageName(int major) const;
  // Which kind of archive the Adoptium answer names from now on (tar.gz at first).
  void Serve(Archive kind);

  // Request paths, for faults and the request log.
  static std::string IndexPath();
  std::string ManifestPath() const;
  std::string FilePath(const std::string& rel) const;  // one runtime file
  static std::string AdoptiumPath(int major);          // without the query
  std::string ArchivePath(int major) const;            // in the kind served now
  // Every runtime file's relative path ("bin/java", ...).
  const std::vector<std::string>& RuntimeFiles() const;

 private:
  struct State;  // shared with the server's handlers, which may outlive this object briefly
  explicit JavaSide(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace ovl::testbed
