// The launch stage: the game process started from the prepared installation.
#include "launcher/launcher.h"
#include "launcher/product_stages.h"

namespace ovl::launcher {

Result<std::unique_ptr<launch::Game>> ProductStages::launch(const Launcher&, const Prepared&, const Account&) {
  return Fail(NotBuilt("the game start"));
}

}  // namespace ovl::launcher
