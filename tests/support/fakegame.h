// The fake game (built from testbed/game) placed into a game directory as a version's client jar,
// and the command lines and version documents that start it with the machine's java.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "launch/command.h"
#include "mojang/version.h"

namespace ovl::testing {

inline constexpr const char* kFakeVersion = "fake-1";
inline constexpr const char* kFakeToken = "fake-access-token-1234";
inline constexpr const char* kFakeUUID = "0123456789abcdef0123456789abcdef";

// Copies the fake game's jar to versions/<id>/<id>.jar of gameDir and returns that path.
std::filesystem::path InstallFakeGame(const std::filesystem::path& gameDir, const std::string& id = kFakeVersion);

// java -cp <client jar> <main class> with the arguments the game checks, then extra (e.g. "--fakeExit", "3").
launch::Command FakeGameCommand(const std::filesystem::path& gameDir, std::vector<std::string> extra = {});

// A version whose command line starts the fake game installed under kFakeVersion; extra game arguments
// are appended as they are.
mojang::Version FakeGameVersion(std::vector<std::string> extraGameArgs = {});

// Polls cond until it holds or the bound passes; true when it held.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds bound = std::chrono::seconds(60));

}  // namespace ovl::testing
