/*
 * Rebuilds a zip archive with one text entry extended, reading and writing through libzip. The
 * source is scanned for exactly one matching entry, its text is read into memory under a size
 * limit, and a second archive is assembled beside the first from that text and the other entries'
 * stored data. Closing the new archive does the actual writing; only then is the source closed and
 * the new file renamed over it. Until that rename a failure leaves the original in place, and a
 * guard object deletes the temporary file.
 */
#include "pack/solas.h"

#include <zip.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/zip.h"
#include "platform/fileinfo.h"
#include "platform/fs.h"

namespace ovl::pack {
namespace {

struct entryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using entry = std::unique_ptr<zip_file_t, entryCloser>;

Error zipError(zip_t* z) { return Error::New(zip_strerror(z)); }

// Shared by patchSolas, which names its temporary file with it, and removeSolasLeftovers, which
// finds strays by it; the two must agree.
constexpr std::string_view kTempPrefix = ".solas-";

// The failed write of the new archive: one of the system (a full disk, say) as a PathError naming
// the archive, which the player knows, rather than the temporary file.
Error writeError(zip_t* z, const std::filesystem::path& archive) {
  // A failed zip_close leaves the archive open, so its error can still be read here.
  zip_error_t* e = zip_get_error(z);
  if (zip_error_system_type(e) == ZIP_ET_SYS && zip_error_code_system(e) != 0)
    return platform::MakePathError("write", archive, zip_error_code_system(e));
  return zipError(z);
}

std::string randomPart() {
  std::array<std::byte, 8> b;
  platform::SecureRandom(b);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::byte x : b) {
    // High half first: byte 0xa7 gives "a" (10) and then "7", so 8 bytes make 16 digits.
    out += digits[std::to_integer<unsigned>(x) >> 4];
    out += digits[std::to_integer<unsigned>(x) & 15];
  }
  return out;
}

// Removes the temporary archive on every way out unless it was renamed into place.
struct tempGuard {
  std::filesystem::path path;
  bool keep = false;
  ~tempGuard() {
    if (!keep) (void)platform::Remove(path);
  }
};

// Name, times, attributes, extra fields, comment and method of one entry, from src to dst.
Error copyHeader(zip_t* src, zip_uint64_t i, zip_t* dst, zip_int64_t j, const zip_stat_t& st) {
  // Keeping the source's method lets stored data be copied without recompression; the replaced
  // entry is compressed anew with that same method.
  if (zip_set_file_compression(dst, static_cast<zip_uint64_t>(j), static_cast<zip_int32_t>(st.comp_method), 0) < 0)
    return zipError(dst);
  if (zip_file_set_mtime(dst, static_cast<zip_uint64_t>(j), st.mtime, 0) < 0) return zipError(dst);
  zip_uint8_t opsys;
  zip_uint32_t attributes;
  if (zip_file_get_external_attributes(src, i, 0, &opsys, &attributes) < 0) return zipError(src);
  if (zip_file_set_external_attributes(dst, static_cast<zip_uint64_t>(j), 0, opsys, attributes) < 0)
    return zipError(dst);
  zip_uint32_t commentLen = 0;
  const char* comment = zip_file_get_comment(src, i, &commentLen, ZIP_FL_ENC_RAW);
  if (comment && commentLen > 0 &&
      zip_file_set_comment(dst, static_cast<zip_uint64_t>(j), comment, static_cast<zip_uint16_t>(commentLen), 0) < 0)
    return zipError(dst);
  // An entry's local and central headers hold separate lists whose data may differ under one id,
  // so each is copied to its own place.
  for (zip_flags_t where : {ZIP_FL_LOCAL, ZIP_FL_CENTRAL}) {
    zip_int16_t n = zip_file_extra_fields_count(src, i, where);
    for (zip_int16_t k = 0; k < n; ++k) {
      zip_uint16_t id, len;
      const zip_uint8_t* data = zip_file_extra_field_get(src, i, static_cast<zip_uint16_t>(k), &id, &len, where);
      if (!data) return zipError(src);
      // ZIP64 sizes, the Unicode path and AES headers are written by the library itself.
      if (id == 0x0001 || id == 0x7075 || id == 0x9901) continue;
      if (zip_file_extra_field_set(dst, static_cast<zip_uint64_t>(j), id, ZIP_EXTRA_FIELD_NEW, data, len, where) < 0)
        return zipError(dst);
    }
  }
  return {};
}

}  // namespace

