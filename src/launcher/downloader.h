// The one place where the download engine's settings are chosen: every Downloader of the launcher
// comes from NewDownloader.
#pragma once

#include <memory>

#include "download/download.h"

namespace ovl::launcher {

// A Downloader with the launcher's settings: 16 workers, 6 attempts backing off from 500 ms to 15 s
// with jitter 0.5, the NeoForged Maven release tree and its mirror as one group, a 60 s stall guard,
// the user agent "orvessa-launcher/<version>", the launcher's HTTP client, and log as its Log.
std::shared_ptr<download::Downloader> NewDownloader(download::LogFunc log = {});
// NewDownloader's settings, for a caller that replaces the back-off's wait (tests).
download::Options DownloaderOptions(download::LogFunc log = {});

}  // namespace ovl::launcher
