/*
 * Checks what happens to a version document from reading to launch arguments. ParseVersion gives a
 * Version or an error, and EncodeVersion writes one back without its empty fields. Merge lays a
 * child over its parent and leaves both inputs unchanged. GameArgs and JVMArgs then turn the
 * argument lists into plain strings for one Env, using rules to select entries and Substitute to
 * fill in placeholders. The last test covers the version manifest, where versions are looked up by
 * id.
 */
#include "mojang/version.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace ovl::mojang {
namespace {

// Has no features set; tests that need one change a copy.
const Env kWindows{"windows", "x86_64", "", {}};

TEST(Substitute, Table) {
  const Placeholders ph{{"a", "1"}, {"name", "Steve"}, {"loop", "${a}"}, {"empty", ""}};
  struct scase {
    const char* in;
    const char* want;
  };
  // Text is read once from left to right. In "$${a}" the first dollar is plain text, giving "$1",
  // and in "${${a}}" only the inner part is a placeholder, giving "${1}". Unknown names, an empty
  // name, names with a blank or dash and an unclosed brace stay exactly as written, while a known
  // name with an empty value disappears.
  const scase cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"${a}", "1"},
      {"--user=${name}", "--user=Steve"},
      {"${name} and ${unknown}", "Steve and ${unknown}"},
      {"${a}${a}", "11"},
      {"${loop}", "${a}"},  // values are not scanned again
      {"${empty}x", "x"},
      {"${}", "${}"},
      {"${a b}", "${a b}"},
      {"${a", "${a"},
      {"$${a}", "$1"},
      {"${${a}}", "${1}"},
      {"{a}", "{a}"},
      {"${na-me}", "${na-me}"},
      {"tail $", "tail $"},
  };
  for (const auto& c : cases) EXPECT_EQ(Substitute(c.in, ph), c.want) << c.in;
}

TEST(Expand, RulesAndValues) {
  // Rules cover a whole entry, so "--width" and its value appear or vanish together. The entry
  // without values adds nothing, not even an empty string.
  std::vector<Argument> args{
      {{"--a"}, {}},
      {{"--width", "${w}"}, {Rule{"allow", std::nullopt, {{"has_custom_resolution", true}}}}},
      {{"--osx"}, {Rule{"allow", OSRule{"osx", "", ""}, {}}}},
      {{}, {}},
      {{"--b", "${unknown}"}, {}},
  };
  Placeholders ph{{"w", "854"}};
  EXPECT_EQ(Expand(args, ph, kWindows), (std::vector<std::string>{"--a", "--b", "${unknown}"}));
  Env withRes = kWindows;
  withRes.Features["has_custom_resolution"] = true;
  EXPECT_EQ(Expand(args, ph, withRes), (std::vector<std::string>{"--a", "--width", "854", "--b", "${unknown}"}));
}

TEST(Version, GameArgsFromOldStyleText) {
  Version v;
  // The text is split at runs of blanks, tabs and line ends, so the double blanks and the outer
  // ones produce no empty arguments.
  v.MinecraftArguments = "  --username ${auth_player_name}\t--version  ${version_name}\n";
  Placeholders ph{{"auth_player_name", "Alex"}};
  EXPECT_EQ(v.GameArgs(kWindows, ph), (std::vector<std::string>{"--username", "Alex", "--version", "${version_name}"}));
  // An arguments record with JVM entries only does not hide the text.
  v.Arguments = Arguments{{}, {{{"-Dx"}, {}}}};
  EXPECT_EQ(v.GameArgs(kWindows, ph).size(), 4u);
  // With neither game entries nor text the result is empty; unlike the JVM side, there are no
  // defaults for the game.
  v.MinecraftArguments.clear();
  EXPECT_TRUE(v.GameArgs(kWindows, ph).empty());
}

TEST(Version, DefaultJVMArguments) {
  Version v;
  // Arguments is present but its JVM list is empty, which must give the same defaults as a Version
  // without any Arguments.
  v.Arguments = Arguments{{{{"--demo"}, {}}}, {}};
  Placeholders ph{{"natives_directory", "/n"}, {"launcher_name", "L"}, {"launcher_version", "9"}, {"classpath", "a:b"}};
  const std::vector<std::string> want{"-Djava.library.path=/n", "-Dminecraft.launcher.brand=L",
                                      "-Dminecraft.launcher.version=9", "-cp", "a:b"};
  EXPECT_EQ(v.JVMArgs(kWindows, ph), want);
  EXPECT_EQ(Version{}.JVMArgs(kWindows, ph), want);

  Env mac{"osx", "x86_64", "", {}};
  // The default entries tied to one OS or architecture stand before the common ones, so front()
  // finds them.
  EXPECT_EQ(v.JVMArgs(mac, ph).front(), "-XstartOnFirstThread");
  Env x86{"windows", "x86", "", {}};
  EXPECT_EQ(v.JVMArgs(x86, ph).front(), "-Xss1M");

  const auto& defaults = DefaultJVMArguments();
  // ASSERT protects the index below. The class path flag and its value share the last entry.
  ASSERT_EQ(defaults.size(), 6u);
  EXPECT_EQ(defaults[5].Value, (std::vector<std::string>{"-cp", "${classpath}"}));

  // A document with JVM entries of its own gets only those.
  v.Arguments->JVM = {{{"-Dmine"}, {}}};
  EXPECT_EQ(v.JVMArgs(kWindows, ph), (std::vector<std::string>{"-Dmine"}));
}

