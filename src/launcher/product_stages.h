// The product's stage operations, one file per stage.
#pragma once

#include "base/format.h"
#include "launcher/stages.h"

namespace ovl::launcher {

// Launcher calls these through the Stages interface and passes itself as run, which offers
// settings, paths, downloader and progress reporting. The class has no fields, so one operation's
// result reaches the next through Prepare's arguments or through run.
class ProductStages final : public Stages {
 public:
  // An empty etag asks for the full manifest; NotModified in the answer sends LoadManifest to its
  // cached copy.
  Result<pack::Fetched> fetchManifest(const Launcher& run, const Context& ctx, const std::string& url,
                                      const std::string& etag) override;
  Result<mojang::Version> vanillaVersion(const Launcher& run, const Context& ctx, const std::string& id) override;
  // Prepare has already replaced a major of 0, and keeps the returned string as Prepared::Java.
  Result<std::string> ensureJava(const Launcher& run, const Context& ctx, const mojang::Version& vanilla,
                                 int major) override;
  Result<void> installVanilla(const Launcher& run, const Context& ctx, const mojang::Version& v,
                              const mojang::Env& env) override;
  Result<void> installAssets(const Launcher& run, const Context& ctx, const mojang::Version& v) override;
  // Returns the profile unmerged; Prepare lays it over vanilla.
  Result<mojang::Version> installNeoForge(const Launcher& run, const Context& ctx, const NeoForgeJob& job,
                                          const NeoForgeProgress& progress) override;
  Result<void> installLibraries(const Launcher& run, const Context& ctx, const mojang::Version& v,
                                const std::string& stage, const std::string& label, const mojang::Env& env) override;
  Result<void> placeClientJar(const Launcher& run, const std::string& vanillaID, const std::string& mergedID) override;
  Result<std::string> ensureAuthlib(const Launcher& run, const Context& ctx, const std::filesystem::path& dir) override;
  // An error ends Prepare only when the manifest came from the server.
  Result<pack::SyncResult> syncPack(const Launcher& run, const Context& ctx, const pack::Manifest& m,
                                    const std::set<std::string>& disabled, const PlanFunc& plan,
                                    const download::ProgressFunc& progress) override;
  Result<std::unique_ptr<launch::Game>> launch(const Launcher& run, const Prepared& p, const Account& who) override;
};

}  // namespace ovl::launcher
