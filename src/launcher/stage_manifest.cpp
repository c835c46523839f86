// The manifest stage: the pack manifest fetched with the run's downloader.
#include "launcher/launcher.h"
#include "launcher/product_stages.h"

namespace ovl::launcher {

Result<pack::Fetched> ProductStages::fetchManifest(const Launcher& run, const Context& ctx, const std::string& url,
                                                  const std::string& etag) {
  return pack::Fetch(ctx, *run.downloader(), url, etag);
}

}  // namespace ovl::launcher
