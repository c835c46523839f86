// The vanilla installation's helpers shared by its stages: where a version's files go in the game
// directory (every name from a document passes the safe join), the library download items, and
// the extraction of native jars.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "download/download.h"
#include "mojang/rules.h"
#include "mojang/version.h"

namespace ovl::launcher {

class Launcher;

// versions/<id>/<id><ext> in the game directory; fails when the id is not one safe folder name.
Result<std::filesystem::path> versionFile(const std::filesystem::path& gameDir, std::string_view id,
                                          std::string_view ext);

// One download item per library file of the version on this machine, in order; fails when a
// library path would leave the libraries folder.
Result<std::vector<download::Item>> libraryItems(const Launcher& run, const mojang::Version& v, const mojang::Env& env);

// Extracts every native jar of the version into versions/<id>/natives, overwriting what is there.
Result<void> extractNatives(const Launcher& run, const mojang::Version& v, const mojang::Env& env);

// Copies the jar's entries into dest by the rules of unpack: directories, names with "..", names
// that could leave dest and names starting with an excluded prefix are skipped.
Result<void> extractJar(const std::filesystem::path& jar, const std::filesystem::path& dest,
                        const std::vector<std::string>& exclude);

}  // namespace ovl::launcher
