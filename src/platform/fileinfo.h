// File facts that the pack synchronisation leans on beyond Stat: file identity across names,
// and folder listings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace ovl::platform {

// Both names can be looked up and refer to the same file (same volume and file identity).
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

struct DirEntry {
  std::string Name;
  bool Regular = false;  // a plain file: not a folder, link or device
};

// The entries of a folder, "." and ".." left out, in no particular order.
Result<std::vector<DirEntry>> ReadDir(const std::filesystem::path& path);

}  // namespace ovl::platform
