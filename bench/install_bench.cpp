// Vanilla installation figures against the local test world (3,000 asset objects, 60 libraries):
// a first installation into an empty folder against the download engine fetching the same items as
// one list, and a repeated installation with everything present against a stat walk plus one
// SHA-1 pass over the library files.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/endpoints.h"
#include "base/hash.h"
#include "bench/mojang_items.h"
#include "download/download.h"
#include "launcher/downloader.h"
#include "launcher/hostenv.h"
#include "launcher/launcher.h"
#include "launcher/product_stages.h"
#include "world/world.h"

namespace fs = std::filesystem;
using namespace ovl;

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "install_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class F>
double timed(F&& f) {
  auto t = std::chrono::steady_clock::now();
  f();
  return seconds(std::chrono::steady_clock::now() - t);
}


}  // namespace

// install_bench WORLD_DIR WORK_DIR [RUNS]
int main(int argc, char** argv) {
  if (argc < 3) die("usage: install_bench WORLD_DIR WORK_DIR [RUNS]");
  fs::path work = argv[2];
  int runs = argc > 3 ? std::atoi(argv[3]) : 3;

  // The world's files are made once per folder and reused by later runs.
  testbed::WorldOptions o = bench::InstallWorld(argv[1]);
  std::fprintf(stderr, "install_bench: preparing the world in %s\n", o.Scratch.c_str());
  testbed::World world(o);
  ::setenv("OVL_ENDPOINTS", world.EndpointsFile().c_str(), 1);
  if (GetEndpoints().mojangManifest != world.Mojang().Manifest.URL) die("endpoints not taken from the world");
  const auto& m = world.Mojang();
  int64_t bytes = 0;
  size_t objects = 0;
  auto items = bench::itemsOf(m, work / "peer");
  for (const auto& it : items) {
    bytes += it.Size;
    if (it.TrustSize) ++objects;
  }
  std::fprintf(stderr, "install_bench: %zu items (%zu asset objects), %.1f MiB\n", items.size(), objects,
               static_cast<double>(bytes) / (1 << 20));

  auto dl = launcher::NewDownloader();
  fs::path game = work / "game";
  config::Settings s;
  s.GameDir = game.string();
  launcher::Launcher run(s, dl, launcher::Hooks{});
  launcher::ProductStages stages;
  const mojang::Env env = launcher::HostEnv();
  auto install = [&] {
    Context ctx;
    auto v = stages.vanillaVersion(run, ctx, m.VersionID);
    if (!v) die("vanillaVersion: " + v.error().Message());
    if (auto r = stages.installVanilla(run, ctx, *v, env); !r) die("installVanilla: " + r.error().Message());
    if (auto r = stages.installAssets(run, ctx, *v); !r) die("installAssets: " + r.error().Message());
  };
  auto engine = [&] {
    if (auto r = dl->Fetch(Context(), items); !r) die("engine: " + r.error().Message());
  };
  auto fresh = [&](const fs::path& dir) {
    fs::remove_all(dir);
    // Each timed run starts without the dirty pages of the one before.
    if (std::system("sync") != 0) die("sync failed");
  };

  fresh(work / "peer");
  engine();  // warms the world's page cache and the connections
  double first = 1e300, peer = 1e300;
  for (int i = 0; i < runs; ++i) {
    fresh(work / "peer");
    const double e = timed(engine);
    fresh(game);
    const double o = timed(install);
    peer = std::min(peer, e);
    first = std::min(first, o);
    std::fprintf(stderr, "install_bench: first run %d: ours %.3f s, engine %.3f s\n", i + 1, o, e);
  }
  fs::remove_all(work / "peer");
  bench::Figure("install-first", first, "engine", peer);

  // Everything is present now: the stages only check.
  std::vector<std::string> libraries, all;
  for (const auto& lib : m.Libraries)
    if (lib.Applies) libraries.push_back((game / "libraries" / lib.Path).string());
  for (const auto& it : bench::itemsOf(m, game)) all.push_back(it.Path);
  auto walk = [&] {
    for (const auto& p : all) {
      struct stat st;
      if (::stat(p.c_str(), &st) != 0) die("missing " + p);
    }
    for (const auto& p : libraries)
      if (!download::HashFile(p, HashAlgo::SHA1)) die("cannot hash " + p);
  };
  double noop = 1e300, check = 1e300;
  for (int i = 0; i < std::max(runs, 5); ++i) {
    check = std::min(check, timed(walk));
    world.Reset();
    noop = std::min(noop, timed(install));
    if (world.TotalHits() != 1) die("the repeated installation fetched more than the version manifest");
  }
  bench::Figure("install-noop", noop, "stat-walk+sha1", check);
  fs::remove_all(game);
  return 0;
}
