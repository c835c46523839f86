// Writing small ZIP archives (jars) with libzip for the test world and the tests: names are taken
// as given, so archives with unsafe names can be made on purpose.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ovl::testbed {

struct ZipEntry {
  std::string Name;
  std::string Content{};
  bool Dir = false;     // a directory entry (the name gets a trailing "/")
  bool Stored = false;  // no compression
};

// Writes the archive at path (replacing it); aborts the process on failure, as a broken fixture
// would only make every later check meaningless.
void WriteZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

}  // namespace ovl::testbed
