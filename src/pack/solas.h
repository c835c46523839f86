// The one shader-pack patch: an option line appended to the Solas shader's properties, written
// into a fresh copy of the archive whose other entries keep their compressed bytes untouched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace ovl::pack {

inline constexpr std::string_view kSolasPath = "shaderpacks/Solas Shader V3.9.zip";
inline constexpr std::string_view kSolasEntry = "shaders/shaders.properties";
inline constexpr std::string_view kSolasAppend = "\nseparateEntityDraws=true\n";
inline constexpr int64_t kSolasLimit = 1 << 20;

// Rewrites the archive in place through a temporary ".solas-*.zip" beside it; on failure the
// archive is left as it was, and a failed write names it ("write <archive>: the disk is full").
Result<void> patchSolas(const std::filesystem::path& archive);
// Removes the temporary archives that an interrupted patchSolas left in folder.
void removeSolasLeftovers(const std::filesystem::path& folder);

}  // namespace ovl::pack
