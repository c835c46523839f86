// Managed Java runtimes under the game directory: Mojang's runtime for a component, else Eclipse
// Temurin from the Adoptium API, each folder finished by a ".complete" marker.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "download/download.h"

namespace ovl::java {

struct InstallerOptions {
  std::filesystem::path Dir;  // root of the managed runtimes: the game directory's "runtime"
  std::shared_ptr<download::Downloader> Downloader;
  std::function<void(const std::string&)> Log{};  // optional
  std::string RuntimeIndex{};                     // Mojang's runtime index; empty: the endpoints table's
  std::string AdoptiumAPI{};                      // the Adoptium API's base; empty: the endpoints table's
  std::filesystem::path ProbeCache{};             // ProbeCached's file for installed runtimes; empty: none
};

class Installer {
 public:
  explicit Installer(InstallerOptions o);

  // A java executable of exactly that major version: the component's Mojang runtime when one is
  // named, else (or when that fails for any reason but the context's end) Temurin of that major.
  Result<std::string> Ensure(const Context& ctx, const std::string& component, int major,
                             const download::ProgressFunc& progress) const;

 private:
  Result<std::filesystem::path> installed(const Context& ctx, const std::filesystem::path& folder, int major) const;
  Result<std::filesystem::path> installMojang(const Context& ctx, const std::string& component,
                                              const std::filesystem::path& folder,
                                              const download::ProgressFunc& progress) const;
  Result<std::filesystem::path> installAdoptium(const Context& ctx, int major, const std::filesystem::path& folder,
                                                const download::ProgressFunc& progress) const;
  template <class... A>
  void log(std::string_view format, const A&... args) const;

  InstallerOptions o_;
};

// Mojang's runtime index key of an operating system and processor (Go names: "linux", "amd64").
Result<std::string> RuntimeKey(std::string_view os, std::string_view arch);

// The Adoptium query for the newest Temurin JRE of that major version; base empty: the endpoints
// table's Adoptium API.
Result<std::string> AdoptiumURL(int major, std::string_view os, std::string_view arch, std::string_view base = {});

// The package of an Adoptium answer must be a bare file name with a SHA-256 checksum.
Result<void> checkPackage(std::string_view name, std::string_view checksum);

// Where an archive entry lands below the runtime folder ("/"-separated) once its top folder is
// dropped; nullopt for the top folder itself, files beside it, and entries that would climb out.
std::optional<std::string> stripFirst(std::string_view name);

// Unpack a Temurin archive into folder without its top folder, by the rules of unpack: nothing is
// ever written or linked outside folder.
Result<void> extractZip(const std::filesystem::path& archive, const std::filesystem::path& folder);
Result<void> extractTarGz(const std::filesystem::path& archive, const std::filesystem::path& folder);

}  // namespace ovl::java
