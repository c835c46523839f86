// The Mojang side of the test world: the version document of the test version with its client jar,
// libraries, native jars, asset index and asset objects, all generated with real digests.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "world/world.h"

namespace ovl::testbed {

struct MojangSide {
  MojangContent Content;
  std::map<std::string, std::string> Documents;  // route -> body, served from memory
};

// Writes the files under www (reusing those of an earlier run with the same options) and builds the
// documents for a server at base ("https://127.0.0.1:PORT").
MojangSide BuildMojangSide(const WorldOptions& o, const std::filesystem::path& www, const std::string& base);

// The SHA-1 of bytes as lower-case hex.
std::string SHA1Hex(const std::string& data);

}  // namespace ovl::testbed