// An entry is either a bare string or an object with optional rules and a value that is one string
// or a list. All of these forms end up as an Argument with a list of values, so "--one" becomes a
// list of one, and an empty rules list equals none.
TEST(Version, ReadsBothArgumentShapes) {
  auto v = ParseVersion(R"({
    "id": "x", "mainClass": "M",
    "arguments": {
      "game": ["--plain", {"rules": [{"action": "allow", "features": {"f": true}}], "value": "--one"},
               {"rules": [], "value": ["--a", "--b"]}, {"value": "--no-rules"}],
      "jvm": [{"rules": [{"action": "allow", "os": {"name": "windows", "arch": "x86", "version": "^10"}}], "value": ["-X"]}]
    }
  })");
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_TRUE(v->Arguments);
  const auto& g = v->Arguments->Game;
  // Must stop the test on a mismatch, as the next lines index all four entries.
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[0], (Argument{{"--plain"}, {}}));
  EXPECT_EQ(g[1], (Argument{{"--one"}, {Rule{"allow", std::nullopt, {{"f", true}}}}}));
  EXPECT_EQ(g[2], (Argument{{"--a", "--b"}, {}}));
  EXPECT_EQ(g[3], (Argument{{"--no-rules"}, {}}));
  EXPECT_EQ(v->Arguments->JVM[0].Rules[0].OS, (OSRule{"windows", "x86", "^10"}));
}

// Only an entry with exactly one value and no rules is written as a bare string. Two values, a
// rule or no value at all need the object form, whose value is then a list even for a single
// string.
TEST(Version, WritesArgumentsInTheirTwoShapes) {
  Version v;
  v.ID = "x";
  v.Arguments = Arguments{
      {{{"--plain"}, {}}, {{"--a", "--b"}, {}}, {{"--ruled"}, {Rule{"allow", std::nullopt, {{"f", true}}}}}, {{}, {}}},
      {}};
  json::Json got = *json::Parse(EncodeVersion(v));
  // Both sides are compared as parsed JSON, so layout plays no part. The empty JVM list leaves no
  // "jvm" key behind.
  json::Json want = json::Json::parse(R"({
    "id": "x",
    "arguments": {"game": ["--plain", {"value": ["--a", "--b"]},
                           {"rules": [{"action": "allow", "features": {"f": true}}], "value": ["--ruled"]},
                           {"value": []}]}
  })");
  EXPECT_EQ(got, want);
}

TEST(Version, BadArguments) {
  struct bcase {
    const char* name;
    const char* doc;
    const char* message;  // exact text
  };
  // Errors about an entry's own type or its rules start with "argument: ", while errors inside its
  // value come without that prefix. For a bad list element the type named is string, and for a bad
  // value it is the list.
  const bcase cases[] = {
      {"number entry", R"({"arguments": {"game": [5]}})",
       "argument: json: cannot unmarshal number into a value of type mojang.Argument"},
      {"list entry", R"({"arguments": {"jvm": ["-a", ["-b"]]}})",
       "argument: json: cannot unmarshal array into a value of type mojang.Argument"},
      {"null entry", R"({"arguments": {"game": [null]}})",
       "argument: json: cannot unmarshal null into a value of type mojang.Argument"},
      {"rules not a list", R"({"arguments": {"game": [{"rules": {}, "value": "x"}]}})",
       "argument: json: cannot unmarshal object into field Argument.rules of type []mojang.Rule"},
      {"rule of wrong type", R"({"arguments": {"game": [{"rules": [{"action": 1}], "value": "x"}]}})",
       "argument: json: cannot unmarshal number into field Rule.action of type string"},
      {"value a number", R"({"arguments": {"game": [{"rules": [], "value": 3}]}})",
       "json: cannot unmarshal number into a value of type []string"},
      {"value list with a number", R"({"arguments": {"game": [{"value": ["a", 3]}]}})",
       "json: cannot unmarshal number into a value of type string"},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.doc);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().Message(), c.message) << c.name;
  }
  // The reader's own error stays reachable under "argument: ".
  auto v = ParseVersion(R"({"arguments": {"game": [true]}})");
  ASSERT_FALSE(v);
  // Exactly one cause is wrapped, which also makes index 0 valid below.
  ASSERT_EQ(v.error().Unwrap().size(), 1u);
  EXPECT_EQ(v.error().Unwrap()[0].Message(), "json: cannot unmarshal bool into a value of type mojang.Argument");
}

