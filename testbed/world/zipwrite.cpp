/*
 * Turns a list of in-memory entries into a ZIP file through libzip. Entries are first only
 * registered with the open archive, and zip_close does the writing, so the contents must stay
 * alive and unchanged until then.
 */
#include "world/zipwrite.h"

#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace ovl::testbed {
namespace {

constexpr time_t kFixedTime = 1704067200;  // 2024-01-01

[[noreturn]] void die(const std::filesystem::path& path, const char* what) {
  std::fprintf(stderr, "testbed: zip %s: %s\n", path.c_str(), what);
  std::abort();
}

}  // namespace

void WriteZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  std::error_code ec;
  // The error is not looked at here: if the folder could not be made, zip_open fails and reports
  // it.
  std::filesystem::create_directories(path.parent_path(), ec);
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) die(path, "cannot create");
  for (const ZipEntry& e : entries) {
    zip_int64_t idx;
    if (e.Dir) {
      std::string name = e.Name;
      // zip_dir_add appends the "/" itself.
      if (!name.empty() && name.back() == '/') name.pop_back();
      idx = zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The buffer must live until zip_close: the entries outlive it.
      zip_source_t* src = zip_source_buffer(z, e.Content.data(), e.Content.size(), 0);
      if (!src) die(path, zip_strerror(z));
      // With the overwrite flag, a repeated name replaces the earlier entry instead of failing.
      idx = zip_file_add(z, e.Name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (idx < 0) {
        // libzip takes over the source only when the add succeeds.
        zip_source_free(src);
        die(path, zip_strerror(z));
      }
      if (e.Stored && zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0) != 0)
        die(path, zip_strerror(z));
    }
    if (idx < 0) die(path, zip_strerror(z));
    // A fixed time, so that the same entries give the same bytes on every run.
    zip_file_set_mtime(z, static_cast<zip_uint64_t>(idx), kFixedTime, 0);
  }
  if (zip_close(z) != 0) {
    // The message belongs to z, so it is copied before zip_discard frees the archive.
    std::string msg = zip_strerror(z);
    zip_discard(z);
    die(path, msg.c_str());
  }
}

}  // namespace ovl::testbed
