// The product's stage operations. Stages whose packages are not built yet say so plainly
// instead of pretending to succeed.
#include "launcher/launcher.h"

namespace ovl::launcher {
namespace {

// The argument opens the sentence, so it must read as a subject: "the game start" becomes "the
// game start is not built yet".
Error notBuilt(const char* what) { return Errorf("%s is not built yet", what); }

}  // namespace

// No entity tag is passed here, unlike the ProductStages operation of the same name.
Result<pack::Fetched> Launcher::fetchManifest(const Context& ctx, const std::string& url) {
  return pack::Fetch(ctx, *Downloader, url);
}

// Fails without looking at its arguments, so no caller can mistake an empty version for an
// installed one.
Result<mojang::Version> Launcher::vanillaVersion(const Context&, const std::string&) {
  return Fail(notBuilt("the vanilla installation"));
}

Result<std::string> Launcher::ensureJava(const Context&, const mojang::Version&, int) {
  return Fail(notBuilt("the Java runtime installation"));
}

// Gives the same text as vanillaVersion, so the message alone does not tell which of the two was
// called.
Result<void> Launcher::installVanilla(const Context&, const mojang::Version&, const mojang::Env&) {
  return Fail(notBuilt("the vanilla installation"));
}

Result<void> Launcher::installAssets(const Context&, const mojang::Version&) {
  return Fail(notBuilt("the asset installation"));
}

Result<mojang::Version> Launcher::installNeoForge(const Context&, const NeoForgeJob&, const NeoForgeProgress&) {
  return Fail(notBuilt("the NeoForge installation"));
}

Result<void> Launcher::installLibraries(const Context&, const mojang::Version&, const std::string&,
                                        const std::string&, const mojang::Env&) {
  return Fail(notBuilt("the library installation"));
}

// Fails for equal ids too, where ProductStages::placeClientJar returns success at once.
Result<void> Launcher::placeClientJar(const std::string&, const std::string&) {
  return Fail(notBuilt("the client jar placement"));
}

Result<std::string> Launcher::ensureAuthlib(const Context&, const std::filesystem::path&) {
  return Fail(notBuilt("the authlib-injector download"));
}

Result<pack::SyncResult> Launcher::syncPack(const Context& ctx, const pack::Manifest& m,
                                            const std::set<std::string>& disabled, const PlanFunc& plan,
                                            const download::ProgressFunc& progress) {
  // The folder, manifest URL, downloader and index path are all set before Sync, which is the only
  // call made on the syncer; its result and error go back unchanged.
  pack::Syncer s;
  s.Dir = gameDir();
  s.ManifestURL = Settings.ManifestURL;
  s.Downloader = Downloader;
  s.IndexPath = stateDir() / pack::kIndexFile;
  return s.Sync(ctx, m, disabled, plan, progress);
}

// An error and not a null game: by the contract of Stages::launch, success without a game means
// that it was started detached.
Result<std::unique_ptr<launch::Game>> Launcher::Launch(const Prepared&, const launcher::Account&) {
  return Fail(notBuilt("the game start"));
}

}  // namespace ovl::launcher
