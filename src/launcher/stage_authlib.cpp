// The authlib-injector stage: the agent jar in the game directory.
#include "authlib/authlib.h"
#include "launcher/launcher.h"
#include "launcher/product_stages.h"

namespace ovl::launcher {

Result<std::string> ProductStages::ensureAuthlib(const Launcher& run, const Context& ctx,
                                                 const std::filesystem::path& dir) {
  return authlib::Ensure(ctx, *run.downloader(), dir, run.hooks().Log);
}

}  // namespace ovl::launcher
