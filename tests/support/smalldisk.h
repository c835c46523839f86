// A small tmpfs mounted for one test, and filled up to order: the full-disk tests' disk. Mounting
// needs root (or CAP_SYS_ADMIN); where it is refused the test skips with the reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/tempdir.h"

namespace ovl::testing {

class SmallDisk {
 public:
  static constexpr int64_t kPage = 4096;

  // A tmpfs of the given size (whole pages) on a fresh folder.
  explicit SmallDisk(int64_t bytes);
  ~SmallDisk();  // unmounts, whatever happened
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return mounted_; }
  // Why the mount was refused, for GTEST_SKIP.
  const std::string& Refused() const { return refused_; }
  const std::filesystem::path& path() const { return mount_; }
  std::filesystem::path operator/(std::string_view name) const { return mount_ / name; }

  // Bytes free, whole pages.
  int64_t Free() const;
  // Takes space with a filler file until exactly `bytes` (rounded down to whole pages) stay free;
  // false when less than that is free already.
  bool LeaveFree(int64_t bytes);
  // Gives the filler's space back.
  void Unfill();

 private:
  TempDir dir_;
  std::filesystem::path mount_;
  bool mounted_ = false;
  std::string refused_;
  int fillers_ = 0;
};

}  // namespace ovl::testing
