// The NeoForge stage: the installer run when needed, and its profile.
#include "launcher/launcher.h"
#include "launcher/product_stages.h"

namespace ovl::launcher {

Result<mojang::Version> ProductStages::installNeoForge(const Launcher&, const Context&, const NeoForgeJob&,
                                                       const NeoForgeProgress&) {
  return Fail(NotBuilt("the NeoForge installation"));
}

}  // namespace ovl::launcher
