// The NeoForge stage: the installer run when needed, and its profile.
#include "launcher/launcher.h"
#include "launcher/product_stages.h"
#include "neoforge/neoforge.h"

namespace ovl::launcher {

Result<mojang::Version> ProductStages::installNeoForge(const Launcher& run, const Context& ctx, const NeoForgeJob& job,
                                                       const NeoForgeProgress& progress) {
  // The job brings what differs per installation (cache folder, version, Java); the game folder,
  // downloader and log come from the run.
  neoforge::Installer installer({.GameDir = run.gameDir(),
                                 .CacheDir = job.CacheDir,
                                 .Version = job.Version,
                                 .Java = job.Java,
                                 .Downloader = run.downloader(),
                                 .Log = run.hooks().Log});
  // The profile is loaded only after Install has succeeded, so a failed installation returns its
  // own error and not one about an unreadable profile.
  if (auto r = installer.Install(ctx, progress); !r) return Fail(r.error());
  return installer.LoadProfile();
}

}  // namespace ovl::launcher
