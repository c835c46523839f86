// The command line of the NeoForge 21.1.255 profile merged over Mojang's real 1.21.1 document.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "launch/command.h"
#include "mojang/version.h"
#include "support/tempdir.h"

namespace ovl::launch {
namespace {

// Builds the game's launch command from two parsed version documents, one merged over the other,
// and checks the arguments for a Windows and a Linux environment. The documents are loaded and
// merged once, and each platform row then fills its own BuildOptions, which differ only in Env.
// after and split take the flat argument list apart again: one picks the value behind a flag, the
// other cuts a class path or module path at the platform's separator. A document that does not
// parse records a failure and yields an empty Version, so the test still runs on.
mojang::Version load(const char* name) {
  auto v = mojang::ParseVersion(testing::ReadAll(std::string(OVL_TEST_FIXTURES) + "/" + name));
  EXPECT_TRUE(v) << name << ": " << v.error().Message();
  return v ? *v : mojang::Version{};
}

// Empty pieces are kept, so a doubled separator shows up as an empty entry: "a;;b" gives "a", ""
// and "b", and an empty string gives one empty piece. sep must not be empty, or start would never
// advance.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at = s.find(sep); at != std::string::npos; at = s.find(sep, start)) {
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

// The value that follows flag in args.
std::string after(const std::vector<std::string>& args, std::string_view flag) {
  // Only the first occurrence counts. A missing flag and a flag in last place both give an empty
  // string, so a comparison with a non-empty value fails either way.
  auto it = std::find(args.begin(), args.end(), flag);
  return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
}

// foreign is the natives suffix of the other row, which must not reach this row's class path.
struct platformCase {
  mojang::Env env;
  std::string sep;
  std::string native;
  std::string foreign;
};

TEST(RealDocuments, NeoForgeCommandLineOnEachPlatform) {
  const mojang::Version vanilla = load("mojang-1.21.1.json");
  const mojang::Version merged = mojang::Merge(load("neoforge-21.1.255.json"), vanilla);
  const platformCase cases[] = {
      {{"windows", "x86_64", "", {}}, ";", "natives-windows", "natives-linux"},
      {{"linux", "x86_64", "", {}}, ":", "natives-linux", "natives-windows"},
  };
  const std::string token = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.OS);
    BuildOptions o;
    o.Version = &merged;
    o.Env = c.env;
    o.Java = "/rt/bin/java";
    o.GameDir = "/home/p/.orvessa-ov";
    o.PlayerName = "Steve";
    o.UUID = "069a79f4-44e9-4726-a5be-fca90e38aaf5";
    o.AccessToken = token;
    o.ClientToken = "c0ffee";
    o.MemoryMB = 6144;
    o.JVMArgs = {"-XX:+UseZGC", "-Xmx8G", "-Dorvessa.pack=1"};
    o.AuthlibJar = "/home/p/.orvessa-ov/authlib-injector/authlib-injector.jar";
    o.AuthURL = "https://auth.example.test/authlib-injector";
    o.ServerAddress = "play.example.test:25565";
    o.LauncherName = kLauncherName;
    o.LauncherVersion = "1.3.1";
    auto cmd = Build(o);
    ASSERT_TRUE(cmd) << cmd.error().Message();
    const auto& args = cmd->Args;

    // Every placeholder that applies is filled.
    for (const auto& a : args) EXPECT_EQ(a.find("${"), std::string::npos) << a;

