/*
 * Pins which manifests Parse accepts, the exact text of its refusals, and the rules for file paths
 * and file URLs. Small builders produce valid documents, into which a case puts one fault, or two
 * to show which is reported first. Raw text replaces the builders where the bytes matter, as with
 * broken JSON or a member name given twice, which a JSON object could not hold. The last test
 * sends each text through Parse in two forms and demands the same outcome, so that the faster way
 * of reading cannot drift from the full one.
 */
#include "pack/manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace ovl::pack {
namespace {

using nlohmann::json;

// Has exactly the 128 characters a digest must have, so an entry built with it fails only for what
// a test changes.
const std::string kDigest(128, 'a');

// Returns an entry that passes as it stands, provided the path does. Tests break it afterwards by
// overwriting or erasing a single member.
json file(std::string path, std::string side = "client") {
  return {{"path", path}, {"sha512", kDigest}, {"size", 3}, {"url", "files/" + path}, {"side", side}};
}

// Takes the format separately so that a case can pair a bad format with bad files and show which
// is checked first.
std::string manifest(json files, int format = 1) {
  return json{{"format", format}, {"pack_version", "1.0"}, {"files", files}}.dump();
}

// The file list is empty, so nothing but the version can cause a refusal.
std::string withNeoForge(std::string version) {
  return json{{"format", 1}, {"neoforge", version}, {"files", json::array()}}.dump();
}

// The first entry leaves out its side, which must read as the empty string, and its size of
// 5000000000 is above the 32-bit maximum of 4294967295, so a narrower field would fail here. The
// launcher and unknown members must not make the document fail.
TEST(Parse, ReadsEveryField) {
  json doc = {
      {"format", 1},
      {"pack_version", "2.4"},
      {"minecraft", "1.21.1"},
      {"neoforge", "21.1.252"},
      {"java", 21},
      {"auth", {{"authlib_injector_url", "https://auth.example/authlib-injector"}}},
      {"server", {{"name", "Orvessa"}, {"address", "play.example:25566"}}},
      {"jvm_args", {"-XX:+UseG1GC", "-Dx=y"}},
      {"news_url", "https://news.example/feed.json"},
      {"signup_url", "https://auth.example/signup"},
      {"portrait_url", "https://portraits.example/"},
      {"launcher", {{"linux-amd64", {{"version", "9.9.9"}}}}},
      {"unknown", true},
      {"files",
       {{{"path", "mods/a.jar"},
         {"sha512", std::string(128, 'B')},
         {"size", 5000000000LL},
         {"url", "mods/a.jar"},
         {"optional", true}},
        file("server/only.cfg", "server"),
        file("config/c.toml", "both"),
        file("mods/odd.jar", "Client")}},
  };
  auto m = Parse(doc.dump());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Format, 1);
  EXPECT_EQ(m->PackVersion, "2.4");
  EXPECT_EQ(m->Minecraft, "1.21.1");
  EXPECT_EQ(m->NeoForge, "21.1.252");
  EXPECT_EQ(m->Java, 21);
  EXPECT_EQ(m->Auth.AuthlibInjectorURL, "https://auth.example/authlib-injector");
  EXPECT_EQ(m->Server.Name, "Orvessa");
  EXPECT_EQ(m->Server.Address, "play.example:25566");
  EXPECT_EQ(m->JVMArgs, (std::vector<std::string>{"-XX:+UseG1GC", "-Dx=y"}));
  EXPECT_EQ(m->NewsURL, "https://news.example/feed.json");
  EXPECT_EQ(m->SignupURL, "https://auth.example/signup");
  EXPECT_EQ(m->PortraitURL, "https://portraits.example/");
  ASSERT_EQ(m->Files.size(), 4u);
  EXPECT_EQ(m->Files[0].Size, 5000000000LL);
  EXPECT_TRUE(m->Files[0].Optional);
  EXPECT_EQ(m->Files[0].Side, "");

