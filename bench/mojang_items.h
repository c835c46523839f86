// The files the vanilla stages put in place for the test world's version, as one download list:
// the benchmarks' peer for an installation.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "download/download.h"
#include "world/world.h"

namespace ovl::bench {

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
