// Whole-file reads and the one atomic writer (temporary name, then rename) used by every file we own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovl::platform {

Result<std::string> ReadFile(const std::filesystem::path& path);

// Writes data to path + suffix with the given mode, syncs it, then renames it over path.
// On failure path is unchanged and the temporary file is gone.
Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode,
                             std::string_view suffix = ".tmp");

}  // namespace ovl::platform
