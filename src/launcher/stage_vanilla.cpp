// The vanilla stages: version document, client jar, libraries, natives and assets.
#include "launcher/launcher.h"
#include "launcher/product_stages.h"

namespace ovl::launcher {

Result<mojang::Version> ProductStages::vanillaVersion(const Launcher&, const Context&, const std::string&) {
  return Fail(NotBuilt("the vanilla installation"));
}

Result<void> ProductStages::installVanilla(const Launcher&, const Context&, const mojang::Version&,
                                           const mojang::Env&) {
  return Fail(NotBuilt("the vanilla installation"));
}

Result<void> ProductStages::installAssets(const Launcher&, const Context&, const mojang::Version&) {
  return Fail(NotBuilt("the asset installation"));
}

Result<void> ProductStages::installLibraries(const Launcher&, const Context&, const mojang::Version&,
                                             const std::string&, const std::string&, const mojang::Env&) {
  return Fail(NotBuilt("the library installation"));
}

Result<void> ProductStages::placeClientJar(const Launcher&, const std::string&, const std::string&) {
  return Fail(NotBuilt("the client jar placement"));
}

}  // namespace ovl::launcher
