// The vanilla version stage: the version document from Mojang's manifest, or the installed one when
// Mojang cannot be reached.
#include "base/endpoints.h"
#include "base/path.h"
#include "launcher/launcher.h"
#include "launcher/product_stages.h"
#include "launcher/vanilla.h"
#include "platform/files.h"

namespace ovl::launcher {

// Both the folder and the file carry the id: "1.21.1" with ".jar" gives
// versions/1.21.1/1.21.1.jar. The extension is appended as given, so it must bring its own dot.
Result<std::filesystem::path> versionFile(const std::filesystem::path& gameDir, std::string_view id,
                                          std::string_view ext) {
  // One folder level: "a/b" would be a version inside another's folder.
  if (id.find('/') != std::string_view::npos || !LocalPath(id))
    return Fail(Errorf("version id: %w", MakeError<UnsafePathError>(std::string(id))));
  auto dir = SafeJoin(gameDir / "versions", id);
  if (!dir) return Fail(Errorf("version id: %w", dir.error()));
  return *dir / (std::string(id) + std::string(ext));
}

Result<mojang::Version> ProductStages::vanillaVersion(const Launcher& run, const Context& ctx, const std::string& id) {
  auto local = versionFile(run.gameDir(), id, ".json");
  if (!local) return Fail(local.error());
  // Shared by the offline fallback and the normal path, so both parse the same file in the same
  // way.
  auto readLocal = [&]() -> Result<mojang::Version> {
    auto text = platform::ReadFile(*local);
    if (!text) return Fail(text.error());
    return mojang::ParseVersion(*text);
  };

  auto raw = run.downloader()->GetBytes(ctx, GetEndpoints().mojangManifest);
  if (!raw) {
    // Only a failed request leads to the installed copy. A manifest that arrives but does not
    // parse, or does not list the id, is an error even when a local profile exists.
    auto installed = readLocal();
    // The network error is reported, not the local read error, since the missing connection is
    // what the player can act on.
    if (!installed) return Fail(Errorf("version manifest: %w", raw.error()));
    run.logf("Mojang unreachable (%v); using the installed %s profile", raw.error(), id);
    return installed;
  }
  auto manifest = mojang::ParseVersionManifest(*raw);
  if (!manifest) return Fail(Errorf("version manifest: %w", manifest.error()));
  auto ref = manifest->Find(id);
  if (!ref) return Fail(Errorf("minecraft %s is not in Mojang's version manifest", id));

  // The item has a hash but no size, and its path is the very one readLocal opens afterwards.
  download::Item item{.URL = ref->URL, .Path = local->string(), .SHA1 = ref->SHA1};
  if (auto r = run.downloader()->Fetch(ctx, std::span(&item, 1)); !r) return Fail(r.error());
  return readLocal();
}

}  // namespace ovl::launcher
