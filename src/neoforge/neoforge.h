// NeoForge installed into the game directory by running NeoForge's own installer headless: the
// installer jar verified against its published SHA-1, the libraries it would fetch itself fetched
// first (parallel, verified, mirrored), runs repeated after network failures, and a marker that
// lets later runs skip it all.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "download/download.h"
#include "mojang/version.h"

namespace ovl::neoforge {

// One library the installer needs.
struct Library {
  std::string Name, Path, URL, SHA1;  // Path: relative, "/"-separated
  int64_t Size = 0;
};

// (label, the download's snapshot or null, fraction of the whole installation in 0..0.6).
using ProgressFunc = std::function<void(const std::string& label, const download::Progress* p, double fraction)>;

struct InstallerOptions {
  std::filesystem::path GameDir, CacheDir;  // CacheDir: the installer jar, its log, its working directory
  std::string Version, Java;
  std::shared_ptr<download::Downloader> Downloader;
  std::function<void(const std::string&)> Log{};
  std::string MavenURL{};         // ends in "/"; empty: the endpoints table's neoforgedMaven with one "/" added
  int Runs = 0;                   // below 1: 3
  download::RetryPolicy Retry{};  // Base not positive: {Attempts 0, Base 5 s, Max 30 s, Jitter 0.3}
};

// What one installer run left: its last output lines, whether they showed a network failure, and
// how it ended (null on success).
struct RunResult {
  std::string Tail;
  bool Network = false;
  Error Err;
};

class Installer {
 public:
  explicit Installer(InstallerOptions o);

  // Both the marker and the profile exist.
  bool Installed() const;
  Result<mojang::Version> LoadProfile() const;
  Result<void> Install(const Context& ctx, const ProgressFunc& progress = {}) const;
  // versions/neoforge-<v>/neoforge-<v>.json in the game directory.
  std::filesystem::path ProfilePath() const;

  // One installer run (internal, but tested).
  RunResult run(const Context& ctx, const std::filesystem::path& jar) const;

 private:
  void log(const std::string& line) const;
  std::filesystem::path markerPath() const;
  std::string mavenURL() const;

  InstallerOptions o_;
};

// The libraries named by the jar's "install_profile.json" and the version document it points to:
// the ones with a URL, a path and a 40-character SHA-1, each path once. Fails on an unsafe path.
Result<std::vector<Library>> InstallerLibraries(const std::filesystem::path& jar);

// Whether an installer output line shows a network failure.
bool NetworkFailure(std::string_view line);

// Writes {"profiles":{},"settings":{},"version":3} to launcher_profiles.json when it is missing.
Result<void> ensureLauncherProfiles(const std::filesystem::path& gameDir);

// The last max lines added, oldest first; safe for concurrent use.
class tailBuffer {
 public:
  explicit tailBuffer(size_t max) : max_(max) {}
  void add(std::string line);
  // The held lines joined with "\n".
  std::string String() const;

 private:
  mutable std::mutex mu_;
  size_t max_;
  std::deque<std::string> lines_;
};

}  // namespace ovl::neoforge
