// Whole-file reads and the one atomic writer (temporary name, then rename) used by every file we own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace ovl::platform {

Result<std::string> ReadFile(const std::filesystem::path& path);

// Creates path anew for writing with mode. Whatever stands there (a stale file, a link someone
// planted) is removed, never followed or truncated through: the file is made with exclusive create
// and without following links, and a name taken again in between is tried a few more times.
Result<File> CreateFresh(const std::filesystem::path& path, unsigned mode);

// Writes data to path + suffix (made by CreateFresh) with the given mode, syncs it, then renames it
// over path. On failure path is unchanged and the temporary file is gone.
Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode,
                             std::string_view suffix = ".tmp");

}  // namespace ovl::platform
