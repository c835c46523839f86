// The client jar under the merged version's id: a copy of the vanilla one, made once.
#include "launcher/launcher.h"
#include "launcher/product_stages.h"
#include "launcher/vanilla.h"
#include "platform/files.h"
#include "platform/fs.h"

namespace ovl::launcher {

Result<void> ProductStages::placeClientJar(const Launcher& run, const std::string& vanillaID,
                                           const std::string& mergedID) {
  // With equal ids source and target are one path, so there is nothing to copy.
  if (vanillaID == mergedID) return {};
  auto source = versionFile(run.gameDir(), vanillaID, ".jar");
  if (!source) return Fail(source.error());
  auto target = versionFile(run.gameDir(), mergedID, ".jar");
  if (!target) return Fail(target.error());
  auto from = platform::Stat(*source);
  auto to = platform::Stat(*target);
  // Only the sizes are compared, not the bytes: a target as large as the source counts as the copy
  // already made. When either file cannot be statted the code goes on, and a missing source then
  // fails at the open below.
  if (from && to && from->Size == to->Size) return {};

  auto in = platform::File::Open(*source, platform::File::kRead);
  if (!in) return Fail(in.error());
  if (auto r = platform::MkdirAll(target->parent_path(), 0755); !r) return Fail(r.error());
  // The bytes go to a sibling name first, so a copy that breaks off halfway leaves the target as
  // it was.
  auto tmp = target->string() + ".tmp";
  {
    auto out = platform::CreateFresh(tmp, 0666);
    if (!out) return Fail(out.error());
    std::string buf(256 * 1024, '\0');
    for (;;) {
      auto n = in->Read(buf.data(), buf.size());
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      if (auto r = out->WriteAll(std::string_view(buf.data(), *n)); !r) return Fail(r.error());
    }
    // Closed by hand so that an error on closing is returned before the old target is removed.
    if (auto r = out->Close(); !r) return Fail(r.error());
  }
  (void)platform::Remove(*target);
  return platform::Rename(tmp, *target);
}

}  // namespace ovl::launcher
