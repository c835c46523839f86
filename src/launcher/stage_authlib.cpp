// The authlib-injector stage: the agent jar in the game directory.
#include "launcher/launcher.h"
#include "launcher/product_stages.h"

namespace ovl::launcher {

Result<std::string> ProductStages::ensureAuthlib(const Launcher&, const Context&, const std::filesystem::path&) {
  return Fail(NotBuilt("the authlib-injector download"));
}

}  // namespace ovl::launcher
