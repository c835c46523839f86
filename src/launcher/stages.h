// The stages of the preparation pipeline as one interface: the frame (Launcher) calls them in order
// and hands each the run it serves; the product's stages and the tests' own implement it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "download/download.h"
#include "launch/game.h"
#include "mojang/rules.h"
#include "mojang/version.h"
#include "pack/manifest.h"
#include "pack/sync.h"

namespace ovl::launcher {

class Launcher;
struct Prepared;
struct Account;

// What the mod loader's installer needs.
struct NeoForgeJob {
  std::filesystem::path CacheDir;
  std::string Version;
  std::string Java;
};
using NeoForgeProgress = std::function<void(const std::string& label, const download::Progress* p, double fraction)>;
using PlanFunc = std::function<void(const pack::Plan&)>;

// Each operation gets the run (its settings, downloader, folders and hooks) as its first argument.
class Stages {
 public:
  virtual ~Stages() = default;

  // With the entity tag of the cached copy, the answer may be that the copy is current.
  virtual Result<pack::Fetched> fetchManifest(const Launcher& run, const Context& ctx, const std::string& url,
                                              const std::string& etag) = 0;
  virtual Result<mojang::Version> vanillaVersion(const Launcher& run, const Context& ctx, const std::string& id) = 0;
  virtual Result<std::string> ensureJava(const Launcher& run, const Context& ctx, const mojang::Version& vanilla,
                                         int major) = 0;
  virtual Result<void> installVanilla(const Launcher& run, const Context& ctx, const mojang::Version& v,
                                      const mojang::Env& env) = 0;
  virtual Result<void> installAssets(const Launcher& run, const Context& ctx, const mojang::Version& v) = 0;
  // Runs the installer when needed and returns its profile.
  virtual Result<mojang::Version> installNeoForge(const Launcher& run, const Context& ctx, const NeoForgeJob& job,
                                                  const NeoForgeProgress& progress) = 0;
  virtual Result<void> installLibraries(const Launcher& run, const Context& ctx, const mojang::Version& v,
                                        const std::string& stage, const std::string& label, const mojang::Env& env) = 0;
  virtual Result<void> placeClientJar(const Launcher& run, const std::string& vanillaID,
                                      const std::string& mergedID) = 0;
  virtual Result<std::string> ensureAuthlib(const Launcher& run, const Context& ctx,
                                            const std::filesystem::path& dir) = 0;
  virtual Result<pack::SyncResult> syncPack(const Launcher& run, const Context& ctx, const pack::Manifest& m,
                                            const std::set<std::string>& disabled, const PlanFunc& plan,
                                            const download::ProgressFunc& progress) = 0;
  // Starts the game; no game when it was started detached.
  virtual Result<std::unique_ptr<launch::Game>> launch(const Launcher& run, const Prepared& p, const Account& who) = 0;
};

// The product's stages.
std::shared_ptr<Stages> NewStages();

}  // namespace ovl::launcher