  // Sides compare exactly: "Client" is not a client side.
  auto client = m->ClientFiles();
  // Of four parsed files two remain: the one without a side and the one marked both. Being
  // optional does not exclude a file, and the manifest's order is kept.
  ASSERT_EQ(client.size(), 2u);
  EXPECT_EQ(client[0].Path, "mods/a.jar");
  EXPECT_EQ(client[1].Path, "config/c.toml");
}

// The order of checks is part of what is tested. The format comes before the files, so format 2
// with the path ../x reports the format. Files are then judged in turn, so a missing url in the
// first wins over an unsafe path in the second. Within one file the path is judged before the
// digest, as a:b with the digest x shows. Server entries are held to the same path rules although
// a client does not want them.
TEST(Parse, RefusesByFirstFailingRule) {
  json shortDigest = file("mods/b.jar");
  shortDigest["sha512"] = std::string(127, 'a');
  // Right length but not hexadecimal; this one is expected to parse, unlike its two neighbours.
  json nonHex = file("mods/c.jar");
  nonHex["sha512"] = std::string(128, 'z');
  json noURL = file("mods/d.jar");
  noURL.erase("url");
  struct {
    const char* name;
    std::string doc;
    // Compared whole, so changing the wording of a refusal means changing it here too. For a
    // duplicate the message gives the later spelling: mods/A.jar followed by mods/a.jar names
    // mods/a.jar.
    std::string msg;
  } cases[] = {
      {"newer format", manifest(json::array(), 2),
       "manifest: format 2 needs a newer launcher (this one reads format 1); please update the launcher"},
      {"format zero", manifest(json::array(), 0), "manifest: unsupported format 0 (this launcher reads format 1)"},
      {"negative format", manifest(json::array(), -3),
       "manifest: unsupported format -3 (this launcher reads format 1)"},
      {"no format", json{{"files", json::array()}}.dump(),
       "manifest: unsupported format 0 (this launcher reads format 1)"},
      {"format before files", manifest(json::array({file("../x")}), 2),
       "manifest: format 2 needs a newer launcher (this one reads format 1); please update the launcher"},
      {"case duplicate", manifest({file("mods/A.jar"), file("mods/a.jar")}), "manifest: duplicate path \"mods/a.jar\""},
      {"non-ASCII case duplicate", manifest({file("mods/\u00c4ther.jar"), file("mods/\u00e4ther.jar")}),
       "manifest: duplicate path \"mods/\u00e4ther.jar\""},
      {"unsafe server entry", manifest({file("mods/a.jar"), file("../../evil.sh", "server")}),
       "manifest: unsafe path \"../../evil.sh\""},
      {"short digest", manifest({shortDigest}), "manifest: mods/b.jar: sha512 must be 128 hex characters"},
      {"missing url", manifest({noURL}), "manifest: mods/d.jar: missing url"},
      {"earlier file decides", manifest({noURL, file("a\\b")}), "manifest: mods/d.jar: missing url"},
      {"path before digest", manifest({json{{"path", "a:b"}, {"sha512", "x"}}}), "manifest: unsafe path \"a:b\""},
      // Names that end up in file names, and the launcher's own folder.
      {"neoforge version climbs out", withNeoForge("1/../../../../outside"),
       "manifest: neoforge version \"1/../../../../outside\" may hold only letters, digits, \".\", \"-\" and \"+\""},
      {"neoforge version with a backslash", withNeoForge("21.1.252\\..\\x"),
       "manifest: neoforge version \"21.1.252\\\\..\\\\x\" may hold only letters, digits, \".\", \"-\" and \"+\""},
      {"neoforge version of dots", withNeoForge(".."),
       "manifest: neoforge version \"..\" may hold only letters, digits, \".\", \"-\" and \"+\""},
      {"neoforge version with a query", withNeoForge("21.1.252?x=1"),
       "manifest: neoforge version \"21.1.252?x=1\" may hold only letters, digits, \".\", \"-\" and \"+\""},
      {"state folder", manifest({file(".ov-launcher/pack-index.json")}),
       "manifest: \".ov-launcher/pack-index.json\" is in the launcher's own folder .ov-launcher"},
      {"state folder in other letter case", manifest({file("mods/a.jar"), file(".OV-Launcher/cache/x.jar", "server")}),
       "manifest: \".OV-Launcher/cache/x.jar\" is in the launcher's own folder .ov-launcher"},
      {"state folder itself", manifest({file(".ov-launcher")}),
       "manifest: \".ov-launcher\" is in the launcher's own folder .ov-launcher"},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.doc);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Message(), c.msg) << c.name;
  }
  // Only the length of a digest is checked here; the download finds a wrong one.
  EXPECT_TRUE(Parse(manifest({nonHex})));
  // A manifest with no files is valid, and so is one without a neoforge member, since this builder
  // writes none.
  EXPECT_TRUE(Parse(manifest(json::array())));
  // The empty version passes, while one made only of dots is refused above even though the dot is
  // an allowed character.
  for (const char* v : {"", "21.1.252", "21.0.5-beta+build.7", "1.21.1-pre1"}) EXPECT_TRUE(Parse(withNeoForge(v))) << v;
  // Only the first element names the launcher's folder.
  EXPECT_TRUE(Parse(manifest({file("config/.ov-launcher/x.toml"), file(".ov-launcher2/y")})));
}

