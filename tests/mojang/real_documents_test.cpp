// Mojang's real 1.21.1 document and the NeoForge 21.1.255 profile written by its installer.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "mojang/version.h"
#include "support/tempdir.h"

namespace ovl::mojang {
namespace {

// Parses a fixture from the OVL_TEST_FIXTURES folder. It uses EXPECT because the ASSERT macros
// return without a value and cannot stand in a function that returns one. After a failure the test
// is marked as failed and goes on with an empty Version.
Version load(const char* name) {
  auto v = ParseVersion(testing::ReadAll(std::string(OVL_TEST_FIXTURES) + "/" + name));
  // The message after << is evaluated only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(v) << name << ": " << v.error().Message();
  return v ? *v : Version{};
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

TEST(RealDocuments, Vanilla) {
  Version v = load("mojang-1.21.1.json");
  EXPECT_EQ(v.ID, "1.21.1");
  EXPECT_EQ(v.Type, "release");
  EXPECT_EQ(v.MainClass, "net.minecraft.client.main.Main");
  EXPECT_EQ(v.Libraries.size(), 97u);
  ASSERT_TRUE(v.AssetIndex);
  EXPECT_EQ(v.AssetIndex->ID, "17");
  // A SHA-1 written in hex has 40 digits.
  EXPECT_EQ(v.AssetIndex->SHA1.size(), 40u);
  EXPECT_GT(v.AssetIndex->Size, 0);
  ASSERT_TRUE(v.JavaVersion);
  EXPECT_EQ(v.JavaVersion->MajorVersion, 21);
  EXPECT_EQ(v.JavaVersion->Component, "java-runtime-delta");
  ASSERT_TRUE(v.Downloads.contains("client"));
  EXPECT_FALSE(v.Downloads.at("client").URL.empty());
  ASSERT_TRUE(v.Arguments);

  // Quick play joins only with its feature.
  Placeholders ph{{"quickPlayMultiplayer", "play.example.test:25565"}};
  // Not const, because the quick play feature is switched on further down and the same Env is used
  // again.
  Env win{"windows", "x86_64", "", {}};
  auto plain = v.GameArgs(win, ph);
  // With no features set, arguments whose rules require one are left out.
  EXPECT_FALSE(contains(plain, "--quickPlayMultiplayer"));
  EXPECT_FALSE(contains(plain, "--demo"));
  win.Features["is_quick_play_multiplayer"] = true;
  auto joining = v.GameArgs(win, ph);
  auto it = std::find(joining.begin(), joining.end(), "--quickPlayMultiplayer");
  // These two must be ASSERT, since the next check reads the element after the flag. The flag and
  // its value have to be neighbours but separate strings.
  ASSERT_NE(it, joining.end());
  ASSERT_NE(it + 1, joining.end());
  EXPECT_EQ(*(it + 1), "play.example.test:25565");

  // The Windows-only heap dump flag follows the OS rule.
  const std::string heap = "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump";
  EXPECT_TRUE(contains(v.JVMArgs(Env{"windows", "x86_64", "", {}}, {}), heap));
  EXPECT_FALSE(contains(v.JVMArgs(Env{"linux", "x86_64", "", {}}, {}), heap));
}

TEST(RealDocuments, NeoForgeProfile) {
  Version p = load("neoforge-21.1.255.json");
  EXPECT_EQ(p.InheritsFrom, "1.21.1");
  EXPECT_EQ(p.MainClass, "cpw.mods.bootstraplauncher.BootstrapLauncher");
  EXPECT_EQ(p.Libraries.size(), 47u);
  // The profile leaves the asset index to its parent; the merged document in the next test gets it
  // from there.
  EXPECT_FALSE(p.AssetIndex);
}

// Both strings are searched for inside class path entries, so neither may be part of the other.
struct platformCase {
  Env env;
  std::string native;   // classifier suffix of this platform's natives
  std::string foreign;  // a classifier that must be absent
};

TEST(RealDocuments, MergedForEachPlatform) {
  Version vanilla = load("mojang-1.21.1.json");
  Version profile = load("neoforge-21.1.255.json");
  Version m = Merge(profile, vanilla);
  EXPECT_EQ(m.ID, profile.ID);
  // The merged document carries the profile's own ID, yet the game jar is still the one of the
  // parent version.
  EXPECT_EQ(m.JarID(), "1.21.1");
  EXPECT_EQ(m.MainClass, "cpw.mods.bootstraplauncher.BootstrapLauncher");
  ASSERT_TRUE(m.AssetIndex);
  EXPECT_EQ(m.AssetIndex->ID, "17");

  // Every vanilla library whose key NeoForge also ships is replaced.
  std::set<std::string> profileKeys;
  for (const auto& l : profile.Libraries) profileKeys.insert(l.Key());
  size_t replaced = 0;
  // Adds 0 or 1 for each vanilla entry, not for each distinct key, so vanilla entries that share a
  // replaced key all count.
  for (const auto& l : vanilla.Libraries) replaced += profileKeys.contains(l.Key());
  EXPECT_GT(replaced, 0u);
  // With 47 profile and 97 vanilla libraries the merged list holds 144 minus the replaced ones.
  EXPECT_EQ(m.Libraries.size(), profile.Libraries.size() + vanilla.Libraries.size() - replaced);
  // Profile libraries come first and unchanged, so they also come first on the class path.
  for (size_t i = 0; i < profile.Libraries.size(); ++i) EXPECT_EQ(m.Libraries[i], profile.Libraries[i]);

  const platformCase cases[] = {
      {{"windows", "x86_64", "", {}}, "natives-windows", "natives-linux"},
      {{"linux", "x86_64", "", {}}, "natives-linux", "natives-windows"},
  };
  const std::string dir = "/g/libraries";
  for (const auto& c : cases) {
    auto cp = m.Classpath(dir, c.env).value();
    // A set drops repeats, so equal sizes mean that no jar is listed twice.
    std::set<std::string> unique(cp.begin(), cp.end());
    EXPECT_EQ(unique.size(), cp.size()) << c.env.OS;

    // Libraries that the rules exclude are absent, the allowed ones present.
    for (const auto& l : m.Libraries) {
      // Needs a main artifact on every merged library, because reading an empty optional is
      // undefined. The path is joined in the same way as in Classpath, so whole strings can be
      // compared.
      std::string path = JoinPath(dir, l.MainArtifact()->Path);
      EXPECT_EQ(contains(cp, path), c.env.Allowed(l.Rules)) << c.env.OS << " " << l.Name;
    }
    // Counts the entries containing the text. The checks below use 1 for exactly one jar and 0 for
    // none.
    auto named = [&](const std::string& needle) {
      return std::count_if(cp.begin(), cp.end(),
                           [&](const std::string& e) { return e.find(needle) != std::string::npos; });
    };
    // The closing ".jar" keeps longer classifiers out: "natives-windows-arm64.jar" does not
    // contain "natives-windows.jar".
    EXPECT_EQ(named("lwjgl-3.3.3-" + c.native + ".jar"), 1) << c.env.OS;
    EXPECT_EQ(named("lwjgl-glfw-3.3.3-" + c.native + ".jar"), 1) << c.env.OS;
    EXPECT_EQ(named(c.foreign), 0) << c.env.OS;
    EXPECT_EQ(named("-macos"), 0) << c.env.OS;
    EXPECT_EQ(named("java-objc-bridge"), 0) << c.env.OS;
    // The class path uses NeoForge's asm, not vanilla's.
    EXPECT_EQ(named("asm-9.10.1.jar"), 1);

    // Every file to fetch has an address; none is a native to extract (1.21.1 ships natives as plain jars).
    for (const auto& f : m.LibraryFiles(c.env)) {
      EXPECT_FALSE(f.URL.empty()) << f.Path;
      EXPECT_FALSE(f.Native) << f.Path;
    }
  }
}

// Equal values show that encoding loses nothing a Version holds, and equal text shows that a
// second encoding changes nothing. The text is not compared with the fixture, since keys the
// reader does not know are ignored.
TEST(RealDocuments, RoundTrip) {
  for (const char* name : {"mojang-1.21.1.json", "neoforge-21.1.255.json"}) {
    Version v = load(name);
    std::string once = EncodeVersion(v);
    auto again = ParseVersion(once);
    ASSERT_TRUE(again) << name << ": " << again.error().Message();
    EXPECT_EQ(*again, v) << name;
    EXPECT_EQ(EncodeVersion(*again), once) << name;
  }
  // A merged document must survive the same trip, as it combines fields from both sources.
  Version m = Merge(load("neoforge-21.1.255.json"), load("mojang-1.21.1.json"));
  auto again = ParseVersion(EncodeVersion(m));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, m);
}

}  // namespace
}  // namespace ovl::mojang
