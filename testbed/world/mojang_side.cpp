/*
 * Generates a whole Minecraft version for a test server, with real digests throughout. Libraries,
 * assets and the client jar are written under www, while the asset index and version document are
 * returned as strings keyed by route. Bulk files go through a catalogue, so a later run with the
 * same recipes skips making them. The order of the build matters: the version document quotes the
 * SHA-1, size and URL of everything before it, and its own route contains its own hash. Libraries
 * and assets are recorded twice, in the returned content structure and in the JSON, and both
 * records must agree.
 */
#include "world/mojang_side.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/hash.h"
#include "platform/host.h"
#include "world/disk.h"
#include "world/zipwrite.h"

namespace ovl::testbed {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Used in the version document and in the manifest of the fallback client jar, so the two name the
// same class.
constexpr const char* kMainClass = "net.minecraft.client.main.Main";
constexpr const char* kAssetIndexID = "17";
constexpr const char* kJavaComponent = "java-runtime-gamma";

// Spread evenly on a log scale between lo and hi, as game files are: many small, few large.
int64_t sizeFor(uint64_t seed, int64_t lo, int64_t hi) {
  // An empty or reversed range gives lo. Beyond this line lo must be above zero, because hi is
  // divided by it.
  if (hi <= lo) return lo;
  // The top 53 bits fill a double exactly, so u lies in [0, 1) and is the same for the same seed
  // on each run.
  double u = static_cast<double>(SplitMix(seed) >> 11) / static_cast<double>(1ull << 53);
  // Computes lo * (hi/lo)^u. With lo 100, hi 10000 and u 0.5 this is 100 * 100^0.5 = 1000, so half
  // of the files come out below 1000.
  return static_cast<int64_t>(std::llround(static_cast<double>(lo) * std::pow(static_cast<double>(hi) / lo, u)));
}

// Files generated from (seed, size) whose digests a catalogue in www remembers between runs, so
// that a large world is written once per folder.
class Catalogue {
 public:
  explicit Catalogue(fs::path www) : www_(std::move(www)), file_(www_ / "catalogue.json") {
    std::error_code ec;
    if (!fs::exists(file_, ec)) return;
    // Exceptions are off, so a damaged catalogue parses to a discarded value, which is no object.
    // old_ then stays empty and the files are made again.
    auto doc = nlohmann::json::parse(ReadFileOrDie(file_), nullptr, false);
    if (doc.is_object()) old_ = std::move(doc);
  }
  // The file made by make() for a recipe (which names its content), at the route that routeOf gives
  // for its SHA-1; taken from the catalogue when an earlier run made it.
  ServedFile Get(const std::string& recipe, const std::function<std::string(const std::string&)>& routeOf,
                 const std::function<std::string()>& make) {
    if (auto it = old_.find(recipe); it != old_.end()) {
      // The URL stays empty here and is not stored, since the server's address can differ between
      // runs. Callers add it from the base.
      ServedFile f{(*it)["route"].get<std::string>(), "", (*it)["sha1"].get<std::string>(),
                   (*it)["size"].get<int64_t>()};
      std::error_code ec;
      if (static_cast<int64_t>(fs::file_size(www_ / f.Route.substr(1), ec)) == f.Size && !ec) {
        // Carried over so that Save keeps it. Recipes that nobody asks for in this run drop out of
        // the catalogue, though their files stay on disk.
        new_[recipe] = *it;
        return f;
      }
    }
    std::string data = make();
    ServedFile f{"", "", HashHex(HashAlgo::SHA1, data), static_cast<int64_t>(data.size())};
    // The route can be known only now, because an asset's route is built from its hash.
    f.Route = routeOf(f.SHA1);
    WriteFileOrDie(www_ / f.Route.substr(1), data);
    new_[recipe] = {{"route", f.Route}, {"sha1", f.SHA1}, {"size", f.Size}};
    return f;
  }
  // Must follow the last Get: it writes just the recipes seen in this run, so one requested later
  // would be made again next time.
  void Save() { WriteFileOrDie(file_, new_.dump()); }