    // The class path: no repeats, this platform's natives, nothing the rules exclude, the client jar last.
    const auto cp = split(after(args, "-cp"), c.sep);
    EXPECT_EQ(std::set<std::string>(cp.begin(), cp.end()).size(), cp.size());
    auto with = [&](const std::string& needle) {
      return std::count_if(cp.begin(), cp.end(),
                           [&](const std::string& e) { return e.find(needle) != std::string::npos; });
    };
    // The full name keeps sibling jars out of the count: "lwjgl-glfw-3.3.3-natives-linux.jar" does
    // not contain "lwjgl-3.3.3-natives-linux.jar".
    EXPECT_EQ(with("lwjgl-3.3.3-" + c.native + ".jar"), 1);
    EXPECT_EQ(with(c.foreign), 0);
    EXPECT_EQ(with("natives-macos"), 0);
    EXPECT_EQ(with("java-objc-bridge"), 0);
    EXPECT_EQ(with("asm-9.10.1.jar"), 1);
    EXPECT_EQ(cp.back(), mojang::JoinPath(o.GameDir, "versions/neoforge-21.1.255/neoforge-21.1.255.jar"));

    // NeoForge's module path: the library directory and the separator filled in.
    const auto modules = split(after(args, "-p"), c.sep);
    ASSERT_EQ(modules.size(), 8u);
    EXPECT_EQ(modules[0], mojang::JoinPath(o.GameDir, "libraries") +
                              "/cpw/mods/bootstraplauncher/2.0.2/bootstraplauncher-2.0.2.jar");
    for (const auto& m : modules) EXPECT_TRUE(m.starts_with(mojang::JoinPath(o.GameDir, "libraries") + "/")) << m;
    EXPECT_NE(std::find(args.begin(), args.end(), "-DignoreList=client-extra,neoforge-21.1.255.jar"), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), "-DlibraryDirectory=" + mojang::JoinPath(o.GameDir, "libraries")),
              args.end());
    EXPECT_EQ(after(args, "--add-modules"), "ALL-MODULE-PATH");

    // Launcher flags first, the pack's heap flag dropped, the main class between JVM and game arguments.
    EXPECT_EQ(args[0], "-Xmx6144M");
    EXPECT_EQ(args[1], "-Xms1024M");
    EXPECT_TRUE(args[2].starts_with("-javaagent:"));
    EXPECT_EQ(std::count(args.begin(), args.end(), "-XX:+UseZGC"), 1);
    EXPECT_EQ(std::count(args.begin(), args.end(), "-Xmx8G"), 0);
    // Java reads what stands before the main class as its own options and hands the rest to the
    // program, so this position decides who sees each flag.
    auto main = std::find(args.begin(), args.end(), "cpw.mods.bootstraplauncher.BootstrapLauncher");
    // If the class were absent, main would equal end() and the -cp comparison below would still
    // pass, so the test stops here.
    ASSERT_NE(main, args.end());
    EXPECT_LT(std::find(args.begin(), args.end(), "-cp"), main);
    // An absent flag would also give end(), which lies after main; the value check that follows is
    // what proves the flag is there.
    EXPECT_GT(std::find(args.begin(), args.end(), "--launchTarget"), main);
    EXPECT_EQ(after(args, "--launchTarget"), "forgeclient");
    EXPECT_EQ(after(args, "--fml.neoForgeVersion"), "21.1.255");
    // The UUID was given with dashes and must arrive as 32 bare hex digits.
    EXPECT_EQ(after(args, "--uuid"), "069a79f444e94726a5befca90e38aaf5");
    EXPECT_EQ(after(args, "--assetIndex"), "17");
    EXPECT_EQ(after(args, "--version"), "neoforge-21.1.255");
    EXPECT_EQ(after(args, "--quickPlayMultiplayer"), "play.example.test:25565");
    EXPECT_EQ(after(args, "--accessToken"), token);
    EXPECT_EQ(std::count(args.begin(), args.end(), "--demo"), 0);

    // The heap dump flag is vanilla's Windows-only argument.
    bool heapDump =
        std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("-XX:HeapDumpPath="); });
    EXPECT_EQ(heapDump, c.env.OS == "windows");

    // The arguments carry the token in clear, as checked above; the text form, which is handed the
    // token, must leave it out.
    EXPECT_EQ(cmd->String(token).find(token), std::string::npos);
  }
}

}  // namespace
}  // namespace ovl::launch
