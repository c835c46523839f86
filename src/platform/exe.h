// The running program's own file.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace ovl::platform {

// The running executable's path with symbolic links resolved.
Result<std::filesystem::path> Executable();

}  // namespace ovl::platform
