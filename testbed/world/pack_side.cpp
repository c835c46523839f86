/*
 * Generates a pack from a seed, writes its files under the options' folder, and serves them with a
 * JSON manifest. Add plans paths and sizes, reuses or writes each file, records the hashes in
 * catalogue.json and the manifest, and registers the routes last. From then on manifest_ is the
 * document being served and original_ the one first made; AnnounceLauncher and Restore both work
 * from original_ and publish through serveManifest. The server is kept as a plain pointer, so it
 * has to outlive those later calls.
 */
#include "world/pack_side.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/hash.h"
#include "pack/solas.h"
#include "world/disk.h"
#include "world/zipwrite.h"

namespace ovl::testbed {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Shifting by 11 keeps the top 53 bits, as many as a double holds exactly, so the result is at
// least 0 and stays below 1.
double unit(uint64_t x) { return static_cast<double>(SplitMix(x) >> 11) / static_cast<double>(1ull << 53); }

// Log-uniform between lo and hi: many small, few large, as in a real modpack.
double logSize(uint64_t x, double lo, double hi) { return lo * std::pow(hi / lo, unit(x)); }

// Text of n bytes, like a config file or a script.
std::string textOf(size_t n, uint64_t seed) {
  std::string s;
  // The last line may run past n, but a line has at most 7 + 20 + 3 + 5 + 1 = 36 bytes, so 64
  // spare bytes avoid a regrowth.
  s.reserve(n + 64);
  for (uint64_t i = 0; s.size() < n; ++i) {
    uint64_t r = SplitMix(seed * 1000003 + i);
    s += "option_" + std::to_string(i) + " = " + std::to_string(r % 100000) + "\n";
  }
  // Cuts to exactly n bytes, often in the middle of a line.
  s.resize(n);
  return s;
}

std::string shaderPack(const fs::path& tmp) {
  // The archive goes through the file tmp, removed once it is read back; the caller gets only the
  // bytes.
  WriteZip(tmp, {{.Name = "shaders/", .Dir = true},
                 {.Name = "shaders/shaders.properties", .Content = "# Solas\nprofile=HIGH\nshadowMapResolution=2048"},
                 {.Name = "shaders/final.fsh", .Content = textOf(3000, 77)},
                 {.Name = "shaders/lang/en_us.lang", .Content = "profile=Profile\n"}});
  std::string data = ReadFileOrDie(tmp);
  fs::remove(tmp);
  return data;
}

// The path as a relative URL: unreserved characters and "/" as they are, the rest escaped.
std::string escapePath(const std::string& path) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and "%02X" must give two digits: a
  // space becomes "%20", the byte 0xC3 "%C3".
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

enum class Kind { Shader, Jar, Text, Binary };

// One planned file. Its position in the plan matters too, since Add derives the file's seed from
// it.
struct recipe {
  std::string path;
  Kind kind;
  double size;  // wanted, before rounding
  bool optional = false;
};

// What the pack holds: the shader pack, mod jars (the first one optional), a few large jars, and
// small configs, scripts and textures, with the byte budget spread over the jars.
std::vector<recipe> plan(const PackSideOptions& o, int64_t shaderSize) {
  // At least one file besides the shader pack, which the clamps below rely on. Files = 10 gives
  // rest 9: 3 mid jars and 6 small files. Files = 1000 gives rest 999: 1 large jar, 29 mid ones
  // and 969 small files.
  const int rest = std::max(o.Files, 2) - 1;
  int large = 0, mid = 0;
  if (rest >= 100) {
    large = std::clamp(rest / 1000, 1, 12);
    mid = std::max(rest * 3 / 100, 1);
  } else {
    mid = std::clamp(rest * 2 / 5, 1, rest);
  }
  const int small = rest - large - mid;
  // The offsets added to s below are far smaller than this multiplier, so neighbouring seeds draw
  // their sizes from separate inputs.
  const uint64_t s = o.Seed * 0x100000001b3ull;
  std::vector<recipe> r;
  // The shader pack has to stay at index 0: Add skips that place when it corrects the rounding.
  r.push_back({std::string(pack::kSolasPath), Kind::Shader, static_cast<double>(shaderSize)});
  double smallSum = 0;
  std::vector<recipe> smalls;
  for (int i = 0; i < small; ++i) {
    uint64_t x = s + 3 * static_cast<uint64_t>(i);
    // 400 consecutive indexes share a bucket. For i = 1203 the bucket is 3 and i % 5 is 3, so the
    // path is "kubejs/assets/ovl/textures/block/3/block-1203.png".
    std::string bucket = std::to_string(i / 400);
    std::string n = std::to_string(i);
    recipe f{"", Kind::Text, logSize(x, 200, 48 * 1024)};
    switch (i % 5) {
      case 0:
        f.path = "config/ovlmod" + bucket + "/settings-" + n + ".toml";
        break;
      case 1:
        f.path = "config/ovlmod" + bucket + "-client-" + n + ".json";
        break;
      case 2:
        f.path = "kubejs/server_scripts/" + bucket + "/recipes-" + n + ".js";
        break;
      case 3:
        f.path = "kubejs/assets/ovl/textures/block/" + bucket + "/block-" + n + ".png";
        f.kind = Kind::Binary;
        break;
      default:
        f.path = "defaultconfigs/" + bucket + "/server-" + n + ".toml";
        break;
    }
    smallSum += f.size;
    smalls.push_back(std::move(f));
  }
  std::vector<recipe> mids, larges;
  double midSum = 0, largeSum = 0;
  for (int i = 0; i < mid; ++i) {
    // Offset so that the jars do not repeat the draws of the small files, which start at s.
    uint64_t x = s + 0x5000000 + static_cast<uint64_t>(i);
    std::string path = i == 0 ? "mods/ovl-minimap-1.4.2.jar"
                              : "mods/ovlmod-" + std::to_string(i) + "-1." + std::to_string(i % 7) + ".jar";
    mids.push_back({path, Kind::Jar, logSize(x, 64 * 1024, 8 * 1024 * 1024), i == 0});
    midSum += mids.back().size;
  }
  for (int i = 0; i < large; ++i) {
    uint64_t x = s + 0x9000000 + static_cast<uint64_t>(i);
    larges.push_back({"mods/ovl-big-" + std::to_string(i) + "-2.0.jar", Kind::Jar, logSize(x, 16 << 20, 64 << 20)});
    largeSum += larges.back().size;
  }
  // The small files keep their sizes unless they would take more than 30% of the budget; the jars
  // share the rest, 40% of it in the large ones.
  const double budget = std::max<double>(static_cast<double>(o.Bytes - shaderSize), 16.0 * rest);
  // With a budget of 1,000,000 and small files adding up to 450,000, their share is 300,000 and
  // each shrinks to two thirds. The jars get 700,000: 280,000 for the large ones and 420,000 for
  // the mid ones, or all of it for the mid ones when there are no large ones.
  double smallShare = std::min(smallSum, mid + large > 0 ? 0.3 * budget : budget);
  if (smallSum > 0)
    for (auto& f : smalls) f.size *= smallShare / smallSum;
  const double jars = budget - smallShare;
  const double largeShare = large > 0 ? 0.4 * jars : 0;
  // largeSum is 0 without large jars, but then this loop has no turn. midSum is above 0, as both
  // branches above give at least one mid jar.
  for (auto& f : larges) f.size *= largeShare / largeSum;
  for (auto& f : mids) f.size *= (jars - largeShare) / midSum;
  // Mod jars first, as a pack lists them, then the rest.
  for (auto& f : mids) r.push_back(std::move(f));
  for (auto& f : larges) r.push_back(std::move(f));
  for (auto& f : smalls) r.push_back(std::move(f));
  // This order is the manifest's order and decides the seeds, so changing it makes Add write the
  // moved files again.
  return r;
}

}  // namespace

