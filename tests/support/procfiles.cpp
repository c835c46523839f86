#include "support/procfiles.h"

#include <algorithm>
#include <string>

namespace ovl::testing {

uintmax_t UnnamedFileSize(int pid, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  uintmax_t most = 0;
  // Such a file shows as "<folder>/#<inode> (deleted)".
  const std::string prefix = (folder / "#").string();
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code fec;
    const std::string target = fs::read_symlink(fd.path(), fec).string();
    if (fec || !target.starts_with(prefix) || !target.ends_with(" (deleted)")) continue;
    if (auto n = fs::file_size(fd.path(), fec); !fec) most = std::max(most, n);  // through the link to the file
  }
  return most;
}

}  // namespace ovl::testing