TEST(Version, BadDocuments) {
  // Apart from the unfinished "{", each document is valid JSON with one value of the wrong type,
  // at the top level or deeper. One such value fails the whole document instead of being replaced
  // by a default. A fraction such as 2.5 is not accepted for an integer field.
  const char* docs[] = {
      "[]",
      "{",
      R"({"id": 1})",
      R"({"libraries": {}})",
      R"({"libraries": [{"name": "a", "downloads": {"artifact": {"size": "big"}}}]})",
      R"({"libraries": [{"name": "a", "rules": [{"action": "allow", "features": {"f": "yes"}}]}]})",
      R"({"assetIndex": "17"})",
      R"({"downloads": {"client": 3}})",
      R"({"javaVersion": {"majorVersion": 2.5}})",
  };
  for (const char* d : docs) EXPECT_FALSE(ParseVersion(d)) << d;
}

TEST(Version, NestingTooDeepIsRefused) {
  // The 600 nested lists stand once under a key the reader does not use and once under the
  // arguments, so the depth limit must hold for the whole document and not just for fields that
  // are read.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  for (const std::string& doc :
       {R"({"id": "x", "unread": )" + deep + "}", R"({"id": "x", "arguments": {"game": )" + deep + "}}"}) {
    auto v = ParseVersion(doc);
    ASSERT_FALSE(v);
    EXPECT_TRUE(is(v.error(), json::ErrTooDeep)) << v.error().Message();
  }
}

TEST(Version, NullsAndUnknownKeysAreIgnored) {
  // A null counts as a missing key, so the optional fields stay empty. "MainClass" fills the same
  // field as "mainClass", so the key is matched without regard to case.
  auto v = ParseVersion(R"({"id": "x", "assetIndex": null, "arguments": null, "libraries": null,
                            "logging": {"client": {}}, "MainClass": "M"})");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_FALSE(v->AssetIndex);
  EXPECT_FALSE(v->Arguments);
  EXPECT_EQ(v->MainClass, "M");
}

TEST(Version, WriteOmitsEmptyFields) {
  Version v;
  v.ID = "only-id";
  // Pins the exact text: two blanks of indent and no line end after the closing brace.
  EXPECT_EQ(EncodeVersion(v), "{\n  \"id\": \"only-id\"\n}");
}

// An explicit jar wins, and without one the version's own ID names the jar.
TEST(Version, JarID) {
  EXPECT_EQ((Version{.ID = "neo", .Jar = "1.21.1"}).JarID(), "1.21.1");
  EXPECT_EQ((Version{.ID = "neo"}).JarID(), "neo");
}

Library lib(std::string name) { return Library{.Name = std::move(name)}; }

// Keeps order and repeats, since both are part of what Merge promises.
std::vector<std::string> names(const Version& v) {
  std::vector<std::string> out;
  for (const auto& l : v.Libraries) out.push_back(l.Name);
  return out;
}

