// The freedesktop base folders that several Linux bodies of the platform layer share.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace ovl::platform::xdg {

// "$XDG_DATA_HOME" when it is an absolute path, else "~/.local/share".
Result<std::filesystem::path> DataHome();

}  // namespace ovl::platform::xdg
