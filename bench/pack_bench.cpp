// Pack synchronisation figures: a no-op sync of a pack already in place against a bare stat walk
// (find), and a first sync from a local web server against the download engine alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/hash.h"
#include "download/download.h"
#include "pack/sync.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

// The steps that the benchmark times on their own.
struct ovl::pack::SyncerPeer {
  static auto loadIndex(const Syncer& s) { return s.loadIndex(); }
  static auto scan(const Syncer& s, const Manifest& m) { return s.scan(m); }
};
using namespace ovl;

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class F>
double best(int runs, F&& f) {
  double b = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t = std::chrono::steady_clock::now();
    f();
    b = std::min(b, seconds(std::chrono::steady_clock::now() - t));
  }
  return b;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pack_bench: %s\n", what.c_str());
  std::exit(1);
}

// Deterministic, poorly compressible content of n bytes for file i.
std::string content(size_t i, size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull * (i + 1);
  for (size_t k = 0; k < n; k += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    for (size_t b = 0; b < 8 && k + b < n; ++b) s[k + b] = static_cast<char>(x >> (8 * b));
  }
  return s;
}

void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  auto f = platform::File::Open(p, platform::File::kWrite | platform::File::kCreate | platform::File::kTruncate);
  if (!f || !f->WriteAll(data)) die("cannot write " + p.string());
}

}  // namespace

