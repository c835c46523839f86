// The game's command line: Java, the JVM arguments (memory, the authlib-injector agent, the pack's
// and the launcher's flags, the version's own), the main class and the game arguments, filled in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mojang/version.h"

namespace ovl::launch {

// The name the game is told it was started by.
inline constexpr const char* kLauncherName = "orvessa-launcher";
// Tells Java to reach a login server on localhost over IPv4.
inline constexpr const char* kPreferIPv4Flag = "-Djava.net.preferIPv6Addresses=false";
// Put before the pack's own JVM arguments.
inline constexpr const char* kDefaultJVMFlags[] = {"-XX:+UseZGC", "-XX:+ZGenerational"};

// The standard directories of a version in a game directory.
struct Dirs {
  std::string Libraries;
  std::string Assets;
  std::string Versions;
  std::string Natives;  // versions/<id>/natives
};

// Fails when the version id would name a folder outside "versions".
Result<Dirs> DirsFor(std::string_view gameDir, std::string_view versionID);

struct BuildOptions {
  const mojang::Version* Version = nullptr;  // the merged version; not owned
  mojang::Env Env{};
  std::string Java{};
  std::string GameDir{};  // also the working directory
  std::string PlayerName{};
  std::string UUID{};  // with or without dashes
  std::string AccessToken{};
  std::string ClientToken{};
  int MemoryMB = 0;                    // 0 or less leaves the heap to Java
  std::vector<std::string> JVMArgs{};  // the pack's
  std::string AuthlibJar{};            // empty for no agent
  std::string AuthURL{};
  std::string ServerAddress{};  // joined at start when not empty
  std::string LauncherName{};
  std::string LauncherVersion{};
  std::string VersionType{};  // empty: the version's own type
  bool PreferIPv4 = false;
};

struct Command {
  std::string Java;
  std::vector<std::string> Args;  // without the executable
  std::string Dir;

  // One line for the log, with every occurrence of the access token masked. Never used to start anything.
  std::string String(std::string_view accessToken) const;
};

// Fails rather than name a file outside the game directory's folders for a hostile version id,
// asset index id or library path.
Result<Command> Build(const BuildOptions& opts);

}  // namespace ovl::launch
