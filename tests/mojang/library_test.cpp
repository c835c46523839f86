/*
 * Checks how a library's coordinate text becomes a relative jar path, a download record and
 * finally a class path entry. ParseCoordinate and Path come first, then Library's MainArtifact and
 * NativeArtifact, which build what the download record leaves out from the coordinate. Classpath
 * and LibraryFiles then run over a Version's whole library list for one Env. Expected paths are
 * written with forward slashes and pass through under() where the result uses the platform's
 * separator. The last tests cover paths that leave the library folder, and JoinPath itself.
 */
#include "mojang/library.h"

#include <gtest/gtest.h>

#include "base/endpoints.h"
#include "base/format.h"
#include "base/path.h"
#include "mojang/version.h"
#include "platform/host.h"

namespace ovl::mojang {
namespace {

// Returns the default library server with a slash at its end, so that expected URLs can be made by
// adding a relative path. The endpoint must not be empty, because back() on an empty string is
// undefined.
std::string libRoot() {
  std::string r = GetEndpoints().mojangLibraries;
  return r.back() == '/' ? r : r + "/";
}

// The expected path of slash path p under dir on this platform.
std::string under(std::string dir, std::string p) {
  const char sep = platform::ThisHost().PathSeparator;
  // p is a copy, so it can be rewritten in place. dir keeps its own slashes: with a backslash
  // separator, "/g" and "a/b.jar" give "/g\a\b.jar".
  for (char& c : p)
    if (c == '/') c = sep;
  return dir + sep + p;
}

// Each row checks the parsed parts and then the path built from them. The parts stand in the order
// group, artifact, version, classifier, extension, and the extension is "jar" when the text has no
// "@".
TEST(Coordinate, ParseAndPath) {
  struct ccase {
    const char* text;
    Coordinate want;
    const char* path;
  };
  const ccase cases[] = {
      {"org.ow2.asm:asm:9.7", {"org.ow2.asm", "asm", "9.7", "", "jar"}, "org/ow2/asm/asm/9.7/asm-9.7.jar"},
      {"a.b:c:1:natives-windows@zip", {"a.b", "c", "1", "natives-windows", "zip"}, "a/b/c/1/c-1-natives-windows.zip"},
      {"net.neoforged:mergetool:2.0.0:api",
       {"net.neoforged", "mergetool", "2.0.0", "api", "jar"},
       "net/neoforged/mergetool/2.0.0/mergetool-2.0.0-api.jar"},
      {"g:a", {"g", "a", "", "", "jar"}, "g/a/a-.jar"},
      {"g:a:1:c:extra:more", {"g", "a", "1", "c", "jar"}, "g/a/1/a-1-c.jar"},
      {"g:a:1@tar.gz@zip", {"g", "a", "1@tar.gz", "", "zip"}, "g/a/1@tar.gz/a-1@tar.gz.zip"},
      {"de.oceanlabs.mcp:mcp_config:1.21.1-20240808.144430@zip",
       {"de.oceanlabs.mcp", "mcp_config", "1.21.1-20240808.144430", "", "zip"},
       "de/oceanlabs/mcp/mcp_config/1.21.1-20240808.144430/mcp_config-1.21.1-20240808.144430.zip"},
      {"net.fabricmc:sponge-mixin:0.16.4+mixin.0.8.7",
       {"net.fabricmc", "sponge-mixin", "0.16.4+mixin.0.8.7", "", "jar"},
       "net/fabricmc/sponge-mixin/0.16.4+mixin.0.8.7/sponge-mixin-0.16.4+mixin.0.8.7.jar"},
  };
  for (const auto& c : cases) {
    Coordinate got = ParseCoordinate(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    // A row may leave its path null to check the parse alone; comparing a std::string with a null
    // pointer would be undefined.
    if (c.path) {
      EXPECT_EQ(got.Path(), c.path) << c.text;
    }
  }
}

TEST(Coordinate, PathDropsEmptyElements) {
  // An empty group leaves no leading slash; "a..b" in a group gives an empty element that is dropped.
  EXPECT_EQ((Coordinate{"", "x", "1", "", "jar"}).Path(), "x/1/x-1.jar");
  EXPECT_EQ((Coordinate{"a..b", "x", "1", "", "jar"}).Path(), "a/b/x/1/x-1.jar");
}

// The key joins group, artifact and classifier, without version or extension. Two versions of asm
// therefore share a key, while a natives jar has a different one from its main jar. The second
// colon stays even when the classifier is empty.
TEST(Library, Key) {
  EXPECT_EQ(Library{.Name = "org.ow2.asm:asm:9.7"}.Key(), "org.ow2.asm:asm:");
  EXPECT_EQ(Library{.Name = "org.ow2.asm:asm:9.8"}.Key(), "org.ow2.asm:asm:");
  EXPECT_EQ(Library{.Name = "org.lwjgl:lwjgl:3.3.3:natives-linux"}.Key(), "org.lwjgl:lwjgl:natives-linux");
  EXPECT_EQ(Library{.Name = "a:b:1:c@zip"}.Key(), "a:b:c");
}

TEST(Library, MainArtifact) {
  Artifact explicitArt{"custom/place.jar", "abc", 12, "https://example.test/x.jar"};
  // Same download with no path, so the path must come from the coordinate while the other values
  // are kept.
  Artifact noPath{"", "abc", 12, "https://example.test/x.jar"};
  struct mcase {
    const char* name;
    Library lib;
    std::optional<Artifact> want;
  };
  // A Downloads record without an artifact means there is no main file, so no maven address is
  // made up for it. Only a library with no Downloads record at all gets one: its own URL, or the
  // default server if that is empty, followed by the coordinate path. A slash is added to the root
  // only when it has none.
  const mcase cases[] = {
      {"explicit artifact kept", {.Name = "g:a:1", .Downloads = LibraryDownloads{explicitArt, {}}}, explicitArt},
      {"empty path from coordinate",
       {.Name = "g.h:a:1", .Downloads = LibraryDownloads{noPath, {}}},
       Artifact{"g/h/a/1/a-1.jar", "abc", 12, "https://example.test/x.jar"}},
      {"downloads without artifact", {.Name = "g:a:1", .Downloads = LibraryDownloads{}}, std::nullopt},
      {"downloads with only classifiers",
       {.Name = "g:a:1", .Downloads = LibraryDownloads{std::nullopt, {{"natives-windows", explicitArt}}}},
       std::nullopt},
      {"plain maven on the default server",
       {.Name = "g.h:a:1"},
       Artifact{"g/h/a/1/a-1.jar", "", 0, libRoot() + "g/h/a/1/a-1.jar"}},
      {"plain maven with root without slash",
       {.Name = "g:a:1", .URL = "https://maven.example.test/releases"},
       Artifact{"g/a/1/a-1.jar", "", 0, "https://maven.example.test/releases/g/a/1/a-1.jar"}},
      {"plain maven with root with slash",
       {.Name = "g:a:1", .URL = "https://maven.example.test/"},
       Artifact{"g/a/1/a-1.jar", "", 0, "https://maven.example.test/g/a/1/a-1.jar"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.lib.MainArtifact(), c.want) << c.name;
}

// Natives maps an OS name to a classifier, in which ${arch} stands for 64 or 32. That classifier
// selects an entry in the download record, or else becomes part of a maven path.
TEST(Library, NativeArtifact) {
  Artifact win64{"org/lwjgl/lwjgl-platform/2.9.4/lwjgl-platform-2.9.4-natives-windows-64.jar", "s", 5, "https://x/w64"};
  // The Windows entry brings its own path. The Linux entry has an empty one, so its path is built
  // from the coordinate plus the classifier "natives-linux".
  Library classifiers{.Name = "org.lwjgl:lwjgl-platform:2.9.4",
                      .Downloads = LibraryDownloads{std::nullopt,
                                                    {{"natives-windows-64", win64},
                                                     {"natives-linux", Artifact{"", "l", 3, "https://x/l"}}}},
                      .Natives = {{"windows", "natives-windows-${arch}"}, {"linux", "natives-linux"}}};
  Library maven{.Name = "tv.twitch:twitch-platform:5.16",
                .URL = "https://maven.example.test/root/",
                .Natives = {{"windows", "natives-windows-${arch}"}}};
  Library none{.Name = "g:a:1"};

  struct ncase {
    const char* name;
    // A reference, so the libraries declared above must outlive the table.
    const Library& lib;
    Env env;
    std::optional<Artifact> want;
  };
  // On x86 the classifier becomes "natives-windows-32", which the record does not list. Unlike a
  // missing main artifact, this falls back to the default server instead of giving nothing. An
  // arm64 machine counts as 64. Nothing is returned when Natives has no entry for the OS.
  const ncase cases[] = {
      {"classifier with arch 64", classifiers, {"windows", "x86_64", "", {}}, win64},
      {"classifier path from coordinate",
       classifiers,
       {"linux", "x86_64", "", {}},
       Artifact{"org/lwjgl/lwjgl-platform/2.9.4/lwjgl-platform-2.9.4-natives-linux.jar", "l", 3, "https://x/l"}},
      {"arch 32 without a download entry falls back to maven",
       classifiers,
       {"windows", "x86", "", {}},
       Artifact{"org/lwjgl/lwjgl-platform/2.9.4/lwjgl-platform-2.9.4-natives-windows-32.jar", "", 0,
                libRoot() + "org/lwjgl/lwjgl-platform/2.9.4/lwjgl-platform-2.9.4-natives-windows-32.jar"}},
      {"no entry for the os", classifiers, {"osx", "x86_64", "", {}}, std::nullopt},
      {"maven root with one slash removed",
       maven,
       {"windows", "arm64", "", {}},
       Artifact{"tv/twitch/twitch-platform/5.16/twitch-platform-5.16-natives-windows-64.jar", "", 0,
                "https://maven.example.test/root/tv/twitch/twitch-platform/5.16/"
                "twitch-platform-5.16-natives-windows-64.jar"}},
      {"no natives", none, {"windows", "x86_64", "", {}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.lib.NativeArtifact(c.env), c.want) << c.name;
}

TEST(Version, ClasspathAndLibraryFiles) {
  Artifact a1{"g/a/1/a-1.jar", "s1", 1, "https://x/a-1.jar"};
  // With no URL there is nothing to fetch, so this file belongs on the class path but not in the
  // download list.
  Artifact installed{"net/neoforged/neoforge/21/neoforge-21-client.jar", "s2", 2, ""};
  Version v;
  // On Linux these six entries give three class path entries: the repeat of g:a:1 collapses, the
  // osx-only library is excluded by its rule, and g:nat:1 has natives but no main artifact.
  // Library order is kept.
  v.Libraries = {
      {.Name = "g:a:1", .Downloads = LibraryDownloads{a1, {}}},
      {.Name = "g:osx-only:1",
       .Downloads = LibraryDownloads{Artifact{"g/o/1/o.jar", "", 0, "https://x/o"}, {}},
       .Rules = {Rule{"allow", OSRule{"osx", "", ""}, {}}}},
      {.Name = "g:a:1", .Downloads = LibraryDownloads{a1, {}}},  // repeated: one class path entry
      {.Name = "net.neoforged:neoforge:21:client", .Downloads = LibraryDownloads{installed, {}}},
      {.Name = "g:nat:1",
       .Downloads =
           LibraryDownloads{std::nullopt,
                            {{"natives-linux", Artifact{"g/nat/1/nat-1-natives-linux.jar", "n", 9, "https://x/n"}}}},
       .Natives = {{"linux", "natives-linux"}},
       .Extract = Extract{{"META-INF/"}}},
      {.Name = "g:m:2"},
  };
  Env lin{"linux", "x86_64", "", {}};
  const std::string dir = "/games/ov/libraries";
  EXPECT_EQ(v.Classpath(dir, lin).value(), (std::vector<std::string>{
                                       under(dir, "g/a/1/a-1.jar"),
                                       under(dir, "net/neoforged/neoforge/21/neoforge-21-client.jar"),
                                       under(dir, "g/m/2/m-2.jar"),
                                   }));

  std::vector<LibraryFile> files = v.LibraryFiles(lin);
  // LibraryFiles does not merge repeats, so a1 is listed twice. The native is flagged and carries
  // the extract list of its library.
  std::vector<LibraryFile> want{
      LibraryFile{a1, false, {}},
      LibraryFile{a1, false, {}},
      LibraryFile{Artifact{"g/nat/1/nat-1-natives-linux.jar", "n", 9, "https://x/n"}, true, {"META-INF/"}},
      LibraryFile{Artifact{"g/m/2/m-2.jar", "", 0, libRoot() + "g/m/2/m-2.jar"}, false, {}},
  };
  EXPECT_EQ(files, want);

  // On osx the osx-only library joins in; the linux natives do not.
  Env mac{"osx", "x86_64", "", {}};
  auto cp = v.Classpath(dir, mac).value();
  // The three entries seen on Linux plus the osx-only one, which takes its place in list order and
  // so comes second.
  EXPECT_EQ(cp.size(), 4u);
  EXPECT_EQ(cp[1], under(dir, "g/o/1/o.jar"));
  for (const auto& f : v.LibraryFiles(mac)) EXPECT_FALSE(f.Native);
}

// Each bad library follows a good one, which shows that a single unsafe path fails the whole call
// instead of being left out of the result.
TEST(Classpath, RefusesLibrariesOutsideTheFolder) {
  struct {
    const char* what;
    Library lib;
    // The path the error must name. For coordinates it is already shortened:
    // "g:a:1:../../../../../../x" expands to "g/a/1/a-1-../../../../../../x.jar", where the first
    // four of the five remaining ".." cancel four folders and one is left, giving "../x.jar".
    const char* path;
  } cases[] = {
      {"artifact path",
       {.Name = "g:evil:1", .Downloads = LibraryDownloads{Artifact{"../../../../tmp/evil.jar", "s", 1, "https://x/e"}, {}}},
       "../../../../tmp/evil.jar"},
      {"absolute artifact path",
       {.Name = "g:evil:1", .Downloads = LibraryDownloads{Artifact{"/tmp/evil.jar", "s", 1, "https://x/e"}, {}}},
       "/tmp/evil.jar"},
      {"backslash artifact path",
       {.Name = "g:evil:1", .Downloads = LibraryDownloads{Artifact{"..\\..\\evil.jar", "s", 1, "https://x/e"}, {}}},
       "..\\..\\evil.jar"},
      {"coordinate version", {.Name = "g:a:../../../../../tmp"}, "../../../../../tmp.jar"},
      {"coordinate artifact", {.Name = "g:../../../../x:1"}, "../../../../../x-1.jar"},
      {"coordinate classifier", {.Name = "g:a:1:../../../../../../x"}, "../x.jar"},
  };
  const Env lin{"linux", "x86_64", "", {}};
  for (const auto& c : cases) {
    Version v;
    v.Libraries = {Library{.Name = "g:ok:1"}, c.lib};
    auto cp = v.Classpath("/games/ov/libraries", lin);
    ASSERT_FALSE(cp) << c.what;
    // The error must yield an UnsafePathError that holds the path alone, while the full message
    // also names the library.
    auto* unsafe = as<UnsafePathError>(cp.error());
    ASSERT_NE(unsafe, nullptr) << c.what;
    EXPECT_EQ(unsafe->Path, c.path) << c.what;
    EXPECT_EQ(cp.error().Message(), "library " + c.lib.Name + ": unsafe path " + Quote(c.path)) << c.what;
  }

  // The dots of a group become folders, so ".." there cannot climb.
  Version v;
  // Splitting ".." at its dots leaves only empty elements, and those are dropped from the path.
  v.Libraries = {Library{.Name = "..:a:1"}};
  EXPECT_EQ(v.Classpath("/games/ov/libraries", lin).value(),
            (std::vector<std::string>{under("/games/ov/libraries", "a/1/a-1.jar")}));
}

// Exactly one separator ends up between the two parts, whichever side already has one. An empty
// folder adds none, so the result stays relative, and a folder that is just the separator stays
// the root.
TEST(JoinPath, Separators) {
  const char sep = platform::ThisHost().PathSeparator;
  std::string s(1, sep);
  EXPECT_EQ(JoinPath("dir", "a/b.jar"), "dir" + s + "a" + s + "b.jar");
  EXPECT_EQ(JoinPath("dir" + s, "a"), "dir" + s + "a");
  EXPECT_EQ(JoinPath("dir", "/a"), "dir" + s + "a");
  EXPECT_EQ(JoinPath("", "a/b"), "a" + s + "b");
  EXPECT_EQ(JoinPath(s, "a"), s + "a");
}

}  // namespace
}  // namespace ovl::mojang
