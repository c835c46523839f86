#include "launcher/downloader.h"

#include "base/endpoints.h"

namespace ovl::launcher {

download::Options DownloaderOptions(download::LogFunc log) {
  using namespace std::chrono_literals;
  download::Options o;
  o.Client = net::LauncherClient();
  o.Workers = 16;
  o.Retry = download::RetryPolicy{.Attempts = 6, .Base = 500ms, .Max = 15s, .Jitter = 0.5};
  // The NeoForged Maven release tree ("/releases/") and its public mirror (at its root) serve the
  // same files.
  const Endpoints& ep = GetEndpoints();
  auto prefix = [](std::string p) { return p.ends_with('/') ? p : p + "/"; };
  o.Mirrors.Groups = {{prefix(ep.neoforgedMaven), prefix(ep.neoforgedMavenMirror)}};
  o.StallTimeout = 60s;
  o.UserAgent = kUserAgent;
  o.Log = std::move(log);
  return o;
}

std::shared_ptr<download::Downloader> NewDownloader(download::LogFunc log) {
  return std::make_shared<download::Downloader>(DownloaderOptions(std::move(log)));
}

}  // namespace ovl::launcher