 private:
  fs::path www_, file_;
  nlohmann::json old_ = nlohmann::json::object(), new_ = nlohmann::json::object();
};

// A real jar of about size bytes: one stored entry of patterned bytes.
std::string jarOfSize(const fs::path& tmp, int64_t size, uint32_t seed) {
  // Leaves 160 bytes of the target for the manifest and the zip's own records, so 1500 gives a
  // body of 1340. The result is only near the target, which is why Get takes the size from the
  // finished data.
  auto body = static_cast<size_t>(std::max<int64_t>(size - 160, 16));
  // The body is stored, not deflated; compression would shrink the repeating pattern and miss the
  // wanted size.
  WriteZip(tmp, {{.Name = "META-INF/MANIFEST.MF", .Content = "Manifest-Version: 1.0\r\n\r\n"},
                 {.Name = "data.bin", .Content = Pattern(body, seed), .Stored = true}});
  std::string data = ReadFileOrDie(tmp);
  fs::remove(tmp);
  return data;
}

// Builds the archive on disk at tmp, reads it back and deletes it. All jars of one build share
// that path, so calls must not overlap.
std::string jarOf(const fs::path& tmp, const std::vector<ZipEntry>& entries) {
  WriteZip(tmp, entries);
  std::string data = ReadFileOrDie(tmp);
  fs::remove(tmp);
  return data;
}

// Picks the first source available: the jar given in the options, then the fake game jar if its
// path was compiled in and the file exists, then a minimal jar made here.
std::string clientJar(const WorldOptions& o, const fs::path& tmp) {
  if (o.ClientJar) return *o.ClientJar;
#ifdef OVL_FAKEGAME_JAR
  std::error_code ec;
  if (fs::is_regular_file(OVL_FAKEGAME_JAR, ec)) return ReadFileOrDie(OVL_FAKEGAME_JAR);
#endif
  // This last resort has the layout and manifest of a client but no class file, so it can be
  // downloaded and checked but not run. VersionID is pasted into the JSON unescaped and must hold
  // no quotes or backslashes.
  return jarOf(tmp, {{.Name = "META-INF/MANIFEST.MF",
                      .Content = std::string("Manifest-Version: 1.0\r\nMain-Class: ") + kMainClass + "\r\n\r\n"},
                     {.Name = "net/minecraft/client/main/", .Dir = true},
                     {.Name = "version.json", .Content = R"({"id": ")" + o.VersionID + "\"}"}});
}

// f must already have its URL, so pass it through url() first. path is relative to the libraries
// folder, unlike the route.
ojson artifactJSON(const ServedFile& f, const std::string& path) {
  return {{"path", path}, {"sha1", f.SHA1}, {"size", f.Size}, {"url", f.URL}};
}

ojson osRule(const char* action, const std::string& os) { return {{"action", action}, {"os", {{"name", os}}}}; }

}  // namespace

std::string SHA1Hex(const std::string& data) { return HashHex(HashAlgo::SHA1, data); }

