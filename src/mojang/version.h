// Mojang's version manifest and version documents (vanilla, and a mod loader profile that inherits
// from one): reading and writing them, arguments with rules and placeholders, and profile merging.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mojang/library.h"
#include "mojang/rules.h"

namespace ovl::mojang {

struct VersionRef {
  std::string ID;
  std::string Type;
  std::string URL;
  std::string SHA1;
  friend bool operator==(const VersionRef&, const VersionRef&) = default;
};

struct VersionManifest {
  struct LatestIDs {
    std::string Release;
    std::string Snapshot;
    friend bool operator==(const LatestIDs&, const LatestIDs&) = default;
  };
  LatestIDs Latest;
  std::vector<VersionRef> Versions;

  // The first entry whose id is exactly id.
  std::optional<VersionRef> Find(std::string_view id) const;
  friend bool operator==(const VersionManifest&, const VersionManifest&) = default;
};

struct AssetIndexRef {
  std::string ID;
  std::string SHA1;
  int64_t Size = 0;
  int64_t TotalSize = 0;
  std::string URL;
  friend bool operator==(const AssetIndexRef&, const AssetIndexRef&) = default;
};

struct JavaVersion {
  std::string Component;
  int MajorVersion = 0;
  friend bool operator==(const JavaVersion&, const JavaVersion&) = default;
};

// One entry of an argument list: a plain string, or values under rules.
struct Argument {
  std::vector<std::string> Value;
  std::vector<Rule> Rules;
  friend bool operator==(const Argument&, const Argument&) = default;
};

struct Arguments {
  std::vector<Argument> Game;
  std::vector<Argument> JVM;
  friend bool operator==(const Arguments&, const Arguments&) = default;
};

// Placeholder name (without "${" and "}") to value.
using Placeholders = std::map<std::string, std::string, std::less<>>;

struct Version {
  std::string ID{};
  std::string InheritsFrom{};
  std::string Type{};
  std::string MainClass{};
  std::string Jar{};
  std::string Assets{};
  std::optional<AssetIndexRef> AssetIndex{};
  std::optional<mojang::Arguments> Arguments{};
  std::string MinecraftArguments{};  // older documents: one space-separated text
  std::vector<Library> Libraries{};
  std::map<std::string, Artifact> Downloads{};
  std::optional<mojang::JavaVersion> JavaVersion{};

  std::vector<std::string> GameArgs(const Env& env, const Placeholders& placeholders) const;
  // The document's JVM arguments, or the default ones when it has none.
  std::vector<std::string> JVMArgs(const Env& env, const Placeholders& placeholders) const;
  // Absolute jar paths of the allowed libraries, without repeats, in document order.
  // Fails when a library's path would leave librariesDir.
  Result<std::vector<std::string>> Classpath(std::string_view librariesDir, const Env& env) const;
  std::vector<LibraryFile> LibraryFiles(const Env& env) const;
  // Id of the version whose client jar is used.
  std::string JarID() const;
  friend bool operator==(const Version&, const Version&) = default;
};

// The JVM arguments of a document that brings none of its own.
const std::vector<Argument>& DefaultJVMArguments();

// Replaces every ${name} whose name is in the map; unknown ones stay verbatim, values are not rescanned.
std::string Substitute(std::string_view text, const Placeholders& placeholders);
// The substituted values of every argument whose rules allow it, in order.
std::vector<std::string> Expand(std::span<const Argument> arguments, const Placeholders& placeholders, const Env& env);

// A child profile (e.g. the mod loader's) applied over its parent; neither input changes.
Version Merge(const Version& child, const Version& parent);

// Reading fails on the first value of a wrong type; an unusable argument entry fails with "argument: ...".
Result<Version> ReadVersion(const json::Json& doc);
Result<Version> ParseVersion(std::string_view text);
json::Ordered VersionJSON(const Version& v);
std::string EncodeVersion(const Version& v);

Result<VersionManifest> ReadVersionManifest(const json::Json& doc);
Result<VersionManifest> ParseVersionManifest(std::string_view text);
json::Ordered VersionManifestJSON(const VersionManifest& m);
std::string EncodeVersionManifest(const VersionManifest& m);

}  // namespace ovl::mojang
