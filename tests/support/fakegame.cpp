/*
 * Prepares the fake game for tests in two forms: a ready command line and a version document.
 * FakeGameCommand installs the jar itself, whereas FakeGameVersion touches no files, so a test
 * using it must call InstallFakeGame for the same game directory.
 */
#include "support/fakegame.h"

#include <thread>

namespace ovl::testing {

namespace fs = std::filesystem;

fs::path InstallFakeGame(const fs::path& gameDir, const std::string& id) {
  fs::path jar = gameDir / "versions" / id / (id + ".jar");
  fs::create_directories(jar.parent_path());
  // Overwriting lets a test install into the same directory repeatedly.
  fs::copy_file(OVL_FAKEGAME_JAR, jar, fs::copy_options::overwrite_existing);
  return jar;
}

launch::Command FakeGameCommand(const fs::path& gameDir, std::vector<std::string> extra) {
  fs::path jar = InstallFakeGame(gameDir);
  std::vector<std::string> args = {"-cp",        jar.string(),    "net.minecraft.client.main.Main",
                                   "--username", "Tester",        "--uuid",
                                   kFakeUUID,    "--accessToken", kFakeToken,
                                   "--gameDir",  gameDir.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return {"java", std::move(args), gameDir.string()};
}

mojang::Version FakeGameVersion(std::vector<std::string> extraGameArgs) {
  mojang::Version v;
  v.ID = kFakeVersion;
  v.Type = "release";
  v.MainClass = "net.minecraft.client.main.Main";
  v.AssetIndex = mojang::AssetIndexRef{"17", "", 0, 0, ""};
  // The ${...} placeholders stay literal here; whoever builds the command line from this version
  // has to fill them in.
  std::vector<mojang::Argument> game = {{{"--username", "${auth_player_name}"}, {}},
                                        {{"--uuid", "${auth_uuid}"}, {}},
                                        {{"--accessToken", "${auth_access_token}"}, {}},
                                        {{"--gameDir", "${game_directory}"}, {}},
                                        {{"--version", "${version_name}"}, {}}};
  for (auto& a : extraGameArgs) game.push_back({{std::move(a)}, {}});
  v.Arguments = mojang::Arguments{std::move(game), {{{"-cp", "${classpath}"}, {}}}};
  return v;
}

// The condition is tested before the deadline, so it runs at least once even with a zero bound. A
// slow condition is not interrupted and can overrun the bound. The steady clock keeps wall-clock
// changes from affecting the wait.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace ovl::testing
