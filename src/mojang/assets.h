// The asset index of a version: named game resources stored by content hash, and where each
// object lives on disk and on Mojang's asset server.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ovl::mojang {

struct AssetObject {
  std::string Hash;  // SHA-1 hex of the content
  int64_t Size = 0;

  // "ab/abcdef..."; needs a hash of at least two characters.
  std::string ObjectPath() const;
  std::string URL() const;
  friend bool operator==(const AssetObject&, const AssetObject&) = default;
};

struct AssetFile : AssetObject {
  std::string Path;  // absolute path of the object file
  friend bool operator==(const AssetFile&, const AssetFile&) = default;
};

struct AssetIndex {
  std::map<std::string, AssetObject> Objects;
  bool Virtual = false;
  bool MapToResources = false;

  // One file per distinct hash under <assetsDir>/objects, sorted by hash.
  std::vector<AssetFile> Files(std::string_view assetsDir) const;
  friend bool operator==(const AssetIndex&, const AssetIndex&) = default;
};

// Mojang's asset object server root, with a trailing "/".
std::string AssetRoot();

Result<AssetIndex> ReadAssetIndex(const json::Json& doc);
Result<AssetIndex> ParseAssetIndex(std::string_view text);
json::Ordered AssetIndexJSON(const AssetIndex& index);
std::string EncodeAssetIndex(const AssetIndex& index);

}  // namespace ovl::mojang
