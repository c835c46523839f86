/*
 * Turns a version and the player's options into the argument list that starts the game, and
 * renders that list as one line for the log. The directories are worked out first, because the
 * class path and the placeholder table are filled from them. The version's JVM and game arguments
 * are then both resolved against that one table. Version and asset index ids go through SafeJoin
 * before a path made from them is used.
 */
#include "launch/command.h"

#include <algorithm>
#include <unordered_set>

#include "base/format.h"
#include "base/path.h"

namespace ovl::launch {
namespace {

std::string withoutDashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '-') out += c;
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  size_t n = 0;
  for (const auto& p : parts) n += p.size() + sep.size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

Result<Dirs> DirsFor(std::string_view gameDir, std::string_view versionID) {
  Dirs d;
  d.Libraries = mojang::JoinPath(gameDir, "libraries");
  d.Assets = mojang::JoinPath(gameDir, "assets");
  d.Versions = mojang::JoinPath(gameDir, "versions");
  auto versionDir = SafeJoin(d.Versions, versionID);
  if (!versionDir) return Fail(Errorf("version id: %w", versionDir.error()));
  d.Natives = mojang::JoinPath(versionDir->string(), "natives");
  return d;
}

Result<Command> Build(const BuildOptions& opts) {
  const mojang::Version* v = opts.Version;
  if (!v || v->MainClass.empty()) return Fail(Error::New("version has no main class"));
  if (!v->AssetIndex) return Fail(Errorf("version %s has no asset index", v->ID));

  auto found = DirsFor(opts.GameDir, v->ID);
  if (!found) return Fail(found.error());
  const Dirs& dirs = *found;
  // The game opens assets/indexes/<id>.json itself.
  if (auto index = SafeJoin(mojang::JoinPath(dirs.Assets, "indexes"), v->AssetIndex->ID + ".json"); !index)
    return Fail(Errorf("asset index id: %w", index.error()));
  auto libraries = v->Classpath(dirs.Libraries, opts.Env);
  if (!libraries) return Fail(libraries.error());
  std::vector<std::string> classpath = std::move(*libraries);
  // With id 1.20 this is versions/1.20/1.20.jar, placed after the libraries.
  auto clientJar = SafeJoin(dirs.Versions, v->ID + "/" + v->ID + ".jar");
  if (!clientJar) return Fail(Errorf("version id: %w", clientJar.error()));
  classpath.push_back(clientJar->string());

  // A copy, since the caller's options are const; the class path above was resolved without the
  // feature set here.
  mojang::Env env = opts.Env;
  if (!opts.ServerAddress.empty()) env.Features["is_quick_play_multiplayer"] = true;

  // An OS left empty counts as Windows.
  const std::string separator = env.OS == "windows" || env.OS.empty() ? ";" : ":";
  const mojang::Placeholders ph{
      {"auth_xuid", "0"},
      {"user_type", "mojang"},
      {"user_properties", "{}"},
      {"auth_player_name", opts.PlayerName},
      {"version_name", v->ID},
      {"game_directory", opts.GameDir},
      {"assets_root", dirs.Assets},
      {"game_assets", dirs.Assets},
      {"assets_index_name", v->AssetIndex->ID},
      {"auth_uuid", withoutDashes(opts.UUID)},
      {"auth_access_token", opts.AccessToken},
      {"auth_session", opts.AccessToken},
      {"clientid", opts.ClientToken},
      {"version_type", opts.VersionType.empty() ? v->Type : opts.VersionType},
      {"natives_directory", dirs.Natives},
      {"launcher_name", opts.LauncherName},
      {"launcher_version", opts.LauncherVersion},
      {"classpath", join(classpath, separator)},
      {"classpath_separator", separator},
      {"library_directory", dirs.Libraries},
      {"quickPlayMultiplayer", opts.ServerAddress},
  };

  std::vector<std::string> args;
  args.reserve(64);
  // 4096 gives -Xmx4096M and -Xms1024M, while 512 gives 512 for both, so the starting heap never
  // exceeds the maximum.
  if (opts.MemoryMB > 0) {
    args.push_back(Sprintf("-Xmx%dM", opts.MemoryMB));
    args.push_back(Sprintf("-Xms%dM", std::min(opts.MemoryMB, 1024)));
  }
  if (!opts.AuthlibJar.empty() && !opts.AuthURL.empty())
    args.push_back("-javaagent:" + opts.AuthlibJar + "=" + opts.AuthURL);

  // Holds views, so the strings passed to addFlag must outlive its last use, as the named vector
  // of defaults and opts.JVMArgs do.
  std::unordered_set<std::string_view> added;
  // The first of several identical flags keeps its place and later ones are dropped. Without a
  // memory setting, the pack's -Xmx and -Xms pass.
  auto addFlag = [&](const std::string& flag) {
    if (flag.empty() || added.contains(flag)) return;
    // The launcher's memory setting wins over the pack's.
    if (opts.MemoryMB > 0 && (flag.starts_with("-Xmx") || flag.starts_with("-Xms"))) return;
    added.insert(flag);
    args.push_back(flag);
  };
  const std::vector<std::string> defaults(std::begin(kDefaultJVMFlags), std::end(kDefaultJVMFlags));
  for (const std::string& f : defaults) addFlag(f);
  for (const std::string& f : opts.JVMArgs) addFlag(f);

  for (std::string& a : v->JVMArgs(env, ph)) args.push_back(std::move(a));
  if (opts.PreferIPv4) args.push_back(kPreferIPv4Flag);
  // Java takes options before the main class as its own and hands everything after it to the game,
  // so no JVM flag may be added below.
  args.push_back(v->MainClass);
  for (std::string& a : v->GameArgs(env, ph)) args.push_back(std::move(a));

  return Command{opts.Java, std::move(args), opts.GameDir};
}

std::string Command::String(std::string_view accessToken) const {
  std::string line = Java;
  for (const std::string& a : Args) {
    line += ' ';
    line += a;
  }
  // An empty token would match without moving pos, and the loop below would never end.
  if (accessToken.empty()) return line;
  static constexpr std::string_view kMask = "<access token>";
  std::string out;
  out.reserve(line.size());
  size_t pos = 0;
  // For token abc in "x abc y", hit is 2, "x " and the mask are appended, pos becomes 5, and " y"
  // follows after the loop.
  for (size_t hit = line.find(accessToken); hit != std::string::npos; hit = line.find(accessToken, pos)) {
    out.append(line, pos, hit - pos);
    out += kMask;
    pos = hit + accessToken.size();
  }
  out.append(line, pos);
  return out;
}

}  // namespace ovl::launch
