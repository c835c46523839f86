// The launcher replacing its own executable with a newer build that the pack manifest announces:
// finding the build, staging and verifying it next to the executable, swapping, rolling back, and
// clearing what earlier updates left behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "download/download.h"

namespace ovl::selfupdate {

// The folder of the executable refuses new files; the application adds its advice to the message.
inline const Sentinel ErrNotWritable{"the launcher's folder is not writable"};

// One launcher build of the manifest's "launcher" object.
struct Build {
  std::string Version;  // "version"
  std::string URL;      // "url": may be relative to the manifest's address
  std::string SHA512;   // "sha512": 128 hex digits, either case
  int64_t Size = 0;     // "size"

  friend bool operator==(const Build&, const Build&) = default;
};

// An available update: the running version and the build, its address resolved.
struct Update : Build {
  std::string Current;  // "current"

  friend bool operator==(const Update&, const Update&) = default;
};

// The first failing rule decides: version, url, digest length, digest digits, size.
Result<void> Validate(const Build& b);
// The build's rules, an absolute http(s) address, and a readable current version.
Result<void> Validate(const Update& u);

// The manifest's "launcher" object, platform key to build; empty when the key is missing.
Result<std::map<std::string, Build>> Entry(std::string_view manifest);

// The update for platform that manifest (fetched from manifestURL) offers over current; nullopt when
// there is none newer.
Result<std::optional<Update>> Check(std::string_view manifestURL, std::string_view manifest, std::string_view current,
                                    std::string_view platform);

// A version read: its dotted numbers and the pre-release text ("" for a release).
struct Version {
  std::vector<int64_t> Numbers;
  std::string Pre;
};

// Optional lower-case "v", dotted numbers, optional "-pre-release", optional "+build" (ignored).
Result<Version> parseVersion(std::string_view text);
// -1, 0 or 1 as a is older than, the same as or newer than b.
Result<int> Compare(std::string_view a, std::string_view b);

// Downloads the build next to exe as exe + ".new", verifies it and gives it exe's permission bits.
// Nothing is written when the build itself is refused or the folder is not writable.
Result<std::filesystem::path> Stage(const Context& ctx, const download::Downloader& downloader,
                                    const std::filesystem::path& exe, const download::ProgressFunc& progress,
                                    const Build& b);
// The file's size and SHA-512 against the build's.
Result<void> Verify(const std::filesystem::path& path, const Build& b);
// Creates and deletes a probe file in dir; ErrNotWritable when it cannot be created.
Result<void> checkWritable(const std::filesystem::path& dir);

// Puts staged in exe's place and returns where the previous executable now lies (exe + ".old", or
// a numbered variant when a stale one cannot be deleted). exe names a complete executable at every
// instant: the previous one is linked aside before the new one is renamed over it.
Result<std::filesystem::path> Swap(const std::filesystem::path& exe, const std::filesystem::path& staged);
// Puts the previous executable back from aside; the rejected build is kept as exe + ".failed".
Result<void> Rollback(const std::filesystem::path& exe, const std::filesystem::path& aside);
// Deletes the leftovers of earlier updates (exe + ".old*", exe + ".failed"), trying each again for up
// to keepTrying in all; returns the ones that stayed.
std::vector<std::filesystem::path> Cleanup(const std::filesystem::path& exe, std::chrono::milliseconds keepTrying);
// Deletes a staged build and its partial download; errors are ignored.
void Discard(const std::filesystem::path& exe);

// A rename tried up to 12 times, 50 ms + 25 ms per earlier failure apart; a missing source fails at once.
Result<void> renameRetry(const std::filesystem::path& from, const std::filesystem::path& to);
// Text that a file pattern matches literally: "[" "*" "?" bracketed.
std::string globEscape(std::string_view text);
// Whether name matches pattern: "*" any run, "?" one byte, "[...]" a class ("^" negates, "a-z"
// ranges). Backslash is an ordinary character. A malformed class matches nothing.
bool globMatch(std::string_view pattern, std::string_view name);
// The existing paths that match pattern, meta characters allowed in every component, in order.
std::vector<std::filesystem::path> glob(std::string_view pattern);

}  // namespace ovl::selfupdate