std::vector<ServedFile> PackSide::Files() const {
  std::vector<ServedFile> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.File);
  return out;
}

std::unique_ptr<PackSide> PackSide::Add(Server& server, PackSideOptions o) {
  std::unique_ptr<PackSide> side(new PackSide());
  const fs::path files = o.Dir / "files", catalogueFile = o.Dir / "catalogue.json";
  const std::string base = server.BaseURL();
  side->manifestURL_ = base + kManifestRoute;
  side->packVersion_ = "ovl-test-" + std::to_string(o.Seed);

  // Files made by an earlier world in this folder are taken as they are when their size still fits.
  nlohmann::json old = nlohmann::json::object(), now = nlohmann::json::object();
  {
    // Through ec, a failed lookup counts as no catalogue instead of throwing. Text that does not
    // parse gives a discarded value, which is no object, so old stays empty and the files are
    // generated anew.
    std::error_code ec;
    if (fs::exists(catalogueFile, ec)) {
      auto doc = nlohmann::json::parse(ReadFileOrDie(catalogueFile), nullptr, false);
      if (doc.is_object()) old = std::move(doc);
    }
  }
  fs::create_directories(o.Dir);
  // Built on each run, even when the copy on disk is reused, because the plan needs its size.
  const std::string shader = shaderPack(o.Dir / "solas.tmp.zip");
  std::vector<recipe> wanted = plan(o, static_cast<int64_t>(shader.size()));
  std::vector<int64_t> sizes;
  int64_t total = 0;
  for (const auto& f : wanted) {
    sizes.push_back(std::max<int64_t>(16, std::llround(f.size)));
    total += sizes.back();
  }
  // Rounding made up on the largest jar, so that the pack holds the bytes asked for.
  if (wanted.size() > 1) {
    // The search starts after the shader pack, whose size is fixed; subtracting begin() turns the
    // result into an index into sizes.
    auto big = std::max_element(sizes.begin() + 1, sizes.end()) - sizes.begin();
    // Only a shortfall is made up: with 262,144 bytes asked for and a total of 262,141 the jar
    // grows by 3, while a total of 262,146 stays as it is.
    sizes[big] = std::max<int64_t>(16, sizes[big] + std::max<int64_t>(o.Bytes, total) - total);
  }

  ojson list = ojson::array();
  for (size_t i = 0; i < wanted.size(); ++i) {
    const recipe& f = wanted[i];
    const int64_t size = f.kind == Kind::Shader ? static_cast<int64_t>(shader.size()) : sizes[i];
    const uint64_t seed = SplitMix(o.Seed * 7919 + i);
    // The key holds path, seed, size and kind, so a change in one of them misses the catalogue and
    // the file is written again.
    const std::string key = f.path + ":" + std::to_string(seed) + ":" + std::to_string(size) + ":" +
                            std::to_string(static_cast<int>(f.kind));
    const fs::path onDisk = files / f.path;
    // The route keeps the plain path and the URL gets the escaped one. Both hashes are filled in
    // below.
    PackFile e{f.path, {"/pack/" + f.path, "", "", size}, "", f.optional};
    e.File.URL = base + "/pack/" + escapePath(f.path);
    std::error_code ec;
    // For a missing file file_size reports through ec instead of throwing, and the file is written
    // again. On a hit the hashes come from the catalogue and the file is not read.
    if (auto it = old.find(key); it != old.end() && fs::file_size(onDisk, ec) == static_cast<uintmax_t>(size) && !ec) {
      e.File.SHA1 = (*it)["sha1"].get<std::string>();
      e.SHA512 = (*it)["sha512"].get<std::string>();
    } else {
      std::string data;
      switch (f.kind) {
        case Kind::Shader:
          data = shader;
          break;
        case Kind::Text:
          data = textOf(static_cast<size_t>(size), seed);
          break;
        default:
          // Jars and textures both get these bytes, from the low 32 bits of the seed.
          data = Pattern(static_cast<size_t>(size), static_cast<uint32_t>(seed));
          break;
      }
      WriteFileOrDie(onDisk, data);
      e.File.SHA1 = HashHex(HashAlgo::SHA1, data);
      e.SHA512 = HashHex(HashAlgo::SHA512, data);
    }
    // Only this run's files are noted, so keys of an earlier pack drop out when the catalogue is
    // rewritten.
    now[key] = {{"sha1", e.File.SHA1}, {"sha512", e.SHA512}};

    ojson entry = {{"path", f.path}, {"sha512", e.SHA512}, {"size", size}};
    // Both address forms: relative to the manifest, and absolute for the optional jar.
    entry["url"] = f.optional ? e.File.URL : escapePath(f.path);
    // Text files get no "side" key.
    if (f.kind == Kind::Shader || f.kind == Kind::Binary)
      entry["side"] = "client";
    else if (f.kind == Kind::Jar)
      entry["side"] = "both";
    if (f.optional) entry["optional"] = true;
    list.push_back(std::move(entry));
    side->entries_.push_back(std::move(e));
  }
  // Written after the loop, when the files it names are on disk.
  WriteFileOrDie(catalogueFile, now.dump());

  ojson doc = {
      {"format", 1},
      {"pack_version", side->packVersion_},
      {"minecraft", o.Minecraft},
      {"neoforge", o.NeoForge},
      {"java", 0},
      {"auth", {{"authlib_injector_url", o.LoginServer}}},
      {"server", {{"name", "Orvessa test server"}, {"address", o.ServerAddress}}},
      // The launcher's default collector flags are newer than the test runtime.
      {"jvm_args", ojson::array({"-Dovl.pack=" + side->packVersion_, "-XX:+IgnoreUnrecognizedVMOptions"})},
      {"files", std::move(list)},
  };
  // An address that is not set leaves its key out rather than giving an empty string.
  if (!o.NewsURL.empty()) doc["news_url"] = o.NewsURL;
  if (!o.PortraitURL.empty()) doc["portrait_url"] = o.PortraitURL;
  side->manifest_ = doc.dump(1);

  // Files are read per request, so that a large pack does not sit in memory.
  server.Handle("GET", "/pack/.+", [files](const httplib::Request& req, httplib::Response& res) {
    std::ifstream in;
    std::string rel = req.path.substr(6);
    // The path must name something below files: a trailing slash or an empty, "." or ".." element
    // leaves the stream closed, which ends in the same 404 as a missing file. The slash needs its
    // own check because getline yields no empty last element.
    bool safe = !rel.empty() && rel.back() != '/';
    std::istringstream parts(rel);
    for (std::string el; std::getline(parts, el, '/');)
      if (el.empty() || el == "." || el == "..") safe = false;
    if (safe) in.open(files / rel, std::ios::binary);
    if (!in.is_open()) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    std::ostringstream s;
    s << in.rdbuf();
    res.set_content(s.str(), "application/octet-stream");
  });
  side->server_ = &server;
  side->original_ = side->manifest_;
  server.Serve(kManifestRoute, side->manifest_, "application/json");
  return side;
}

void PackSide::serveManifest(std::string text) {
  manifest_ = std::move(text);
  server_->Serve(kManifestRoute, manifest_, "application/json");
}

void PackSide::AnnounceLauncher(const std::string& version, std::string bytes, bool corrupt) {
  // Starting from original_ drops any earlier announcement. The URL "../launcher/orvessa-launcher"
  // resolves against "/pack/manifest.json" to kLauncherRoute. When corrupt, only the digest is
  // off; the size still matches.
  ojson doc = ojson::parse(original_);
  const std::string digest = HashHex(HashAlgo::SHA512, corrupt ? bytes + "x" : bytes);
  // Relative to the manifest, as a pack server would write it.
  doc["launcher"] = {{"linux-amd64", {{"version", version},
                                      {"url", std::string("..") + kLauncherRoute},
                                      {"sha512", digest},
                                      {"size", bytes.size()}}}};
  // Moved only now that digest and size are taken, and served before the manifest names it.
  server_->Serve(kLauncherRoute, std::move(bytes));
  serveManifest(doc.dump(1));
}

void PackSide::Restore() {
  // The launcher route stays registered; only the manifest stops naming it.
  if (manifest_ != original_) serveManifest(original_);
}

}  // namespace ovl::testbed