TEST(Merge, ChildOverParent) {
  // The parent fills every field the child leaves empty, and its libraries include one pair that
  // differs only in the classifier.
  Version parent{.ID = "1.21.1",
                 .Type = "release",
                 .MainClass = "net.minecraft.client.main.Main",
                 .Assets = "17",
                 .AssetIndex = AssetIndexRef{"17", "s", 1, 2, "u"},
                 .Arguments = Arguments{{{{"--username"}, {}}}, {{{"-cp"}, {}}}},
                 .Libraries = {lib("org.ow2.asm:asm:9.7"), lib("com.mojang:brigadier:1.3.10"),
                               lib("org.lwjgl:lwjgl:3.3.3"), lib("org.lwjgl:lwjgl:3.3.3:natives-linux")},
                 .Downloads = {{"client", Artifact{"", "c", 3, "https://c"}}},
                 .JavaVersion = mojang::JavaVersion{"java-runtime-delta", 21}};
  Version child{.ID = "neoforge-21.1.255",
                .InheritsFrom = "1.21.1",
                .Type = "",
                .MainClass = "cpw.mods.bootstraplauncher.BootstrapLauncher",
                .Arguments = Arguments{{{{"--launchTarget"}, {}}}, {{{"-p"}, {}}}},
                .Libraries = {lib("net.neoforged:bus:8.0.5"), lib("org.ow2.asm:asm:9.8"),
                              lib("net.neoforged:bus:8.0.5"), lib("org.lwjgl:lwjgl:3.3.4")}};
  // Copies taken before the merge, compared at the end to show that neither input was changed.
  const Version childBefore = child, parentBefore = parent;

  Version m = Merge(child, parent);
  EXPECT_EQ(m.ID, "neoforge-21.1.255");
  // Cleared because the parent is now part of the result and must not be merged in again.
  EXPECT_EQ(m.InheritsFrom, "");
  EXPECT_EQ(m.Type, "release");
  EXPECT_EQ(m.MainClass, "cpw.mods.bootstraplauncher.BootstrapLauncher");
  // Neither input names a jar, so the parent's ID is stored here. Without it JarID would fall back
  // to the child's ID.
  EXPECT_EQ(m.Jar, "1.21.1");
  EXPECT_EQ(m.JarID(), "1.21.1");
  EXPECT_EQ(m.Assets, "17");
  EXPECT_EQ(m.AssetIndex, parent.AssetIndex);
  EXPECT_EQ(m.JavaVersion, parent.JavaVersion);
  EXPECT_EQ(m.Downloads, parent.Downloads);
  ASSERT_TRUE(m.Arguments);
  // Argument lists are joined parent first, the reverse of the library order below.
  EXPECT_EQ(m.Arguments->Game, (std::vector<Argument>{{{"--username"}, {}}, {{"--launchTarget"}, {}}}));
  EXPECT_EQ(m.Arguments->JVM, (std::vector<Argument>{{{"-cp"}, {}}, {{"-p"}, {}}}));
  // Child libraries first (repeats kept); a parent library with a child's key is gone whatever its version;
  // the natives classifier is another key and stays.
  EXPECT_EQ(names(m), (std::vector<std::string>{"net.neoforged:bus:8.0.5", "org.ow2.asm:asm:9.8",
                                                "net.neoforged:bus:8.0.5", "org.lwjgl:lwjgl:3.3.4",
                                                "com.mojang:brigadier:1.3.10", "org.lwjgl:lwjgl:3.3.3:natives-linux"}));
  EXPECT_EQ(child, childBefore);
  EXPECT_EQ(parent, parentBefore);
}

TEST(Merge, ChildValuesWin) {
  // Parent and child both set type, jar, assets and the old argument text, so each check below
  // shows which side wins.
  Version parent{.ID = "p", .Type = "release", .Jar = "pj", .Assets = "1", .MinecraftArguments = "--old"};
  Version child{.ID = "c",
                .Type = "modded",
                .Jar = "cj",
                .Assets = "2",
                .AssetIndex = AssetIndexRef{"2", "", 0, 0, ""},
                .MinecraftArguments = "--new",
                .Downloads = {{"client", Artifact{}}},
                .JavaVersion = mojang::JavaVersion{"x", 17}};
  Version m = Merge(child, parent);
  EXPECT_EQ(m.Type, "modded");
  EXPECT_EQ(m.Jar, "cj");
  EXPECT_EQ(m.Assets, "2");
  EXPECT_EQ(m.AssetIndex->ID, "2");
  EXPECT_EQ(m.MinecraftArguments, "--new");
  EXPECT_EQ(m.Downloads.size(), 1u);
  EXPECT_EQ(m.JavaVersion->MajorVersion, 17);
  EXPECT_FALSE(m.Arguments);  // neither had arguments

  // The jar is taken from the child, then from the parent's own jar, and only then from the
  // parent's ID: here "pj" and not "p".
  child.Jar.clear();
  EXPECT_EQ(Merge(child, parent).Jar, "pj");
}

TEST(VersionManifest, FindAndRoundTrip) {
  // The id "1.21.1" appears twice with different addresses, to show that Find returns the first.
  auto m = ParseVersionManifest(R"({
    "latest": {"release": "1.21.4", "snapshot": "25w02a"},
    "versions": [
      {"id": "1.21.1", "type": "release", "url": "https://meta/1.21.1.json", "sha1": "aa", "time": "x"},
      {"id": "1.21", "type": "release", "url": "https://meta/1.21.json", "sha1": "bb"},
      {"id": "1.21.1", "type": "release", "url": "https://meta/dup.json", "sha1": "cc"}
    ]})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Latest.Release, "1.21.4");
  auto ref = m->Find("1.21.1");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->URL, "https://meta/1.21.1.json");
  EXPECT_EQ(m->Find("1.21")->SHA1, "bb");
  // Ids must match in full: a mere prefix finds nothing, and a trailing blank is not trimmed.
  EXPECT_FALSE(m->Find("1.2"));
  EXPECT_FALSE(m->Find("1.21.1 "));

  auto again = ParseVersionManifest(EncodeVersionManifest(*m));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
  // A version entry that is not an object fails the whole manifest.
  EXPECT_FALSE(ParseVersionManifest(R"({"versions": [1]})"));
}

}  // namespace
}  // namespace ovl::mojang
