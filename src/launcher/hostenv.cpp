/*
 * Copies the platform's rule values into a new mojang::Env on each call.
 */
#include "launcher/hostenv.h"

#include "platform/host.h"

namespace ovl::launcher {

mojang::Env HostEnv() {
  const auto& h = platform::ThisHost();
  return mojang::Env{h.RulesOS, h.RulesArch, "", {}};
}

}  // namespace ovl::launcher
