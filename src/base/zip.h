// Opening ZIP archives with libzip: an owning handle and the one wording of a failed open.
#pragma once

#include <zip.h>

#include <filesystem>
#include <memory>

#include "base/error.h"

namespace ovl {

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
// Discards unsaved changes when it goes; zip_close it and release it to keep them.
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;

// zip_open with libzip's flags; fails with "open <path>: <libzip's reason>".
Result<ZipArchive> OpenZip(const std::filesystem::path& path, int flags);

}  // namespace ovl
