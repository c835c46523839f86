// The launcher's own update as the pack manifest announces it.
#include "base/endpoints.h"
#include "base/format.h"
#include "launcher/launcher.h"
#include "launcher/secure.h"
#include "platform/host.h"

namespace ovl::launcher {

Result<std::optional<selfupdate::Update>> Launcher::CheckLauncherUpdate(const Context& ctx) const {
  const std::string& manifestURL = settings_.ManifestURL;
  if (auto r = CheckSecureURL("pack manifest URL", manifestURL); !r) return Fail(r.error());
  // The manifest itself, never the cached copy: an update is only offered by a server that answers.
  auto raw = downloader_->GetBytes(ctx, manifestURL);
  if (!raw) return Fail(Errorf("pack manifest: %w", raw.error()));
  auto update = selfupdate::Check(manifestURL, *raw, kLauncherVersion, platform::ThisHost().BuildKey);
  if (!update || !*update) return update;
  if (auto r = CheckSecureURL("launcher update URL", (*update)->URL); !r) return Fail(r.error());
  return update;
}

}  // namespace ovl::launcher
