// What the benchmark programs against the test world share: the installation's world, the files the
// vanilla stages put in place for its version as one download list (the peer of an installation),
// and the figure line.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "download/download.h"
#include "world/world.h"

namespace ovl::bench {

// One figure in seconds with its peer, as a line of JSON on standard output.
inline void Figure(const char* name, double s, const char* peer, double peerS) {
  std::printf(
      "{\"figure\": \"%s\", \"value\": %.3f, \"unit\": \"s\", \"peer\": \"%s\", \"peer_value\": %.3f, \"ratio\": "
      "%.3f}\n",
      name, s, peer, peerS, s / peerS);
  std::fflush(stdout);
}

// The installation the install, prepare and play groups time: 3,000 asset objects and 60
// libraries; made once per folder and reused by later runs.
inline testbed::WorldOptions InstallWorld(const std::filesystem::path& scratch) {
  testbed::WorldOptions o;
  o.Scratch = scratch;
  o.Libraries = 55;  // with the five fixed ones: 60
  o.LibraryMinSize = 16 * 1024;
  o.LibraryMaxSize = 2 * 1024 * 1024;
  o.Assets = 3000;
  o.AssetMinSize = 4 * 1024;
  o.AssetMaxSize = 1024 * 1024;
  return o;
}

inline std::vector<download::Item> itemsOf(const testbed::MojangContent& m, const std::filesystem::path& game) {
  std::vector<download::Item> items;
  auto versionDir = game / "versions" / m.VersionID;
  items.push_back(
      {.URL = m.Version.URL, .Path = (versionDir / (m.VersionID + ".json")).string(), .SHA1 = m.Version.SHA1});
  items.push_back({.URL = m.Client.URL,
                   .Path = (versionDir / (m.VersionID + ".jar")).string(),
                   .Size = m.Client.Size,
                   .SHA1 = m.Client.SHA1});
  for (const auto& lib : m.Libraries) {
    if (!lib.Applies) continue;
    download::Item it{.URL = lib.File.URL, .Path = (game / "libraries" / lib.Path).string()};
    if (lib.HasDownloads) {
      it.Size = lib.File.Size;
      it.SHA1 = lib.File.SHA1;
    }
    items.push_back(it);
  }
  items.push_back({.URL = m.AssetIndex.URL,
                   .Path = (game / "assets" / "indexes" / (m.AssetIndexID + ".json")).string(),
                   .Size = m.AssetIndex.Size,
                   .SHA1 = m.AssetIndex.SHA1});
  std::vector<std::string> seen;
  for (const auto& a : m.Assets) {
    if (std::find(seen.begin(), seen.end(), a.Hash) != seen.end()) continue;
    seen.push_back(a.Hash);
    items.push_back({.URL = a.URL,
                     .Path = (game / "assets" / "objects" / a.Hash.substr(0, 2) / a.Hash).string(),
                     .Size = a.Size,
                     .SHA1 = a.Hash,
                     .TrustSize = true});
  }
  return items;
}

}  // namespace ovl::bench
