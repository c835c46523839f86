/*
 * Turns a runtime folder into a known Java version: the executable is looked up in the folder, run
 * with -version, and its combined output is parsed for the major number. The cached path does the
 * same but first compares the file's size and modification time with a JSON record stored under
 * its canonical path, and starts a process only when they differ or no record fits.
 */
#include "java/java.h"

#include <regex>

#include "base/format.h"
#include "base/json.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/process.h"

namespace ovl::java {

Result<std::filesystem::path> Executable(const std::filesystem::path& folder) {
  const std::filesystem::path exe = platform::ThisHost().JavaExecutable;
  // Order decides when several layouts exist: the plain one wins over the two bundle homes.
  for (const auto& candidate :
       {folder / exe, folder / "jre.bundle" / "Contents" / "Home" / exe, folder / "Contents" / "Home" / exe}) {
    if (auto st = platform::Stat(candidate); st && st->Regular) return candidate;
  }
  return Fail(Errorf("no java executable under %s", folder));
}

Result<int> ParseMajor(std::string_view output) {
  static const std::regex pattern("version \"([^\"]+)\"");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(output.begin(), output.end(), m, pattern))
    return Fail(Error::New("no version in java -version output"));
  const std::string captured = m[1].str();
  std::string_view rest = captured;
  // "1.8.0_392" becomes "8.0_392", and the digits before the dot give 8; "17-ea" keeps its text
  // and stops at the hyphen.
  if (rest.starts_with("1.")) rest.remove_prefix(2);
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') digits++;
  if (digits == 0) return Fail(Errorf("bad java version %q", captured));
  int major = 0;
  for (size_t i = 0; i < digits; i++) {
    // Checked before multiplying, so the value stays at or below 1000009 and cannot overflow an
    // int.
    if (major > 100000) return Fail(Errorf("bad java version %q", captured));
    major = major * 10 + (rest[i] - '0');
  }
  return major;
}

Result<int> Probe(const Context& ctx, const std::filesystem::path& path) {
  constexpr auto kLimit = std::chrono::seconds(20);
  auto [limited, cancel] = WithTimeout(ctx, kLimit);
  auto run = platform::RunCombined(limited, {.Program = path, .Args = {"-version"}, .Limit = kLimit});
  cancel();
  if (!run) return Fail(Errorf("%s -version: %w", path, run.error()));
  if (Error e = run->Status.Err()) return Fail(Errorf("%s -version: %w", path, e));
  return ParseMajor(run->Output);
}

Result<int> ProbeCached(const Context& ctx, const std::filesystem::path& path, const std::filesystem::path& cache) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(path, ec);
  // Without a cache file or a resolvable path there is no key to store under, so the probe runs
  // directly.
  if (cache.empty() || ec) return Probe(ctx, path);
  auto st = platform::Stat(real);
  if (!st || !st->Regular) return Probe(ctx, path);
  json::Json doc = json::Json::object();
  if (auto text = platform::ReadFile(cache))
    if (auto parsed = json::Parse(*text); parsed && parsed->is_object()) doc = std::move(*parsed);
  const std::string key = real.string();
  if (const json::Json* known = json::Find(doc, key); known && known->is_object()) {
    json::Reader r(*known, "probe");
    int64_t size = -1, mtime = -1;
    int major = 0;
    r.Get("size", size);
    r.Get("mtime", mtime);
    r.Get("major", major);
    if (!r.Err() && size == st->Size && mtime == st->ModTimeNs && major > 0) return major;
  }
  // Failures are returned before the record is written, so a broken executable is tried again on
  // the next call.
  auto major = Probe(ctx, path);
  if (!major) return major;
  doc[key] = {{"size", st->Size}, {"mtime", st->ModTimeNs}, {"major", *major}};
  if (platform::MkdirAll(cache.parent_path(), 0755))
    (void)platform::WriteFileAtomic(cache, json::Dump(doc, 1), 0644);
  return major;
}

}  // namespace ovl::java
