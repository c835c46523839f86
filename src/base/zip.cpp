#include "base/zip.h"

#include "base/format.h"

namespace ovl {

Result<ZipArchive> OpenZip(const std::filesystem::path& path, int flags) {
  int code = 0;
  ZipArchive z(zip_open(path.c_str(), flags, &code));
  if (z) return z;
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  Error err = Errorf("open %s: %s", path, zip_error_strerror(&e));
  zip_error_fini(&e);
  return Fail(err);
}

}  // namespace ovl
