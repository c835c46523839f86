// What the preparation benchmarks share: the test world of a whole preparation, the files a run
// puts in place besides the vanilla ones, and the reference for a preparation with everything
// present (a stat walk of every file the run checks plus one SHA-1 pass over the library files).
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "bench/mojang_items.h"
#include "download/download.h"
#include "world/authlib_side.h"
#include "world/neoforge_side.h"
#include "world/pack_side.h"
#include "world/world.h"

namespace ovl::bench {

// The installation of the install group plus a pack of 10,000 files and 1 GiB.
inline testbed::WorldOptions prepareWorld(const std::filesystem::path& scratch) {
  testbed::WorldOptions o = InstallWorld(scratch);
  o.PackFiles = 10000;
  o.PackBytes = int64_t{1} << 30;
  return o;
}

inline std::vector<download::Item> packItems(const testbed::PackSide& p, const std::filesystem::path& game) {
  std::vector<download::Item> items;
  for (const auto& e : p.Entries())
    items.push_back({.URL = e.File.URL, .Path = (game / e.Path).string(), .Size = e.File.Size, .SHA512 = e.SHA512});
  return items;
}

// The files of the NeoForge and authlib-injector sides that a first preparation downloads.
inline std::vector<download::Item> otherItems(testbed::World& w, const std::filesystem::path& dir) {
  std::vector<download::Item> items;
  auto add = [&](const testbed::ServedFile& f) {
    items.push_back({.URL = f.URL, .Path = (dir / f.Route.substr(1)).string(), .Size = f.Size, .SHA1 = f.SHA1});
  };
  add(w.NeoForge().Installer());
  for (const auto& f : w.NeoForge().Files()) add(f);
  add(w.Authlib().Jar());
  return items;
}

// Every regular file below dir.
inline std::vector<std::string> filesUnder(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path().string());
  return out;
}

// The warm preparation's reference over a prepared game directory; each part the best of the walks so far.
class WarmReference {
 public:
  WarmReference(testbed::World& w, const std::filesystem::path& game) {
    for (const auto& it : itemsOf(w.Mojang(), game)) checked_.push_back(it.Path);
    for (const auto& it : packItems(w.Pack(), game)) checked_.push_back(it.Path);
    for (const auto& f : filesUnder(game / "authlib-injector")) checked_.push_back(f);
    for (const auto& f : filesUnder(game / "versions")) checked_.push_back(f);
    libraries_ = filesUnder(game / "libraries");
  }

  // One stat walk and one SHA-1 pass; fails on a missing or unreadable file.
  Result<void> Walk() {
    auto t = std::chrono::steady_clock::now();
    for (const auto& p : checked_) {
      struct stat st;
      if (::stat(p.c_str(), &st) != 0) return Fail(Error::New("missing " + p));
    }
    auto u = std::chrono::steady_clock::now();
    for (const auto& p : libraries_) {
      struct stat st;
      if (::stat(p.c_str(), &st) != 0 || !download::HashFile(p, HashAlgo::SHA1))
        return Fail(Error::New("cannot hash " + p));
    }
    auto v = std::chrono::steady_clock::now();
    stat_ = std::min(stat_, std::chrono::duration<double>(u - t).count());
    sha1_ = std::min(sha1_, std::chrono::duration<double>(v - u).count());
    return {};
  }

  double Stat() const { return stat_; }
  double SHA1() const { return sha1_; }
  double Seconds() const { return stat_ + sha1_; }
  size_t Files() const { return checked_.size(); }
  size_t Libraries() const { return libraries_.size(); }

 private:
  std::vector<std::string> checked_, libraries_;
  double stat_ = 1e300, sha1_ = 1e300;
};

}  // namespace ovl::bench
