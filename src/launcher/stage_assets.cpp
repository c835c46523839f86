// The assets stage: the asset index and every object it names, one download per distinct hash.
#include "base/path.h"
#include "launcher/launcher.h"
#include "launcher/product_stages.h"
#include "mojang/assets.h"
#include "platform/files.h"

namespace ovl::launcher {

Result<void> ProductStages::installAssets(const Launcher& run, const Context& ctx, const mojang::Version& v) {
  if (!v.AssetIndex) return Fail(Errorf("minecraft %s has no asset index", v.ID));
  const mojang::AssetIndexRef& ref = *v.AssetIndex;
  const std::string label = "Downloading game assets";
  run.emit("assets", label, nullptr, 0);

  const auto assetsDir = run.gameDir() / "assets";
  if (ref.ID.find('/') != std::string::npos)
    return Fail(Errorf("asset index: asset index id: %w", MakeError<UnsafePathError>(ref.ID)));
  auto indexPath = SafeJoin(assetsDir / "indexes", ref.ID + ".json");
  if (!indexPath) return Fail(Errorf("asset index: asset index id: %w", indexPath.error()));
  download::Item indexItem{.URL = ref.URL, .Path = indexPath->string(), .Size = ref.Size, .SHA1 = ref.SHA1};
  if (auto r = run.downloader()->Fetch(ctx, std::span(&indexItem, 1)); !r)
    return Fail(Errorf("asset index: %w", r.error()));
  auto text = platform::ReadFile(*indexPath);
  if (!text) return Fail(text.error());
  auto index = mojang::ParseAssetIndex(*text);
  if (!index) return Fail(Errorf("asset index: %w", index.error()));

  std::vector<download::Item> items;
  // Files names only objects whose hash is hex, so their paths stay under objects/.
  auto files = index->Files(assetsDir.string());
  items.reserve(files.size());
  for (mojang::AssetFile& f : files)  // initialised in order: the address is made before the hash moves
    items.push_back(download::Item{
        .URL = f.URL(), .Path = std::move(f.Path), .Size = f.Size, .SHA1 = std::move(f.Hash), .TrustSize = true});
  if (auto r = run.downloader()->Fetch(ctx, items, run.progressFor("assets", label)); !r)
    return Fail(Errorf("assets: %w", r.error()));
  return {};
}

}  // namespace ovl::launcher