// Separates text that is not JSON from JSON of the wrong shape. Only the first gets the invalid
// JSON prefix; the second names the JSON type found, the field and the type expected there.
TEST(Parse, DecodingErrors) {
  auto broken = Parse("{\"format\": 1,");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("manifest: invalid JSON: ")) << broken.error().Message();
  // The underlying error must stay reachable through Unwrap, not just be copied into the message.
  EXPECT_FALSE(broken.error().Unwrap().empty());

  // A field inside a list is named without its index, so a bad size in the first file is reported
  // as Manifest.files.size.
  struct {
    std::string doc;
    std::string msg;
  } cases[] = {
      {"[1]", "manifest: json: cannot unmarshal array into a value of type Manifest"},
      {R"({"format":"1"})", "manifest: json: cannot unmarshal string into field Manifest.format of type int64"},
      {R"({"format":1,"files":{}})",
       "manifest: json: cannot unmarshal object into field Manifest.files of type []File"},
      {R"({"format":1,"files":[{"path":"a","size":"big"}]})",
       "manifest: json: cannot unmarshal string into field Manifest.files.size of type int64"},
      // Nesting is refused where it goes too deep, read or not, before the rest is looked at.
      {std::string(8 << 20, '['), "manifest: json: nesting too deep"},
      {R"({"format":1,"pack_version":"1.0","files":[],"unread":)" + std::string(600, '[') + std::string(600, ']') + "}",
       "manifest: json: nesting too deep"},
  };
  // The eight million brackets of the deep case are never closed, yet the expected message is
  // about nesting, so the depth check has to stop the reading before the end of the text is
  // reached.
  for (const auto& c : cases) {
    auto m = Parse(c.doc);
    ASSERT_FALSE(m) << c.doc;
    EXPECT_EQ(m.error().Message(), c.msg);
  }
}