// Fills both halves of the result side by side. www receives the files; base is put before each
// route to form URLs and is expected without a trailing slash, as routes start with one.
MojangSide BuildMojangSide(const WorldOptions& o, const fs::path& www, const std::string& base) {
  MojangSide side;
  MojangContent& c = side.Content;
  c.VersionID = o.VersionID;
  c.AssetIndexID = kAssetIndexID;
  c.JavaComponent = kJavaComponent;
  c.JavaMajor = o.JavaMajor;
  const std::string here = platform::ThisHost().RulesOS;
  // Some other system's name, for libraries that must not apply here.
  const std::string elsewhere = here == "osx" ? "windows" : "osx";
  const fs::path tmp = www / "tmp.zip";
  Catalogue cat(www);
  // Takes a copy and returns it with the URL set, so a record from the catalogue can be passed
  // straight through.
  auto url = [&](ServedFile f) {
    f.URL = base + f.Route;
    return f;
  };

  // Libraries: generated plain ones, then the fixed cases.
  ojson libs = ojson::array();
  // Adds to the expected list and the JSON list together, for entries where one library is one
  // JSON object.
  auto addLib = [&](WorldLibrary lib, ojson entry) {
    c.Libraries.push_back(std::move(lib));
    libs.push_back(std::move(entry));
  };
  // For i = 0 the path is org/ovltest/lib0/1.0.0/lib0-1.0.0.jar and the seed is 1000. Size and
  // content depend only on i and the options, so each run repeats them.
  for (int i = 0; i < o.Libraries; ++i) {
    std::string v = "1.0." + std::to_string(i), a = "lib" + std::to_string(i);
    std::string path = "org/ovltest/" + a + "/" + v + "/" + a + "-" + v + ".jar";
    int64_t size = sizeFor(1000 + static_cast<uint64_t>(i), o.LibraryMinSize, o.LibraryMaxSize);
    auto seed = static_cast<uint32_t>(1000 + i);
    // The recipe holds path, seed and size, so changing an option that affects them makes a new
    // file. It does not cover the code of jarOfSize: after a change there, alter the recipe text
    // or empty www, or old bytes may be reused.
    ServedFile f = url(cat.Get(
        "jar:" + path + ":" + std::to_string(seed) + ":" + std::to_string(size),
        [&](const std::string&) { return "/libraries/" + path; }, [&] { return jarOfSize(tmp, size, seed); }));
    WorldLibrary lib{"org.ovltest:" + a + ":" + v, path, f};
    addLib(lib, {{"downloads", {{"artifact", artifactJSON(f, path)}}}, {"name", lib.Name}});
  }
  // The size is fixed in both the recipe and the call to jarOfSize; change the two together.
  auto smallJar = [&](const std::string& path, uint32_t seed) {
    return url(cat.Get(
        "jar:" + path + ":" + std::to_string(seed) + ":1500", [&](const std::string&) { return "/libraries/" + path; },
        [&] { return jarOfSize(tmp, 1500, seed); }));
  };
  {
    // A plain Maven library: no "downloads", only its name and the repository's root.
    std::string path = "net/ovltest/plain/2.0/plain-2.0.jar";
    // The first two flags after the file say whether it is a native jar and whether the library
    // applies on this host.
    WorldLibrary lib{"net.ovltest:plain:2.0", path, smallJar(path, 7), false, true, false};
    // A reader must derive the path from the name: net.ovltest:plain:2.0 becomes
    // net/ovltest/plain/2.0/plain-2.0.jar below the given root.
    addLib(lib, {{"name", lib.Name}, {"url", base + "/libraries/"}});
  }
  {
    std::string path = "org/ovltest/here-only/1.0/here-only-1.0.jar";
    WorldLibrary lib{"org.ovltest:here-only:1.0", path, smallJar(path, 8)};
    addLib(lib, {{"downloads", {{"artifact", artifactJSON(lib.File, path)}}},
                 {"name", lib.Name},
                 {"rules", ojson::array({osRule("allow", here)})}});
  }
  {
    std::string path = "org/ovltest/elsewhere-only/1.0/elsewhere-only-1.0.jar";
    WorldLibrary lib{"org.ovltest:elsewhere-only:1.0", path, smallJar(path, 9), false, false};
    // The jar is generated and served all the same, so its URL works although the rules exclude it
    // here.
    addLib(lib, {{"downloads", {{"artifact", artifactJSON(lib.File, path)}}},
                 {"name", lib.Name},
                 {"rules", ojson::array({osRule("allow", elsewhere)})}});
  }
  {
    std::string path = "org/ovltest/not-here/1.0/not-here-1.0.jar";
    WorldLibrary lib{"org.ovltest:not-here:1.0", path, smallJar(path, 10), false, false};
    // The last matching rule decides: the first allows every system, the second takes this one out
    // again. Swapping them would let the library in.
    addLib(lib, {{"downloads", {{"artifact", artifactJSON(lib.File, path)}}},
                 {"name", lib.Name},
                 {"rules", ojson::array({ojson{{"action", "allow"}}, osRule("disallow", here)})}});
  }
  {
    // Native code: a main jar plus one classifier per system, extracted without META-INF/.
    std::string mainPath = "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar";
    WorldLibrary main{"org.lwjgl:lwjgl:3.3.3", mainPath, smallJar(mainPath, 11)};
    ojson natives = ojson::object(), classifiers = ojson::object();
    // These lists must match the entries packed in the loop below: the first holds what extraction
    // leaves behind, the second what the META-INF/ exclusion drops.
    c.NativeFiles = {"liblwjgl_ovl.so", "linux/x64/org/lwjgl/liblwjgl_nested.so"};
    c.NativeExcluded = {"META-INF/MANIFEST.MF", "META-INF/lwjgl.sha1"};
    std::vector<WorldLibrary> nativeLibs;
    for (const std::string os : {"linux", "windows", "osx"}) {
      std::string classifier = "natives-" + os;
      std::string path = "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-" + classifier + ".jar";
      // The file names are the same for all three systems; only the text after the ELF mark tells
      // them apart, so the content shows which jar was extracted. That literal is split after \x7f
      // because E is a hex digit and would be read as part of the escape.
      std::string data = jarOf(tmp, {{.Name = "META-INF/", .Dir = true},
                                     {.Name = "META-INF/MANIFEST.MF", .Content = "Manifest-Version: 1.0\r\n\r\n"},
                                     {.Name = "META-INF/lwjgl.sha1", .Content = "not extracted"},
                                     {.Name = "liblwjgl_ovl.so",
                                      .Content = "\x7f"
                                                 "ELF native code for " +
                                                 os},
                                     {.Name = "linux/x64/org/lwjgl/", .Dir = true},
                                     {.Name = "linux/x64/org/lwjgl/liblwjgl_nested.so", .Content = Pattern(3000, 12)}});
      // Written directly on each run, without the catalogue, since the jars are small.
      WriteFileOrDie(www / "libraries" / path, data);
      ServedFile f = url(ServedFile{"/libraries/" + path, "", SHA1Hex(data), static_cast<int64_t>(data.size())});
      natives[os] = classifier;
      classifiers[classifier] = artifactJSON(f, path);
      // Applies only where the classifier's system is this host; the other two are listed as not
      // applying.
      nativeLibs.push_back(WorldLibrary{main.Name + ":" + classifier, path, f, true, os == here});
    }
    // Does not use addLib: four expected libraries, the main jar and three native ones, come from
    // a single JSON entry.
    c.Libraries.push_back(main);
    for (auto& n : nativeLibs) c.Libraries.push_back(std::move(n));
    libs.push_back({{"downloads", {{"artifact", artifactJSON(main.File, mainPath)}, {"classifiers", classifiers}}},
                    {"extract", {{"exclude", ojson::array({"META-INF/"})}}},
                    {"name", main.Name},
                    {"natives", natives}});
  }

  // Assets: distinct objects, and one more name for the first object's content.
  ojson objects = ojson::object();
  for (int i = 0; i < o.Assets; ++i) {
    int64_t size = sizeFor(5000 + static_cast<uint64_t>(i), o.AssetMinSize, o.AssetMaxSize);
    auto seed = static_cast<uint32_t>(5000 + i);
    // Assets are addressed by content: a hash starting with ab is served at /resources/ab/
    // followed by the full hash. The name is not part of the recipe, so renaming an asset does not
    // remake it.
    ServedFile f = cat.Get(
        "asset:" + std::to_string(seed) + ":" + std::to_string(size),
        [](const std::string& sha1) { return "/resources/" + sha1.substr(0, 2) + "/" + sha1; },
        [&] { return Pattern(static_cast<size_t>(size), seed); });
    const std::string& hash = f.SHA1;
    // Names rotate through three kinds, so i = 4 gives minecraft/textures/ovl/t4.png. Each string
    // is a format with exactly one %d. The bytes are patterns whatever the extension says.
    static const char* kinds[] = {"minecraft/sounds/ovl/sound%d.ogg", "minecraft/textures/ovl/t%d.png",
                                  "minecraft/lang/l%d.json"};
    char name[96];
    std::snprintf(name, sizeof name, kinds[i % 3], i);
    c.Assets.push_back(WorldAsset{name, hash, size, f.Route, base + f.Route});
    objects[name] = {{"hash", hash}, {"size", size}};
  }
  // With no assets there is no first one to copy. Otherwise the list ends up one longer than
  // o.Assets, with two names sharing one hash and one route.
  if (!c.Assets.empty()) {
    WorldAsset twin = c.Assets.front();
    twin.Name = "minecraft/sounds/ovl/twin_of_first.ogg";
    objects[twin.Name] = {{"hash", twin.Hash}, {"size", twin.Size}};
    c.Assets.push_back(twin);
  }
  // The digest is taken over exactly this text, so the same string must be served; dumping again
  // with other spacing would break the hash.
  std::string index = ojson{{"objects", objects}}.dump();
  c.AssetIndex = url({"", "", SHA1Hex(index), static_cast<int64_t>(index.size())});
  // Route and URL are completed only here because the route contains the hash of the index.
  c.AssetIndex.Route = "/meta/v1/packages/" + c.AssetIndex.SHA1 + "/" + c.AssetIndexID + ".json";
  c.AssetIndex.URL = base + c.AssetIndex.Route;
  side.Documents[c.AssetIndex.Route] = index;

  // The client jar.
  {
    std::string data = clientJar(o, tmp);
    std::string sha1 = SHA1Hex(data);
    std::string route = "/meta/v1/objects/" + sha1 + "/client.jar";
    // Rewritten on each run, as the content may come from the options or from a jar that has been
    // rebuilt.
    WriteFileOrDie(www / route.substr(1), data);
    c.Client = url(ServedFile{route, "", sha1, static_cast<int64_t>(data.size())});
  }
  // All catalogued files have been requested by now; what follows is kept in memory.
  cat.Save();

  // The version document, shaped like Mojang's.
  ojson game = ojson::array({"--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir",
                             "${game_directory}", "--assetsDir", "${assets_root}", "--assetIndex",
                             "${assets_index_name}", "--uuid", "${auth_uuid}", "--accessToken", "${auth_access_token}",
                             "--userType", "${user_type}", "--versionType", "${version_type}"});
  // Conditional arguments come in both permitted shapes: here the value is a single string, in the
  // next entry a list.
  game.push_back(
      {{"rules", ojson::array({{{"action", "allow"}, {"features", {{"is_demo_user", true}}}}})}, {"value", "--demo"}});
  game.push_back({{"rules", ojson::array({{{"action", "allow"}, {"features", {{"has_custom_resolution", true}}}}})},
                  {"value", ojson::array({"--width", "${resolution_width}", "--height", "${resolution_height}"})}});
  ojson jvm = ojson::array();
  jvm.push_back({{"rules", ojson::array({osRule("allow", "osx")})}, {"value", ojson::array({"-XstartOnFirstThread"})}});
  jvm.push_back(
      {{"rules", ojson::array({osRule("allow", "windows")})},
       {"value", "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump"}});
  jvm.push_back(
      {{"rules", ojson::array({ojson{{"action", "allow"}, {"os", {{"arch", "x86"}}}}})}, {"value", "-Xss1M"}});
  // Unconditional arguments follow the conditional ones. "-cp" and "${classpath}" must stay
  // neighbours, since the second is the value of the first.
  for (const char* a : {"-Djava.library.path=${natives_directory}", "-Dminecraft.launcher.brand=${launcher_name}",
                        "-Dminecraft.launcher.version=${launcher_version}", "-cp", "${classpath}"})
    jvm.push_back(a);
  // Keys keep this order because ojson is the ordered variant. totalSize is 0 only to hold its
  // place until the sum is known.
  ojson doc = {
      {"arguments", {{"game", game}, {"jvm", jvm}}},
      {"assetIndex",
       {{"id", c.AssetIndexID},
        {"sha1", c.AssetIndex.SHA1},
        {"size", c.AssetIndex.Size},
        {"totalSize", 0},
        {"url", c.AssetIndex.URL}}},
      {"assets", c.AssetIndexID},
      {"complianceLevel", 1},
      {"downloads", {{"client", {{"sha1", c.Client.SHA1}, {"size", c.Client.Size}, {"url", c.Client.URL}}}}},
      {"id", c.VersionID},
      {"javaVersion", {{"component", c.JavaComponent}, {"majorVersion", c.JavaMajor}}},
      {"libraries", libs},
      {"mainClass", kMainClass},
      {"minimumLauncherVersion", 21},
      {"releaseTime", "2024-08-08T12:24:45+00:00"},
      {"time", "2024-08-08T12:24:45+00:00"},
      {"type", "release"},
  };
  int64_t total = 0;
  // Sums over names, not distinct objects, so the twin counts again: assets of 100 and 200 bytes
  // give 100 + 200 + 100 = 400.
  for (const auto& [name, obj] : objects.items()) total += obj["size"].get<int64_t>();
  doc["assetIndex"]["totalSize"] = total;
  // The document must be complete before this line, since any later change would not match its
  // hash, size and route.
  std::string text = doc.dump(2);
  std::string sha1 = SHA1Hex(text);
  c.Version = ServedFile{"/meta/v1/packages/" + sha1 + "/" + c.VersionID + ".json", "", sha1,
                         static_cast<int64_t>(text.size())};
  c.Version.URL = base + c.Version.Route;
  side.Documents[c.Version.Route] = text;
  return side;
}

}  // namespace ovl::testbed
