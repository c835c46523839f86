// The version-rule environment of the machine this build runs on, made from the platform's values;
// it lives above the version model so that the model itself knows nothing of the host.
#pragma once

#include "mojang/rules.h"

namespace ovl::launcher {

// This build's rules OS and architecture, without OS version and features.
mojang::Env HostEnv();

}  // namespace ovl::launcher