// pack_bench SERVED_DIR BASE_URL WORK_DIR [FILES] [TOTAL_BYTES]
int main(int argc, char** argv) {
  if (argc < 4) die("usage: pack_bench SERVED_DIR BASE_URL WORK_DIR [FILES] [TOTAL_BYTES]");
  fs::path served = argv[1];
  std::string base = argv[2];
  fs::path work = argv[3];
  size_t files = argc > 4 ? std::stoul(argv[4]) : 10000;
  uint64_t total = argc > 5 ? std::stoull(argv[5]) : (1ull << 30);

  // The pack: files of varied sizes in a few folders, like mods, resource packs and configs.
  pack::Manifest m;
  m.Format = 1;
  m.PackVersion = "bench";
  uint64_t avg = total / files;
  for (size_t i = 0; i < files; ++i) {
    size_t n = static_cast<size_t>(avg / 2 + (i * 7919) % (avg + 1));
    if (i + 1 == files) n = static_cast<size_t>(avg);  // keeps the total close to the target
    const char* folder = i % 10 == 0 ? "config" : i % 3 == 0 ? "resourcepacks" : "mods";
    std::string path = std::string(folder) + "/" + std::to_string(i / 500) + "/file-" + std::to_string(i) + ".bin";
    std::string data = content(i, n);
    if (!fs::exists(served / path) || fs::file_size(served / path) != n) write(served / path, data);
    m.Files.push_back(pack::File{path, HashHex(HashAlgo::SHA512, data), static_cast<int64_t>(n), path, "", false});
  }
  uint64_t bytes = 0;
  for (const auto& f : m.Files) bytes += static_cast<uint64_t>(f.Size);

  auto dl = std::make_shared<download::Downloader>(download::Options{.Workers = 16, .Retry = {.Attempts = 1}});
  std::string manifestURL = base + "/manifest.json";

  std::vector<download::Item> items;
  for (const auto& f : m.Files) {
    auto u = pack::ResolveURL(manifestURL, f.URL);
    if (!u) die(u.error().Message());
    items.push_back(download::Item{*u, "", f.Size, "", "", f.SHA512, false});
  }
  fs::path game = work / "game";
  // Each timed run starts on an empty tree with nothing of the one before left to write back, so
  // that neither side pays for the other's writes.
  auto settle = [&] {
    fs::remove_all(work / "engine");
    fs::remove_all(game);
    if (std::system("sync") != 0) die("sync failed");
  };
  auto engineRun = [&](const fs::path& dir) {
    settle();
    std::vector<download::Item> mine = items;
    for (size_t i = 0; i < mine.size(); ++i) mine[i].Path = (dir / m.Files[i].Path).string();
    auto t = std::chrono::steady_clock::now();
    if (auto r = dl->Fetch(Context(), mine); !r) die("engine: " + r.error().Message());
    return seconds(std::chrono::steady_clock::now() - t);
  };
  double outside = 1e300;  // time of the first sync spent outside the engine's Fetch
  auto syncFirst = [&] {
    settle();
    pack::Syncer s(pack::SyncOptions{game, manifestURL, dl, game / ".ov-launcher" / pack::kIndexFile});
    std::chrono::steady_clock::time_point planned, fetched;
    auto t = std::chrono::steady_clock::now();
    // The plan callback comes just before the download; the last progress snapshot at its end.
    auto r = s.Sync(
        Context(), m, {}, [&](const pack::Plan&) { planned = std::chrono::steady_clock::now(); },
        [&](const download::Progress&) { fetched = std::chrono::steady_clock::now(); });
    auto total = std::chrono::steady_clock::now() - t;
    if (!r) die("sync: " + r.error().Message());
    if (r->Downloaded != static_cast<int>(files)) die("sync: not every file was downloaded");
    outside = std::min(outside, seconds(total - (fetched - planned)));
    return seconds(total);
  };

  engineRun(work / "engine");  // warms the server's page cache
  double engine = 1e300, first = 1e300;
  for (int i = 0; i < 5; ++i) {
    // Turn about, so that neither side always runs right after the other; the last round ends with
    // the sync, whose tree the no-op figures below start from.
    double e = 0, f = 0;
    if (i % 2 == 0) {
      e = engineRun(work / "engine");
      f = syncFirst();
    } else {
      f = syncFirst();
      e = engineRun(work / "engine");
    }
    std::fprintf(stderr, "pack: first sync run %d: engine %.0f ms, sync %.0f ms\n", i + 1, e * 1e3, f * 1e3);
    engine = std::min(engine, e);
    first = std::min(first, f);
  }
  fs::remove_all(work / "engine");
  if (std::system("sync") != 0) die("sync failed");

  pack::Syncer s(pack::SyncOptions{game, manifestURL, dl, game / ".ov-launcher" / pack::kIndexFile});
  double noop = best(5, [&] {
    auto r = s.Sync(Context(), m, {});
    if (!r) die("sync: " + r.error().Message());
    if (!r->Plan.Download.empty() || r->Plan.Keep.size() != files) die("no-op sync changed something");
  });
  double load = best(5, [&] { (void)pack::SyncerPeer::loadIndex(s); });
  double scan = best(5, [&] {
    if (!pack::SyncerPeer::scan(s, m)) die("scan failed");
  });
  std::string find = "find '" + game.string() + "' -type f -printf '%s %T@\\n' > /dev/null";
  double walk = best(5, [&] {
    if (std::system(find.c_str()) != 0) die("find failed");
  });

  std::fprintf(stderr, "pack: %zu files, %.1f MiB\n", files, static_cast<double>(bytes) / (1 << 20));
  auto figure = [](const char* name, double ms, const char* peer = nullptr, double peerMs = 0) {
    if (peer)
      std::printf(
          "{\"figure\": \"%s\", \"value\": %.1f, \"unit\": \"ms\", \"peer\": \"%s\", "
          "\"peer_value\": %.1f, \"ratio\": %.3f}\n",
          name, ms, peer, peerMs, ms / peerMs);
    else
      std::printf("{\"figure\": \"%s\", \"value\": %.1f, \"unit\": \"ms\"}\n", name, ms);
  };
  figure("sync-noop", noop * 1e3, "find-walk", walk * 1e3);
  figure("sync-noop-scan", scan * 1e3);
  figure("sync-noop-index-load", load * 1e3);
  figure("sync-first", first * 1e3, "engine", engine * 1e3);
  figure("sync-first-outside-download", outside * 1e3);
  return 0;
}
