// Extraction of native jars, by the rules of unpack.
#include "base/path.h"
#include "launcher/vanilla.h"
#include "unpack/unpack.h"

namespace ovl::launcher {
namespace {

// Native jars hold a few libraries; more than this is not a native jar.
constexpr int64_t kNativesLimit = int64_t{256} << 20;

}  // namespace

Result<void> extractJar(const std::filesystem::path& jar, const std::filesystem::path& dest,
                        const std::vector<std::string>& exclude) {
  // Entry names are compared raw; only names that stay inside dest become files there.
  auto place = [&exclude](std::string_view name) -> std::optional<std::string> {
    if (name.empty() || name.back() == '/' || name.find("..") != std::string_view::npos) return std::nullopt;
    for (const std::string& prefix : exclude)
      if (name.starts_with(prefix)) return std::nullopt;
    if (!LocalPath(name)) return std::nullopt;
    return std::string(name);
  };
  return unpack::Zip(jar, dest, {.Place = place, .Limit = kNativesLimit});
}

}  // namespace ovl::launcher
