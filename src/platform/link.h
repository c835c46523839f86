// A second name for an existing file, so that a file can be replaced by rename while its previous
// content stays reachable under another name at every instant.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace ovl::platform {

// Makes to a second name of the file at from; fails when to exists or the file system has no links.
Result<void> Link(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace ovl::platform
