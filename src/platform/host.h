// Values that depend on the build's own platform, in one place.
#pragma once

#include <filesystem>
#include <string>

namespace ovl::platform {

struct Host {
  const char* Platform;          // bootstrap platform: "linux/amd64"
  const char* RulesOS;           // version-rule OS name: "linux"
  const char* RulesArch;         // version-rule architecture: "x86_64"
  const char* MojangRuntimeKey;  // Mojang runtime index platform key
  const char* AdoptiumOS;
  const char* AdoptiumArch;
  const char* BuildKey;            // launcher build key in the pack manifest
  const char* ClasspathSeparator;  // ":" or ";"
  const char* JavaExecutable;      // relative to a runtime's home
  char PathSeparator;              // of full paths and game-directory layouts
  const char* InstalledExecutable;
};

const Host& ThisHost();

// The default game directory when APPDATA is not set (the game's own convention here).
std::filesystem::path DefaultGameDirWithoutAppData(const std::filesystem::path& home);

}  // namespace ovl::platform
