// The pack stage: the game directory synchronised with the manifest.
#include "launcher/launcher.h"
#include "launcher/product_stages.h"

namespace ovl::launcher {

Result<pack::SyncResult> ProductStages::syncPack(const Launcher& run, const Context& ctx, const pack::Manifest& m,
                                                 const std::set<std::string>& disabled, const PlanFunc& plan,
                                                 const download::ProgressFunc& progress) {
  // The options are filled by position, so their order must follow the fields of SyncOptions. The
  // syncer lives for this call only; the index file in the state folder is named anew each time.
  pack::Syncer s(pack::SyncOptions{run.gameDir(), run.settings().ManifestURL, run.downloader(),
                                   run.stateDir() / pack::kIndexFile, run.packIndexAhead()});
  return s.Sync(ctx, m, disabled, plan, progress);
}

}  // namespace ovl::launcher
