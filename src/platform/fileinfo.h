// File facts that the pack synchronisation leans on: one lookup with type, size and the
// modification time in nanoseconds, file identity across names, and folder listings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace ovl::platform {

struct FileStat {
  bool Regular = false;
  bool Dir = false;
  int64_t Size = 0;
  int64_t ModTimeNs = 0;  // since 1970-01-01 UTC
};

// Follows symbolic links. A missing file unwraps to ErrNotExist.
Result<FileStat> StatFile(const std::filesystem::path& path);

// Both names can be looked up and refer to the same file (same volume and file identity).
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

struct DirEntry {
  std::string Name;
  bool Regular = false;  // a plain file: not a folder, link or device
};

// The entries of a folder, "." and ".." left out, in no particular order.
Result<std::vector<DirEntry>> ReadDir(const std::filesystem::path& path);

}  // namespace ovl::platform
