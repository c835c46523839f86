// authlib-injector, the Java agent that points the game at the server's login server: the newest
// release from the artifact server (else GitHub), verified by SHA-256, else the newest jar on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "download/download.h"

namespace ovl::authlib {

// The artifact server's answer, and the common form of both sources.
struct Release {
  std::string Version;  // becomes part of the jar's file name
  int64_t BuildNumber = 0;
  std::string DownloadURL;
  std::string SHA256;  // hex, either case

  // A version that is safe as part of a file name, an https address and a 64-digit SHA-256.
  Result<void> Check() const;
};

// The path of the agent jar to use, kept in folder as "authlib-injector-<version>.jar". The log, when
// given, gets the line that says an older jar on disk is used because both sources failed.
Result<std::string> Ensure(const Context& ctx, const download::Downloader& d, const std::filesystem::path& folder,
                           const std::function<void(const std::string&)>& log = {});

// The latest release that passed Check: the artifact server's, else the GitHub latest release's.
Result<Release> latest(const Context& ctx, const download::Downloader& d);

// The most recently modified "authlib-injector-*.jar" in folder, or "" when there is none.
std::string newestLocal(const std::filesystem::path& folder);

}  // namespace ovl::authlib