TEST(CheckPath, Rules) {
  // Many of these sit just outside a rule: COM0, LPT10, console and auxiliary resemble Windows
  // device names without being refused, x..y has dots inside a name rather than as a whole
  // element, and the last holds bytes that are not valid UTF-8.
  const char* good[] = {"mods/a.jar", "config/.hidden", "shaderpacks/Solas Shader V3.9.zip",
                        "a",          "COM0.txt",       "LPT10",
                        "console",    "auxiliary.cfg",  "config/ünïcode.toml",
                        "a/b/c/d.e",  "x..y",           "mods/\xff\xfe.jar"};
  for (const char* p : good) EXPECT_TRUE(CheckPath(p)) << p;
  // Device names are refused in any letter case and with any extension: com1.tar.gz counts as
  // com1, and aux .json as aux despite the space before the dot. An element may not end in a dot
  // or a space either, and control characters are refused, including 0x7f.
  const char* bad[] = {"",          "/etc/passwd", "a\\b",      "C:x",         "mods/a:b.jar", "a//b",   "./a",
                       "a/./b",     "a/../b",      "a/",        ".",           "..",           "../a",   "config/x.",
                       "config/x ", "a<b",         "a>b",       "a\"b",        "a|b",          "a?b",    "a*b",
                       "con.txt",   "mods/Nul",    "aux .json", "com1.tar.gz", "LPT9",         "CONIN$", "conout$.log",
                       "a\tb",      "a\x7f",       "x/\x01y"};
  // The expected text goes through Quote, so paths with quotes, backslashes or control characters
  // need no escaping by hand.
  for (const char* p : bad) {
    auto r = CheckPath(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Message(), "manifest: unsafe path " + Quote(p));
  }
}

