/*
 * Makes a hard link: both names then share one file, and an existing target is an error, not
 * replaced.
 */
#include "platform/link.h"

#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace ovl::platform {

Result<void> Link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0)
    return Fail(MakePathError("link", from.string() + " " + to.string(), errno));
  return {};
}

}  // namespace ovl::platform
