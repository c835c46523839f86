/*
 * Turns an asset index into the list of object files to have on disk, and derives each object's
 * relative path and download URL from its hash. Path and URL share one layout, the first two hash
 * characters as a directory and then the full hash. Files filters hashes before it builds paths,
 * which ObjectPath relies on.
 */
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
  // Both branches leave exactly one added slash at most, so URL can append the hash directory
  // directly.
  if (root.empty() || root.back() != '/') root += '/';
  return root;
}

std::string AssetObject::ObjectPath() const {
  std::string p;
  p.reserve(Hash.size() + 3);
  p.append(Hash, 0, 2).append(1, '/').append(Hash);
  return p;
}

std::string AssetObject::URL() const {
  static const std::string root = AssetRoot();  // the endpoints are read once per process
  std::string u;
  u.reserve(root.size() + Hash.size() + 3);
  u.append(root).append(Hash, 0, 2).append(1, '/').append(Hash);
  return u;
}

std::vector<AssetFile> AssetIndex::Files(std::string_view assetsDir) const {
  std::vector<const AssetObject*> objects;
  objects.reserve(Objects.size());
  // Holds views of the hashes inside Objects, which stay valid because the map is not changed
  // here.
  std::unordered_set<std::string_view> seen;
  seen.reserve(Objects.size());
  // Several names may share one hash; the first in name order supplies the object. The hex test
  // comes first, so hashes shorter than two characters are dropped as well.
  for (const auto& [name, obj] : Objects)
    if (hexHash(obj.Hash) && seen.insert(obj.Hash).second) objects.push_back(&obj);
  std::sort(objects.begin(), objects.end(),
            [](const AssetObject* a, const AssetObject* b) { return a->Hash < b->Hash; });
  const std::string dir = JoinPath(assetsDir, "objects");
  std::vector<AssetFile> out;
  out.reserve(objects.size());
  for (const AssetObject* obj : objects) out.push_back(AssetFile{*obj, JoinPath(dir, obj->ObjectPath())});
  return out;
}

}  // namespace ovl::mojang
