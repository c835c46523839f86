// What another process holds open, read from /proc: tests that stop a process halfway through writing
// a file find the moment by it.
#pragma once

#include <cstdint>
#include <filesystem>

namespace ovl::testing {

// The size of the largest file without a name (one that is named only once complete) that process
// pid holds open in folder; 0 when it holds none.
uintmax_t UnnamedFileSize(int pid, const std::filesystem::path& folder);

}  // namespace ovl::testing
