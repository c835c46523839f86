#include "platform/exe.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/format.h"
#include "platform/net.h"

namespace ovl::platform {

Result<std::filesystem::path> Executable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(Errorf("readlink /proc/self/exe: %s", ErrorText(errno)));
  if (static_cast<size_t>(n) >= buf.size()) return Fail(Errorf("readlink /proc/self/exe: path too long"));
  buf.resize(static_cast<size_t>(n));
  // Once an update has put another file in its place, the kernel marks the old name as deleted;
  // the place is still the launcher's.
  constexpr std::string_view deleted = " (deleted)";
  if (buf.ends_with(deleted)) buf.resize(buf.size() - deleted.size());
  return std::filesystem::path(buf);
}

}  // namespace ovl::platform
