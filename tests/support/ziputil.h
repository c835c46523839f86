// Test helpers for real ZIP archives: built with Debian's zip, inspected with libzip, checked with unzip -t.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ovl::pack::testzip {

struct Entry {
  std::string name;
  uint32_t crc = 0;
  int32_t method = 0;
  uint64_t size = 0;
  std::string raw;      // the stored (compressed) bytes
  std::string content;  // the uncompressed bytes
  std::string comment;
  std::string centralExtra;  // central extra fields, concatenated as id, length, data
};

struct Archive {
  std::string comment;
  std::vector<Entry> entries;
};

// Zips the given files (name -> content) with the zip program; names ending in ".png" are stored.
void Build(const std::filesystem::path& zipPath, const std::map<std::string, std::string>& files,
           const std::string& comment = "");
Archive Read(const std::filesystem::path& zipPath);
// True when "unzip -tq" finds no error.
bool UnzipTest(const std::filesystem::path& zipPath);

}  // namespace ovl::pack::testzip
