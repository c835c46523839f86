// Libraries of a version document: Maven coordinates, the main and native artifacts a library
// contributes on a machine, and the path layout under the libraries directory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mojang/rules.h"

namespace ovl::mojang {

struct Artifact {
  std::string Path;  // forward slashes, relative to the libraries directory
  std::string SHA1;
  int64_t Size = 0;
  std::string URL;
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

struct LibraryDownloads {
  std::optional<mojang::Artifact> Artifact;
  std::map<std::string, mojang::Artifact> Classifiers;
  friend bool operator==(const LibraryDownloads&, const LibraryDownloads&) = default;
};

struct Extract {
  std::vector<std::string> Exclude;
  friend bool operator==(const Extract&, const Extract&) = default;
};

// One file a library contributes on this machine.
struct LibraryFile : Artifact {
  bool Native = false;  // a native-code jar to be extracted
  std::vector<std::string> Exclude;
  friend bool operator==(const LibraryFile&, const LibraryFile&) = default;
};

struct Coordinate {
  std::string Group;
  std::string ArtifactID;
  std::string Version;
  std::string Classifier;
  std::string Ext;

  // group/with/slashes/artifact/version/artifact-version[-classifier].ext
  std::string Path() const;
  friend bool operator==(const Coordinate&, const Coordinate&) = default;
};

// group:artifact[:version[:classifier]][@ext]; Ext defaults to "jar".
Coordinate ParseCoordinate(std::string_view text);

struct Library {
  std::string Name{};
  std::optional<LibraryDownloads> Downloads{};
  std::string URL{};  // Maven root for libraries without Downloads
  std::vector<Rule> Rules{};
  std::map<std::string, std::string> Natives{};  // OS name to classifier, may hold "${arch}"
  std::optional<mojang::Extract> Extract{};

  // group:artifact:classifier, the identity under which a child profile replaces a parent library.
  std::string Key() const;
  std::optional<Artifact> MainArtifact() const;
  std::optional<Artifact> NativeArtifact(const Env& env) const;
  friend bool operator==(const Library&, const Library&) = default;
};

// Joins a forward-slash relative path to a directory with this platform's separator.
std::string JoinPath(std::string_view dir, std::string_view slashPath);

// Mojang's library server root, with a trailing "/".
std::string DefaultLibraryRoot();

}  // namespace ovl::mojang
