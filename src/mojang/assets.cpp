#include "mojang/assets.h"

#include <algorithm>
#include <unordered_set>

#include "base/endpoints.h"
#include "mojang/library.h"

namespace ovl::mojang {
namespace {

// The hash becomes two path elements; anything but hex digits could lead the file elsewhere, and
// could never pass the digest check anyway.
bool hexHash(std::string_view h) {
  return h.size() >= 2 && std::all_of(h.begin(), h.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

std::string AssetRoot() {
  std::string root = GetEndpoints().mojangResources;
  if (root.empty() || root.back() != '/') root += '/';
  return root;
}

std::string AssetObject::ObjectPath() const { return Hash.substr(0, 2) + "/" + Hash; }

std::string AssetObject::URL() const { return AssetRoot() + ObjectPath(); }

std::vector<AssetFile> AssetIndex::Files(std::string_view assetsDir) const {
  std::vector<AssetFile> out;
  std::unordered_set<std::string_view> seen;
  std::string objects = JoinPath(assetsDir, "objects");
  for (const auto& [name, obj] : Objects) {
    if (!hexHash(obj.Hash) || !seen.insert(obj.Hash).second) continue;
    out.push_back(AssetFile{obj, JoinPath(objects, obj.ObjectPath())});
  }
  std::sort(out.begin(), out.end(), [](const AssetFile& a, const AssetFile& b) { return a.Hash < b.Hash; });
  return out;
}

}  // namespace ovl::mojang