// A relative reference replaces what follows the last slash of the base path: mods/a.jar against
// /pack/manifest.json gives /pack/mods/a.jar. With ../b.jar one more folder goes, leaving /b.jar,
// and the base's query v=2 is dropped. A reference starting with two slashes takes only the scheme
// from the base.
TEST(ResolveURL, Cases) {
  struct {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://pack.example/pack/manifest.json", "mods/a.jar", "https://pack.example/pack/mods/a.jar"},
      {"https://pack.example/pack/manifest.json", "/files/a.jar", "https://pack.example/files/a.jar"},
      {"https://pack.example/pack/manifest.json", "https://cdn.example/x/a.jar?sig=1",
       "https://cdn.example/x/a.jar?sig=1"},
      {"http://127.0.0.1:8080/pack/manifest.json?v=2", "../b.jar", "http://127.0.0.1:8080/b.jar"},
      {"https://pack.example/pack/manifest.json", "//mirror.example/a.jar", "https://mirror.example/a.jar"},
  };
  for (const auto& c : cases) {
    auto r = ResolveURL(c.base, c.ref);
    ASSERT_TRUE(r) << c.ref << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
  // A usable base does not rescue a malformed reference; the error quotes the reference.
  auto bad = ResolveURL("https://pack.example/m.json", "http://a b/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parse \"http://a b/x\": invalid character \" \" in host name");
}

// The same text with an unknown first member whose name has an escape: no meaning added, but read
// by the full decoder rather than the quick one.
std::string throughFullDecoder(std::string_view text) {
  // The text needs a brace that opens an object with at least one member, because the inserted
  // piece ends in a comma. Being a raw literal, it keeps its backslash, so the escape reaches the
  // parser.
  size_t brace = text.find('{');
  return std::string(text.substr(0, brace + 1)) + R"("\u007a": 0, )" + std::string(text.substr(brace + 1));
}

// The table records no expected results, only that both readings must agree on success, on the
// parsed value and, where it can be compared, on the message. A new case therefore needs just its
// text.
TEST(Parse, QuickAndFullDecodersAgree) {
  const std::string d(128, 'a');
  // Left without its closing brace so that a case can append members before closing it. As path
  // and size are already present, appending either gives the entry two members of that name, and
  // both readings must settle on the same one.
  const std::string f = R"({"path": "mods/a.jar", "sha512": ")" + d + R"(", "size": 3, "url": "files/a.jar")";
  // Also left open, ending in a comma, so at least one member has to follow.
  const std::string head = R"({"format": 1, "pack_version": "1.0", )";
  // The numbers probe the edges: 9223372036854775807 is the largest 64-bit signed value and the
  // case ending in 808 is one past it, while 3.0 and 1e3 are whole numbers not written as plain
  // integers.
  const std::string cases[] = {
      // Read by the quick decoder.
      head + R"("minecraft": "1.21.1", "java": 21, "jvm_args": ["-Xss4M"], "auth": {"authlib_injector_url": "https://a/"},
         "server": {"name": "S", "address": "s:25565"}, "files": [)" + f + R"(, "side": "both", "optional": true}]})",
      head + R"("news_url": null, "auth": null, "files": [)" + f + R"(, "optional": null, "side": null}]})",
      head + R"("extra": {"a": [1, -2.5e-3, 0, true, false, null, {"b": "c"}], "d": []}, "files": [)" + f + "}]}",
      head + R"("files": [)" + f + R"(, "size": 9223372036854775807}]})",
      head + R"("files": [)" + f + R"(, "size": -1}]})",
      // Left to the full decoder, which decides.
      head + R"("Files": [)" + f + "}]}",
      head + R"("files": [{"PATH": "mods/b.jar", "path": "mods/a.jar", "sha512": ")" + d + R"(", "url": "u"}]})",
      head + R"("pack_version": "2.0", "files": [)" + f + "}]}",
      head + R"("files": [)" + f + R"(, "path": "mods/\u0062.jar"}]})",
      head + R"("files": [)" + f + R"(, "path": "mods/Ã©.jar"}]})",
      // The same past the first eight bytes of a string, where it is read a word at a time.
      head + R"("files": [)" + f + R"(, "path": "config/deeper/\u0062.toml"}]})",
      head + R"("files": [)" + f + R"(, "path": "config/deeper/Ã©.toml"}]})",
      head + R"("files": [)" + f + ", \"path\": \"config/deeper\tb.toml\"}]}",
      head + R"("files": [)" + f + R"(, "size": 3.0}]})",
      head + R"("files": [)" + f + R"(, "size": 1e3}]})",
      head + R"("files": [)" + f + R"(, "size": 9223372036854775808}]})",
      head + R"("files": [)" + f + R"(, "size": "3"}]})",
      head + R"("files": [)" + f + R"(, "size": 03}]})",
      head + R"("files": [)" + f + R"(, "optional": 1}]})",
      head + R"("jvm_args": ["-Xss4M", null], "files": [)" + f + "}]}",
      head + R"("files": [null, )" + f + "}]}",
      head + R"("files": {"a": 1}})",
      head + R"("java": 4294967296, "files": [)" + f + "}]}",
      head + R"("extra": 1., "files": [)" + f + "}]}",
      head + R"("extra": -, "files": [)" + f + "}]}",
      head + R"("extra": [1,], "files": [)" + f + "}]}",
      head + R"("extra": )" + std::string(100, '[') + std::string(100, ']') + R"(, "files": [)" + f + "}]}",
      head + R"("files": [)" + f + "}]} x",
      head + R"("files": [)" + f + "}]",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto quick = Parse(text);
    auto full = Parse(throughFullDecoder(text));
    // The message is built only when the two disagree, and then exactly one holds an error; the
    // condition picks that one, since asking a successful result for its error would be invalid.
    ASSERT_EQ(quick.has_value(), full.has_value()) << (quick ? full.error() : quick.error()).Message();
    if (quick) {
      EXPECT_TRUE(*quick == *full);
    } else if (quick.error().Message().find("invalid JSON") == std::string::npos) {
      // Refusals by the manifest's own rules carry no position, so they must match word for word.
      EXPECT_EQ(quick.error().Message(), full.error().Message());
    } else {  // the parser's message names a position, which the added member moves
      EXPECT_NE(full.error().Message().find("invalid JSON"), std::string::npos) << full.error().Message();
    }
  }
  // The first case is a full manifest: the quick decoder is not merely failing over.
  auto first = Parse(cases[0]);
  // Agreement alone would also hold if both readings refused everything, so this case must succeed
  // and yield its actual values.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->JVMArgs, std::vector<std::string>{"-Xss4M"});
  EXPECT_EQ(first->Server.Address, "s:25565");
  ASSERT_EQ(first->Files.size(), 1u);
  EXPECT_TRUE(first->Files[0].Optional);
}

}  // namespace
}  // namespace ovl::pack
