#include "launcher/downloader.h"

#include "base/endpoints.h"

namespace ovl::launcher {

std::shared_ptr<download::Downloader> NewDownloader(download::LogFunc log) {
  using namespace std::chrono_literals;
  auto d = std::make_shared<download::Downloader>();
  d->Client = net::LauncherClient();
  d->Workers = 16;
  d->Retry = download::RetryPolicy{.Attempts = 6, .Base = 500ms, .Max = 15s, .Jitter = 0.5};
  // The NeoForged Maven release tree ("/releases/") and its public mirror (at its root) serve the
  // same files.
  const Endpoints& ep = GetEndpoints();
  auto prefix = [](std::string p) { return p.ends_with('/') ? p : p + "/"; };
  d->Mirrors.Groups = {{prefix(ep.neoforgedMaven), prefix(ep.neoforgedMavenMirror)}};
  d->StallTimeout = 60s;
  d->UserAgent = kUserAgent;
  d->Log = std::move(log);
  return d;
}

}  // namespace ovl::launcher
