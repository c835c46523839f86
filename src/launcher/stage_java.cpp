// The Java stage: a runtime of the required major version.
#include "launcher/launcher.h"
#include "launcher/product_stages.h"

namespace ovl::launcher {

Result<std::string> ProductStages::ensureJava(const Launcher&, const Context&, const mojang::Version&, int) {
  return Fail(NotBuilt("the Java runtime installation"));
}

}  // namespace ovl::launcher
