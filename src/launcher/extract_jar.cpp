// Extraction of native jars with libzip.
#include <zip.h>

#include <memory>

#include "base/format.h"
#include "base/path.h"
#include "base/zip.h"
#include "launcher/vanilla.h"
#include "platform/fs.h"

namespace ovl::launcher {
namespace {

// Entry names are compared raw; only names that stay inside dest become files there.
bool wanted(std::string_view name, const std::vector<std::string>& exclude) {
  if (name.empty() || name.back() == '/' || name.find("..") != std::string_view::npos) return false;
  for (const std::string& prefix : exclude)
    if (name.starts_with(prefix)) return false;
  return LocalPath(name);
}

}  // namespace

Result<void> extractJar(const std::filesystem::path& jar, const std::filesystem::path& dest,
                        const std::vector<std::string>& exclude) {
  auto opened = OpenZip(jar, ZIP_RDONLY);
  if (!opened) return Fail(opened.error());
  ZipArchive z = std::move(*opened);
  std::string buf(64 * 1024, '\0');
  zip_int64_t n = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(z.get(), idx, ZIP_FL_ENC_RAW);
    if (!raw || !wanted(raw, exclude)) continue;
    auto target = SafeJoin(dest, raw);
    if (!target) return Fail(target.error());
    if (auto r = platform::MkdirAll(target->parent_path(), 0755); !r) return Fail(r.error());
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> in(zip_fopen_index(z.get(), idx, 0), zip_fclose);
    if (!in) return Fail(Errorf("open %s in %s: %s", raw, jar, zip_strerror(z.get())));
    auto out = platform::File::Open(*target,
                                    platform::File::kWrite | platform::File::kCreate | platform::File::kTruncate, 0666);
    if (!out) return Fail(out.error());
    for (;;) {
      zip_int64_t got = zip_fread(in.get(), buf.data(), buf.size());
      if (got < 0) return Fail(Errorf("read %s in %s: %s", raw, jar, zip_file_strerror(in.get())));
      if (got == 0) break;
      if (auto r = out->WriteAll(std::string_view(buf.data(), static_cast<size_t>(got))); !r) return Fail(r.error());
    }
    if (auto r = out->Close(); !r) return Fail(r.error());
  }
  return {};
}

}  // namespace ovl::launcher
