// Writes real tar.gz and ZIP archives from a list of entries, including the odd ones (names that
// climb out, absolute names, links) that the unpacking code must survive.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ovl::testbed {

struct ArchiveEntry {
  enum Type { File, Dir, Link };
  std::string Name;  // stored exactly as given
  Type Kind = File;
  std::string Content{};  // a file's bytes
  std::string Target{};   // a link's target
  unsigned Mode = 0644;
};

// Both abort on failure: the test world cannot go on without its archives.
void WriteTarGz(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries);
// Links become Unix link entries (mode 0120777) whose content is the target.
void WriteZip(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries);

// The entries of a folder under a top folder ("top/..."), directories first in walk order, links kept.
std::vector<ArchiveEntry> EntriesOf(const std::filesystem::path& folder, const std::string& top);

}  // namespace ovl::testbed
