/*
 * Runs Build on one small made-up version and compares the resulting command with literal
 * expectations: which paths are refused, the order of the arguments, the heap flags, the
 * placeholders and the error texts. Each test starts from smallVersion and baseOptions and changes
 * just the fields it is about. BuildOptions points at the version instead of holding it, so the
 * version must stay alive until Build returns, and changes made to it after baseOptions still
 * count. The last two tests check that Command::String hides the access token in the printed line
 * while the arguments themselves keep it.
 */
#include "launch/command.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/path.h"
#include "mojang/library.h"
#include "platform/host.h"

namespace ovl::launch {
namespace {

using mojang::Argument;
using mojang::Rule;

// The target system is fixed, whatever machine runs the tests. Class paths are therefore joined
// with ";" even on Linux, while the separators inside each path are the host's, which is why
// expected paths go through p.
const mojang::Env kWindows{"windows", "x86_64", "", {}};

// A small version: one library, one JVM argument with the class path, a quick-play argument.
mojang::Version smallVersion() {
  mojang::Version v;
  v.ID = "pack-1";
  v.Type = "release";
  v.MainClass = "net.example.Main";
  v.AssetIndex = mojang::AssetIndexRef{"17", "", 0, 0, ""};
  // With a name and no download entry, the jar's place has to come from the coordinate: g:a:1
  // becomes g/a/1/a-1.jar under the libraries folder.
  v.Libraries = {mojang::Library{.Name = "g:a:1"}};
  // The first list holds the game's arguments, the second the JVM's. The quick-play flag and its
  // value share one entry, so its rule keeps or drops them together; tests that look at the last
  // argument rely on this entry being the last.
  v.Arguments = mojang::Arguments{{{{"--username"}, {}},
                                   {{"${auth_player_name}"}, {}},
                                   {{"--quickPlayMultiplayer", "${quickPlayMultiplayer}"},
                                    {Rule{"allow", std::nullopt, {{"is_quick_play_multiplayer", true}}}}}},
                                  {{{"-cp", "${classpath}"}, {}}}};
  return v;
}

BuildOptions baseOptions(const mojang::Version& v) {
  BuildOptions o;
  o.Version = &v;
  o.Env = kWindows;
  o.Java = "/rt/bin/java";
  o.GameDir = "/g";
  o.PlayerName = "Steve";
  // The dash is there on purpose: EveryPlaceholder expects it to be gone from auth_uuid.
  o.UUID = "0123-4567";
  o.AccessToken = "tok";
  o.ClientToken = "client";
  return o;
}

// Turns an expected path written with "/" into the host's form: "/g/assets" stays as it is on
// Linux and becomes "\g\assets" where the separator is a backslash. The argument is a copy, so it
// can be edited in place.
std::string p(std::string slash) {
  for (char& c : slash)
    if (c == '/') c = platform::ThisHost().PathSeparator;
  return slash;
}

// Matches whole arguments, not parts of them: a token embedded in a longer argument is not found
// here, nor counted by count.
bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }
long count(const std::vector<std::string>& v, std::string_view s) { return std::count(v.begin(), v.end(), s); }

TEST(DirsFor, Layout) {
  Dirs d = DirsFor("/g", "neoforge-21.1.255").value();
  EXPECT_EQ(d.Libraries, p("/g/libraries"));
  EXPECT_EQ(d.Assets, p("/g/assets"));
  EXPECT_EQ(d.Versions, p("/g/versions"));
  // Of the four folders this is the one that depends on the version id; the other three are shared
  // by all versions of a game folder.
  EXPECT_EQ(d.Natives, p("/g/versions/neoforge-21.1.255/natives"));
}

// Paths are judged after they are put together and cleaned, so the message may differ from the raw
// input. An asset index id gets its ".json" first. The version ../../../../../x of g:a gives
// g/a/../../../../../x/a-../../../../../x.jar; its "a-.." is an ordinary folder name that the next
// ".." removes, and what remains is ../../../../../x.jar.
TEST(Build, RefusesPathsThatLeaveTheGameFolders) {
  struct {
    const char* what;
    void (*spoil)(mojang::Version&);
    const char* msg;
  } cases[] = {
      {"version id", [](mojang::Version& v) { v.ID = "../../etc"; }, "version id: unsafe path \"../../etc\""},
      {"absolute version id", [](mojang::Version& v) { v.ID = "/etc"; }, "version id: unsafe path \"/etc\""},
      {"dot version id", [](mojang::Version& v) { v.ID = ".."; }, "version id: unsafe path \"..\""},
      {"asset index id", [](mojang::Version& v) { v.AssetIndex->ID = "../../../outside"; },
       "asset index id: unsafe path \"../../../outside.json\""},
      {"artifact path",
       [](mojang::Version& v) {
         // The coordinate is harmless here; the bad path stands in the download entry, which is
         // used in place of the one the coordinate would give.
         v.Libraries.push_back(mojang::Library{
             .Name = "g:evil:1",
             .Downloads = mojang::LibraryDownloads{mojang::Artifact{"../../../../tmp/evil.jar", "", 0, ""}, {}}});
       },
       "library g:evil:1: unsafe path \"../../../../tmp/evil.jar\""},
      {"coordinate", [](mojang::Version& v) { v.Libraries.push_back(mojang::Library{.Name = "g:a:../../../../../x"}); },
       "library g:a:../../../../../x: unsafe path \"../../../../../x.jar\""},
  };
  for (const auto& c : cases) {
    // A fresh version for each case, so that the path spoiled by one case cannot cause the error
    // of the next.
    mojang::Version v = smallVersion();
    c.spoil(v);
    auto cmd = Build(baseOptions(v));
    ASSERT_FALSE(cmd) << c.what;
    EXPECT_EQ(cmd.error().Message(), c.msg) << c.what;
    // The type is checked besides the text, so that callers can tell this refusal from other
    // failures without parsing the message.
    EXPECT_NE(as<UnsafePathError>(cmd.error()), nullptr) << c.what;
  }
}

TEST(Build, ExactArgumentOrder) {
  mojang::Version v = smallVersion();
  BuildOptions o = baseOptions(v);
  // Gives two flags: the limit -Xmx4096M and a starting heap of -Xms1024M.
  o.MemoryMB = 4096;
  o.AuthlibJar = "/g/authlib-injector/authlib-injector.jar";
  o.AuthURL = "https://auth.example.test/api";
  o.JVMArgs = {"-Dpack=1"};
  // Its property must stand before the main class: java hands everything after the class name to
  // the program instead of reading it as an option.
  o.PreferIPv4 = true;
  o.ServerAddress = "play.example.test";
  auto cmd = Build(o);
  ASSERT_TRUE(cmd) << cmd.error().Message();
  EXPECT_EQ(cmd->Java, "/rt/bin/java");
  EXPECT_EQ(cmd->Dir, "/g");
  const std::vector<std::string> want{
      "-Xmx4096M",
      "-Xms1024M",
      "-javaagent:/g/authlib-injector/authlib-injector.jar=https://auth.example.test/api",
      "-XX:+UseZGC",
      "-XX:+ZGenerational",
      "-Dpack=1",
      "-cp",
      p("/g/libraries/g/a/1/a-1.jar") + ";" + p("/g/versions/pack-1/pack-1.jar"),
      "-Djava.net.preferIPv6Addresses=false",
      "net.example.Main",
      "--username",
      "Steve",
      "--quickPlayMultiplayer",
      "play.example.test",
  };
  // Compares the whole vector, so an extra, missing or moved argument fails. The order is heap,
  // agent, collector flags, the pack's JVM arguments, the version's JVM arguments, the address
  // preference, the main class and the game's arguments.
  EXPECT_EQ(cmd->Args, want);
}

// The starting heap is the smaller of the limit and 1024 MB: 512 gives -Xms512M, 2048 gives
// -Xms1024M. A positive limit replaces the pack's own -Xmx and -Xms but leaves its other flags,
// such as -Xss2M. With 0 or a negative number no heap flag is added and the pack's stay. In the
// last case the empty string, the second -Dx=1 and the two collector flags already present are
// dropped, which leaves -Dx=1 and -Dy.
TEST(Build, Memory) {
  struct mcase {
    int memory;
    std::vector<std::string> pack;
    std::vector<std::string> want;  // the arguments before the version's own
  };
  const mcase cases[] = {
      {4096, {}, {"-Xmx4096M", "-Xms1024M", "-XX:+UseZGC", "-XX:+ZGenerational"}},
      {512, {}, {"-Xmx512M", "-Xms512M", "-XX:+UseZGC", "-XX:+ZGenerational"}},
      {1024, {"-Xmx2G", "-Xms2G", "-Xss2M"}, {"-Xmx1024M", "-Xms1024M", "-XX:+UseZGC", "-XX:+ZGenerational", "-Xss2M"}},
      {0, {"-Xmx2G", "-Xms512M"}, {"-XX:+UseZGC", "-XX:+ZGenerational", "-Xmx2G", "-Xms512M"}},
      {-5, {}, {"-XX:+UseZGC", "-XX:+ZGenerational"}},
      {2048,
       {"-XX:+UseZGC", "", "-Dx=1", "-Dx=1", "-XX:+ZGenerational", "-Dy"},
       {"-Xmx2048M", "-Xms1024M", "-XX:+UseZGC", "-XX:+ZGenerational", "-Dx=1", "-Dy"}},
  };
  mojang::Version v = smallVersion();
  for (const auto& c : cases) {
    BuildOptions o = baseOptions(v);
    o.MemoryMB = c.memory;
    o.JVMArgs = c.pack;
    auto cmd = Build(o);
    ASSERT_TRUE(cmd);
    // In smallVersion "-cp" is the first of the version's own JVM arguments, so everything before
    // it was put there by Build or came from the pack.
    std::vector<std::string> head(cmd->Args.begin(), std::find(cmd->Args.begin(), cmd->Args.end(), "-cp"));
    EXPECT_EQ(head, c.want) << "memory " << c.memory;
  }
}

TEST(Build, AgentNeedsJarAndURL) {
  struct acase {
    const char* jar;
    const char* url;
    bool agent;
  };
  const acase cases[] = {{"/a.jar", "https://x", true}, {"", "https://x", false}, {"/a.jar", "", false}};
  mojang::Version v = smallVersion();
  for (const auto& c : cases) {
    BuildOptions o = baseOptions(v);
    o.AuthlibJar = c.jar;
    o.AuthURL = c.url;
    auto cmd = Build(o);
    ASSERT_TRUE(cmd);
    // Looks for the prefix because the jar and the URL follow it in the same argument, joined by
    // "=".
    bool found = std::any_of(cmd->Args.begin(), cmd->Args.end(),
                             [](const std::string& a) { return a.starts_with("-javaagent:"); });
    EXPECT_EQ(found, c.agent) << c.jar << " " << c.url;
  }
}

TEST(Build, QuickPlayOnlyWithAnAddress) {
  mojang::Version v = smallVersion();
  BuildOptions o = baseOptions(v);
  auto off = Build(o);
  ASSERT_TRUE(off);
  EXPECT_FALSE(has(off->Args, "--quickPlayMultiplayer"));
  // Checked apart from the flag: a placeholder left behind without its flag would reach the game
  // as a stray argument.
  EXPECT_FALSE(has(off->Args, "${quickPlayMultiplayer}"));
  EXPECT_FALSE(has(off->Args, "-Djava.net.preferIPv6Addresses=false"));

  o.Env.Features["is_quick_play_multiplayer"] = false;  // an address turns it on
  o.ServerAddress = "mc.example.test:25566";
  auto on = Build(o);
  ASSERT_TRUE(on);
  // The quick-play entry ends the game's arguments, so its value is the last of the command. The
  // port stays part of it.
  EXPECT_EQ(on->Args.back(), "mc.example.test:25566");
}

TEST(Build, EveryPlaceholder) {
  mojang::Version v = smallVersion();
  v.Type = "snapshot";
  const std::vector<std::pair<std::string, std::string>> want{
      {"auth_xuid", "0"},
      {"user_type", "mojang"},
      {"user_properties", "{}"},
      {"auth_player_name", "Steve"},
      {"version_name", "pack-1"},
      {"game_directory", "/g"},
      {"assets_root", p("/g/assets")},
      {"game_assets", p("/g/assets")},
      {"assets_index_name", "17"},
      {"auth_uuid", "01234567"},
      {"auth_access_token", "tok"},
      {"auth_session", "tok"},
      {"clientid", "client"},
      {"version_type", "snapshot"},
      {"natives_directory", p("/g/versions/pack-1/natives")},
      {"launcher_name", "orvessa-launcher"},
      {"launcher_version", "1.3.1"},
      {"classpath", p("/g/libraries/g/a/1/a-1.jar") + ";" + p("/g/versions/pack-1/pack-1.jar")},
      {"classpath_separator", ";"},
      {"library_directory", p("/g/libraries")},
      {"quickPlayMultiplayer", "srv:1"},
  };
  // Guards the table itself: an entry added or lost has to be acknowledged here.
  ASSERT_EQ(want.size(), 21u);
  // With the list emptied first, the i-th game argument belongs to the i-th row of the table,
  // which the loop below depends on.
  v.Arguments->Game.clear();
  for (const auto& [name, _] : want) v.Arguments->Game.push_back(Argument{{name + "=${" + name + "}"}, {}});
  v.Arguments->Game.push_back(Argument{{"${resolution_width}"}, {}});  // unknown: kept as it is

  BuildOptions o = baseOptions(v);
  o.LauncherName = "orvessa-launcher";
  o.LauncherVersion = "1.3.1";
  o.ServerAddress = "srv:1";
  auto cmd = Build(o);
  ASSERT_TRUE(cmd);
  // The main class divides the JVM's arguments from the game's; all that follows it is the game's.
  auto main = std::find(cmd->Args.begin(), cmd->Args.end(), "net.example.Main");
  ASSERT_NE(main, cmd->Args.end());
  std::vector<std::string> game(main + 1, cmd->Args.end());
  // Must hold before the loop indexes game. The extra one is the unknown placeholder.
  ASSERT_EQ(game.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(game[i], want[i].first + "=" + want[i].second);
  EXPECT_EQ(game.back(), "${resolution_width}");

  // The caller's version type wins over the document's.
  o.VersionType = "modded";
  auto typed = Build(o);
  ASSERT_TRUE(typed);
  EXPECT_TRUE(has(typed->Args, "version_type=modded"));
}

// An empty system name counts as Windows here, not as the host's.
TEST(Build, ClasspathSeparatorFollowsTheEnvironment) {
  struct scase {
    const char* os;
    const char* sep;
  };
  const scase cases[] = {{"windows", ";"}, {"", ";"}, {"linux", ":"}, {"osx", ":"}};
  mojang::Version v = smallVersion();
  // A single game argument, so that the last of the command is the separator alone.
  v.Arguments->Game = {Argument{{"${classpath_separator}"}, {}}};
  for (const auto& c : cases) {
    BuildOptions o = baseOptions(v);
    o.Env.OS = c.os;
    auto cmd = Build(o);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->Args.back(), c.sep) << c.os;
  }
}

TEST(Build, Failures) {
  // No version is set at all, and the answer is the same as for a version without a main class.
  BuildOptions none;
  EXPECT_EQ(Build(none).error().Message(), "version has no main class");

  mojang::Version v = smallVersion();
  v.MainClass.clear();
  EXPECT_EQ(Build(baseOptions(v)).error().Message(), "version has no main class");

  // Starts over from a whole version: with the main class still cleared, its error would come
  // first and hide the one about the asset index.
  v = smallVersion();
  v.AssetIndex.reset();
  EXPECT_EQ(Build(baseOptions(v)).error().Message(), "version pack-1 has no asset index");
}

// The token is replaced wherever it occurs, also in the middle of an argument. Arguments are
// joined by plain spaces without quoting, as "path with space" shows, so the line is for reading
// and cannot be split back into the arguments.
TEST(Command, StringMasksTheToken) {
  const std::string token = "eyJhbGciOi.secret-token";
  Command c{
      "/rt/bin/java", {"-Dx=1", "--accessToken", token, "--session=token:" + token + ":uuid", "path with space"}, "/g"};
  std::string line = c.String(token);
  EXPECT_EQ(line,
            "/rt/bin/java -Dx=1 --accessToken <access token> --session=token:<access token>:uuid path with space");
  EXPECT_EQ(line.find(token), std::string::npos);

  // Without a token nothing is masked.
  EXPECT_EQ((Command{"java", {"a", "b"}, ""}).String(""), "java a b");
}

TEST(Command, BuiltCommandLogsWithoutToken) {
  mojang::Version v = smallVersion();
  v.Arguments->Game.push_back(Argument{{"--accessToken", "${auth_access_token}"}, {}});
  v.Arguments->Game.push_back(Argument{{"--session=${auth_session}:x"}, {}});
  BuildOptions o = baseOptions(v);
  o.AccessToken = "4fe831d9f11e078392b1be1353810ecc";
  auto cmd = Build(o);
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(has(cmd->Args, o.AccessToken));
  // One and not two: the session argument contains the token too, but count compares whole
  // arguments.
  EXPECT_EQ(count(cmd->Args, o.AccessToken), 1);
  // The masking happens in the text alone; the arguments checked above must carry the real token,
  // or the game could not use it.
  std::string line = cmd->String(o.AccessToken);
  EXPECT_EQ(line.find(o.AccessToken), std::string::npos);
  EXPECT_NE(line.find("--session=<access token>:x"), std::string::npos);
}

}  // namespace
}  // namespace ovl::launch
