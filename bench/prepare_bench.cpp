// The whole preparation against the local test world (3,000 asset objects, 60 libraries, a pack of
// 10,000 files and 1 GiB): an empty game directory to a Prepared record against the download engine
// fetching every file of the run as one list, and Prepare again with everything present against a
// stat walk of every file the run checks plus one SHA-1 pass over the library files. The run is
// given the test runtime as the player's Java, so no runtime is downloaded.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/endpoints.h"
#include "bench/mojang_items.h"
#include "bench/prepare_items.h"
#include "download/download.h"
#include "launcher/downloader.h"
#include "launcher/launcher.h"
#include "pack/sync.h"
#include "world/pack_side.h"
#include "world/world.h"

namespace fs = std::filesystem;
using namespace ovl;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "prepare_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class F>
double timed(F&& f) {
  auto t = Clock::now();
  f();
  return seconds(Clock::now() - t);
}


// When each stage began, from the progress events; printed as each stage's share of a run.
class StageClock {
 public:
  void Event(const launcher::Event& e) {
    std::lock_guard lk(mu_);
    if (!first_.contains(e.Stage)) {
      first_[e.Stage] = Clock::now();
      order_.push_back(e.Stage);
    }
  }
  void Print(const char* what, Clock::time_point end) {
    std::lock_guard lk(mu_);
    std::string line;
    for (size_t i = 0; i < order_.size(); ++i) {
      auto until = i + 1 < order_.size() ? first_[order_[i + 1]] : end;
      char buf[64];
      std::snprintf(buf, sizeof buf, " %s %.3f", order_[i].c_str(), seconds(until - first_[order_[i]]));
      line += buf;
    }
    std::fprintf(stderr, "prepare_bench: %s by stage (s):%s\n", what, line.c_str());
    first_.clear();
    order_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, Clock::time_point> first_;
  std::vector<std::string> order_;
};

void fresh(const fs::path& dir) {
  fs::remove_all(dir);
  // Each timed run starts without the dirty pages of the one before.
  if (std::system("sync") != 0) die("sync failed");
}

}  // namespace

// prepare_bench WORLD_DIR WORK_DIR [RUNS]
int main(int argc, char** argv) {
  if (argc < 3) die("usage: prepare_bench WORLD_DIR WORK_DIR [RUNS]");
  fs::path work = argv[2];
  int runs = argc > 3 ? std::atoi(argv[3]) : 3;

  testbed::WorldOptions o = bench::prepareWorld(argv[1]);
  std::fprintf(stderr, "prepare_bench: preparing the world in %s\n", o.Scratch.c_str());
  testbed::World world(o);
  ::setenv("OVL_ENDPOINTS", world.EndpointsFile().c_str(), 1);
  if (GetEndpoints().packManifest != world.Pack().ManifestURL()) die("endpoints not taken from the world");
  const auto& m = world.Mojang();
  const testbed::PackSide& pack = world.Pack();

  fs::path game = work / "game", peerDir = work / "peer";
  std::vector<download::Item> items = bench::itemsOf(m, peerDir), packed = bench::packItems(pack, peerDir);
  items.insert(items.end(), packed.begin(), packed.end());
  auto others = bench::otherItems(world, peerDir / "served");
  items.insert(items.end(), others.begin(), others.end());
  int64_t bytes = 0;
  for (const auto& it : items) bytes += it.Size;
  std::fprintf(stderr, "prepare_bench: %zu items (%zu pack files), %.1f MiB\n", items.size(), packed.size(),
               static_cast<double>(bytes) / (1 << 20));

  auto dl = launcher::NewDownloader();
  auto engine = [&](const std::vector<download::Item>& list) {
    return [&dl, &list] {
      if (auto r = dl->Fetch(Context(), list); !r) die("engine: " + r.error().Message());
    };
  };
  fresh(peerDir);
  engine(items)();  // warms the world's page cache and the connections

  config::Settings s;
  s.GameDir = game.string();
  s.ManifestURL = pack.ManifestURL();
  s.JavaPath = (testbed::TestRuntime() / "bin" / "java").string();
  StageClock stages;
  auto prepare = [&] {
    launcher::Hooks hooks;
    hooks.Progress = [&](const launcher::Event& e) { stages.Event(e); };
    launcher::Launcher run(s, dl, hooks);
    auto p = run.Prepare(Context());
    if (!p) die("Prepare: " + p.error().Message());
  };
  double cold = 1e300, peer = 1e300;
  for (int i = 0; i < runs; ++i) {
    fresh(peerDir);
    const double e = timed(engine(items));
    fresh(game);
    const double ours = timed(prepare);
    stages.Print("cold", Clock::now());
    peer = std::min(peer, e);
    cold = std::min(cold, ours);
    std::fprintf(stderr, "prepare_bench: cold run %d: ours %.3f s, engine %.3f s\n", i + 1, ours, e);
  }
  fresh(peerDir);  // the warm runs do not share the machine with the cold runs' writeback
  bench::Figure("prepare-cold", cold, "engine", peer);

  // Everything is present: every file the run checks is looked at, the libraries read once.
  bench::WarmReference ref(world, game);
  double warm = 1e300;
  for (int i = 0; i < std::max(runs, 5); ++i) {
    if (auto r = ref.Walk(); !r) die(r.error().Message());
    const double ours = timed(prepare);
    stages.Print("warm", Clock::now());
    warm = std::min(warm, ours);
    std::fprintf(stderr, "prepare_bench: warm run %d: ours %.3f s\n", i + 1, ours);
  }
  std::fprintf(stderr, "prepare_bench: warm peer: stat walk of %zu files %.3f s, SHA-1 of %zu libraries %.3f s\n",
               ref.Files(), ref.Stat(), ref.Libraries(), ref.SHA1());
  bench::Figure("prepare-warm", warm, "stat-walk+sha1", ref.Seconds());
  fs::remove_all(game);
  return 0;
}
