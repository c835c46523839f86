/*
 * Supplies this platform's fixed names and path conventions, built once, and the default game
 * folder inside a given home directory.
 */
#include "platform/host.h"

namespace ovl::platform {

const Host& ThisHost() {
  static const Host h{
      "linux/amd64", "linux", "x86_64",           "linux", "linux", "x64", "linux-amd64", ":",
      "bin/java",    '/',     "orvessa-launcher",
  };
  return h;
}

std::filesystem::path DefaultGameDirWithoutAppData(const std::filesystem::path& home) { return home / ".orvessa-ov"; }

}  // namespace ovl::platform
