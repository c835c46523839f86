// The minecraft stage: the client jar, the libraries and the natives of a version (the mod loader's
// stage reuses the library part for the merged version).
#include "base/path.h"
#include "launch/command.h"
#include "launcher/launcher.h"
#include "launcher/product_stages.h"
#include "launcher/vanilla.h"

namespace ovl::launcher {

Result<std::vector<download::Item>> libraryItems(const Launcher& run, const mojang::Version& v,
                                                 const mojang::Env& env) {
  const auto librariesDir = run.gameDir() / "libraries";
  std::vector<download::Item> items;
  for (const mojang::LibraryFile& f : v.LibraryFiles(env)) {
    auto path = SafeJoin(librariesDir, f.Path);
    if (!path) return Fail(Errorf("library path: %w", path.error()));
    items.push_back(download::Item{.URL = f.URL, .Path = path->string(), .Size = f.Size, .SHA1 = f.SHA1});
  }
  return items;
}

Result<void> extractNatives(const Launcher& run, const mojang::Version& v, const mojang::Env& env) {
  auto dirs = launch::DirsFor(run.gameDir().string(), v.ID);
  if (!dirs) return Fail(dirs.error());
  for (const mojang::LibraryFile& f : v.LibraryFiles(env)) {
    if (!f.Native) continue;
    auto jar = SafeJoin(dirs->Libraries, f.Path);
    if (!jar) return Fail(Errorf("natives %s: %w", f.Path, jar.error()));
    if (auto r = extractJar(*jar, dirs->Natives, f.Exclude); !r)
      return Fail(Errorf("natives %s: %w", f.Path, r.error()));
  }
  return {};
}

Result<void> ProductStages::installVanilla(const Launcher& run, const Context& ctx, const mojang::Version& v,
                                           const mojang::Env& env) {
  const std::string label = "Installing Minecraft " + v.ID;
  run.emit("minecraft", label, nullptr, 0);
  auto client = v.Downloads.find("client");
  if (client == v.Downloads.end()) return Fail(Errorf("minecraft %s has no client download", v.ID));
  auto jar = versionFile(run.gameDir(), v.ID, ".jar");
  if (!jar) return Fail(Errorf("minecraft: %w", jar.error()));
  auto libs = libraryItems(run, v, env);
  if (!libs) return Fail(Errorf("minecraft: %w", libs.error()));

  std::vector<download::Item> items;
  items.reserve(libs->size() + 1);
  items.push_back(download::Item{
      .URL = client->second.URL, .Path = jar->string(), .Size = client->second.Size, .SHA1 = client->second.SHA1});
  items.insert(items.end(), std::make_move_iterator(libs->begin()), std::make_move_iterator(libs->end()));
  if (auto r = run.downloader()->Fetch(ctx, items, run.progressFor("minecraft", label)); !r)
    return Fail(Errorf("minecraft: %w", r.error()));
  return extractNatives(run, v, env);
}

Result<void> ProductStages::installLibraries(const Launcher& run, const Context& ctx, const mojang::Version& v,
                                             const std::string& stage, const std::string& label,
                                             const mojang::Env& env) {
  auto items = libraryItems(run, v, env);
  if (!items) return Fail(Errorf("libraries: %w", items.error()));
  if (auto r = run.downloader()->Fetch(ctx, *items, run.progressFor(stage, label)); !r)
    return Fail(Errorf("libraries: %w", r.error()));
  return extractNatives(run, v, env);
}

}  // namespace ovl::launcher