// Does not look whether the option is already there: a second run would append it again. patchStep
// prevents that by checking the archive's digest against the manifest first.
Result<void> patchSolas(const std::filesystem::path& path) {
  auto opened = OpenZip(path, ZIP_RDONLY);
  if (!opened) return Fail(opened.error());
  ZipArchive src = std::move(*opened);

  zip_int64_t count = zip_get_num_entries(src.get(), 0);
  // Stays -1 until the entry is found. The scan goes on after a match so that a second entry of
  // the same name is noticed.
  zip_int64_t props = -1;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(src.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) return Fail(zipError(src.get()));
    if (name != kSolasEntry) continue;
    if (props >= 0) return Fail(Error::New("duplicate shaders/shaders.properties"));
    props = i;
  }
  zip_stat_t pst;
  if (props < 0 || zip_stat_index(src.get(), static_cast<zip_uint64_t>(props), 0, &pst) < 0 ||
      !(pst.valid & ZIP_STAT_SIZE) || pst.size > static_cast<zip_uint64_t>(kSolasLimit))
    return Fail(Error::New("missing or oversized shaders/shaders.properties"));

  // Must outlive dst and stay unchanged once added: zip_source_buffer borrows these bytes, and
  // they are read only in zip_close.
  std::string content;
  {
    entry f(zip_fopen_index(src.get(), static_cast<zip_uint64_t>(props), 0));
    if (!f) return Fail(zipError(src.get()));
    // One byte over the limit tells a full entry from an oversized one: 1048576 bytes pass, while
    // a 1048577th fails even if the declared size was smaller.
    content.resize(static_cast<size_t>(kSolasLimit) + 1);
    size_t got = 0;
    while (got < content.size()) {
      zip_int64_t n = zip_fread(f.get(), content.data() + got, content.size() - got);
      if (n < 0) return Fail(Error::New(zip_file_strerror(f.get())));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got > static_cast<size_t>(kSolasLimit)) return Fail(Error::New("oversized shaders/shaders.properties"));
    content.resize(got);
  }
  content += kSolasAppend;

  // In the archive's own folder, so the final rename stays on one volume. Declared before dst, so
  // on failure dst is destroyed before the file is removed.
  tempGuard tmp{path.parent_path() / (std::string(kTempPrefix) + randomPart() + ".zip")};
  auto created = OpenZip(tmp.path, ZIP_CREATE | ZIP_EXCL);
  if (!created) return Fail(created.error());
  ZipArchive dst = std::move(*created);

  int commentLen = 0;
  const char* comment = zip_get_archive_comment(src.get(), &commentLen, ZIP_FL_ENC_RAW);
  if (comment && commentLen > 0 &&
      zip_set_archive_comment(dst.get(), comment, static_cast<zip_uint16_t>(commentLen)) < 0)
    return Fail(zipError(dst.get()));

  for (zip_int64_t i = 0; i < count; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    if (zip_stat_index(src.get(), idx, 0, &st) < 0) return Fail(zipError(src.get()));
    const char* name = zip_get_name(src.get(), idx, ZIP_FL_ENC_RAW);
    if (!name) return Fail(zipError(src.get()));
    // The properties entry gets new content; every other entry travels in its stored form.
    zip_source_t* data = i == props ? zip_source_buffer(dst.get(), content.data(), content.size(), 0)
                                    : zip_source_zip(dst.get(), src.get(), idx, ZIP_FL_COMPRESSED, 0, -1);
    if (!data) return Fail(zipError(dst.get()));
    zip_int64_t j = zip_file_add(dst.get(), name, data, ZIP_FL_ENC_GUESS);
    // libzip takes over the source only when the add succeeds; after a failure it must be freed
    // here.
    if (j < 0) {
      zip_source_free(data);
      return Fail(zipError(dst.get()));
    }
    if (Error e = copyHeader(src.get(), idx, dst.get(), j, st)) return Fail(e);
  }

  // Writing happens here; the sources still read from src, so it closes afterwards.
  if (zip_close(dst.get()) < 0) return Fail(writeError(dst.get(), path));
  // A successful zip_close has already freed the handle, so ownership is dropped to avoid a second
  // release.
  dst.release();
  // Closed before the rename because Windows may refuse to replace a file that is still open.
  if (zip_close(src.get()) < 0) return Fail(zipError(src.get()));
  src.release();
  if (auto r = platform::Rename(tmp.path, path); !r) return r;
  tmp.keep = true;
  return {};
}

// Best effort: an unreadable folder or a failed removal is ignored. It matches by prefix alone, so
// it must not run while a patch is writing in the same folder; patchStep calls it beforehand.
void removeSolasLeftovers(const std::filesystem::path& folder) {
  auto entries = platform::ReadDir(folder);
  if (!entries) return;
  // libzip's own temporary file is the same name with a suffix.
  for (const auto& e : *entries)
    if (e.Regular && e.Name.starts_with(kTempPrefix)) (void)platform::Remove(folder / e.Name);
}

}  // namespace ovl::pack
