// Unpacking archives from outside (Java runtimes, native jars) into one folder: whatever names,
// links, modes and sizes an archive declares, nothing is written or linked outside that folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovl::unpack {

// Most bytes that the entries of one archive may declare together.
inline constexpr int64_t kDefaultLimit = int64_t{1} << 30;

struct Options {
  // Where an entry goes below the folder ("/"-separated), or nullopt to skip it. A place that is
  // not a local path is skipped too.
  std::function<std::optional<std::string>(std::string_view name)> Place;
  int64_t Limit = kDefaultLimit;
};

// The ZIP's folders and files; a Unix link entry comes out as a file holding its target.
Result<void> Zip(const std::filesystem::path& archive, const std::filesystem::path& folder, const Options& o);
// The gzip-compressed tar's folders, files and symbolic links; other types are skipped.
Result<void> TarGz(const std::filesystem::path& archive, const std::filesystem::path& folder, const Options& o);

// Both: an entry whose way down passes through a link is skipped, a file is made anew (a link in
// its place is removed, not followed) with the entry's mode less group and world write, and a link
// is made only when its target, walked from where the link stands, stays below the folder without
// passing through another link and without a ".." after a name (where that lands would depend on
// what the name turns out to be). Past Limit declared bytes the archive is refused.

// That rule for a link at place (below folder) pointing to target.
bool LinkAllowed(const std::filesystem::path& folder, std::string_view place, std::string_view target);

}  // namespace ovl::unpack
