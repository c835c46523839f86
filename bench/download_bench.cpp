// The download group's measuring program, driven by bench/run (fetch_bench does the fetching):
//   gen DIR COUNT SIZE MANIFEST [PREFIX]   writes COUNT files of SIZE bytes and their manifest
//   valid MANIFEST DIR                      Valid with TrustSize over present files, and plain stats
// Manifest lines: relative path, size, SHA-512, tab-separated. Results are one JSON object.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/hash.h"
#include "download/download.h"
#include "launcher/downloader.h"

namespace {

using ovl::download::Item;
using Clock = std::chrono::steady_clock;

struct entry {
  std::string path;
  int64_t size;
  std::string sha512;
};

// A file that cannot be opened gives an empty list. Each line needs a number in its second field,
// since std::stoll throws on anything else, a blank line included, and nothing here catches it.
std::vector<entry> readManifest(const std::string& file) {
  std::vector<entry> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    entry e;
    std::getline(l, e.path, '\t');
    std::string size;
    std::getline(l, size, '\t');
    e.size = std::stoll(size);
    std::getline(l, e.sha512, '\t');
    out.push_back(e);
  }
  return out;
}

// Both prefixes are joined with a slash, so they come without a trailing one. TrustSize is left at
// its default for the caller to set.
std::vector<Item> items(const std::vector<entry>& m, const std::string& base, const std::string& dir) {
  std::vector<Item> out;
  out.reserve(m.size());
  for (const auto& e : m)
    out.push_back(Item{.URL = base + "/" + e.path, .Path = dir + "/" + e.path, .Size = e.size, .SHA512 = e.sha512});
  return out;
}

int gen(const std::string& dir, int count, int64_t size, const std::string& manifest, const std::string& prefix) {
  // Appending lets several calls with different prefixes or sizes build one manifest. Repeating a
  // prefix overwrites the files but leaves their earlier lines in place.
  std::ofstream man(manifest, std::ios::app);
  std::string buf(static_cast<size_t>(size), '\0');
  // The seed depends on the size alone, so equal arguments give equal bytes. The state runs on
  // from file to file, which makes their contents differ.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(size);
  for (int i = 0; i < count; ++i) {
    // Only whole 8-byte words are filled: with a size of 20, bytes 0 to 15 are random and the last
    // 4 stay zero.
    for (size_t k = 0; k + 8 <= buf.size(); k += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(buf.data() + k, &x, 8);
    }
    std::string rel = prefix + std::to_string(i) + ".bin";
    std::ofstream(dir + "/" + rel, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The digest is taken from the buffer in memory, not read back from disk.
    man << rel << '\t' << size << '\t' << ovl::HashHex(ovl::HashAlgo::SHA512, buf) << '\n';
  }
  return 0;
}

int valid(const std::string& manifest, const std::string& dir) {
  auto m = readManifest(manifest);
  auto list = items(m, "http://unused", dir);
  for (auto& it : list) it.TrustSize = true;
  auto d = ovl::launcher::NewDownloader();
  // Best of five passes each, so that both run on a warm cache.
  double bestValid = 1e9, bestStat = 1e9;
  for (int pass = 0; pass < 5; ++pass) {
    auto t0 = Clock::now();
    size_t ok = 0;
    for (const auto& it : list) ok += d->Valid(it);
    auto t1 = Clock::now();
    size_t statted = 0;
    for (const auto& it : list) {
      struct stat st;
      // The size is compared only after stat succeeds, as st is unset otherwise.
      statted += ::stat(it.Path.c_str(), &st) == 0 && st.st_size == it.Size;
    }
    auto t2 = Clock::now();
    // The counts are checked outside both timed spans, and a single mismatch ends the run without
    // a result.
    if (ok != list.size() || statted != list.size()) {
      std::fprintf(stderr, "valid: %zu of %zu valid, %zu stat\n", ok, list.size(), statted);
      return 1;
    }
    // Nanoseconds per file: a pass of 2 ms over 1,000 files counts as 2,000.
    bestValid = std::min(bestValid, std::chrono::duration<double, std::nano>(t1 - t0).count() / double(list.size()));
    bestStat = std::min(bestStat, std::chrono::duration<double, std::nano>(t2 - t1).count() / double(list.size()));
  }
  std::printf("{\"valid_ns\": %.1f, \"stat_ns\": %.1f}\n", bestValid, bestStat);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // Without PREFIX the names are 0.bin, 1.bin and so on; with "a-" they become a-0.bin, a-1.bin.
  if (a.size() == 5 && a[0] == "gen") return gen(a[1], std::stoi(a[2]), std::stoll(a[3]), a[4], "");
  if (a.size() == 6 && a[0] == "gen") return gen(a[1], std::stoi(a[2]), std::stoll(a[3]), a[4], a[5]);
  if (a.size() == 3 && a[0] == "valid") return valid(a[1], a[2]);
  std::fprintf(stderr,
               "usage: download_bench gen DIR COUNT SIZE MANIFEST [PREFIX] | valid MANIFEST DIR\n");
  return 2;
}
