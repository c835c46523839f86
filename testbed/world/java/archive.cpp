/*
 * Turns a list of entries into a tar.gz through libarchive or a ZIP through libzip, and builds
 * such a list from a folder on disk. The writers pass names and link targets on without checking
 * them, so a caller can make hostile archives on purpose. A library error they detect aborts with
 * the library's message. EntriesOf sorts what it finds, so its list does not depend on the order
 * in which the file system returns names.
 */
#include "world/java/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace ovl::testbed {
namespace {

// The file type bits of a Unix mode, as ZIP's external attributes carry them.
constexpr unsigned kRegular = 0100000, kDirectory = 0040000, kSymlink = 0120000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test world archive: %s\n", what.c_str());
  std::abort();
}

}  // namespace

void WriteTarGz(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(a.get());
  // Speed over size: these archives are made while tests wait.
  archive_write_set_filter_option(a.get(), "gzip", "compression-level", "1");
  // Restricted pax writes plain ustar headers and adds pax records only for entries that do not
  // fit them, such as very long names.
  archive_write_set_format_pax_restricted(a.get());
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) die(archive_error_string(a.get()));
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> h(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(h.get(), e.Name.c_str());
    // Only permission bits go in here; the file type is set separately in the switch below.
    archive_entry_set_perm(h.get(), e.Mode & 07777);
    // A fixed time keeps the entry headers the same from run to run.
    archive_entry_set_mtime(h.get(), 1700000000, 0);
    switch (e.Kind) {
      case ArchiveEntry::File:
        archive_entry_set_filetype(h.get(), AE_IFREG);
        // The tar header comes before the data and holds its length, so the size must be known
        // before the header is written.
        archive_entry_set_size(h.get(), static_cast<la_int64_t>(e.Content.size()));
        break;
      case ArchiveEntry::Dir:
        archive_entry_set_filetype(h.get(), AE_IFDIR);
        break;
      case ArchiveEntry::Link:
        archive_entry_set_filetype(h.get(), AE_IFLNK);
        archive_entry_set_symlink(h.get(), e.Target.c_str());
        break;
    }
    if (archive_write_header(a.get(), h.get()) != ARCHIVE_OK) die(archive_error_string(a.get()));
    if (e.Kind == ArchiveEntry::File && !e.Content.empty() &&
        archive_write_data(a.get(), e.Content.data(), e.Content.size()) < 0)
      die(archive_error_string(a.get()));
  }
  // Closing writes the end of the archive and flushes the gzip stream. It is done by hand because
  // the deleter would drop its error.
  if (archive_write_close(a.get()) != ARCHIVE_OK) die(archive_error_string(a.get()));
}

void WriteZip(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) die("zip_open " + path.string());
  for (const auto& e : entries) {
    zip_int64_t i = -1;
    unsigned type = kRegular;
    if (e.Kind == ArchiveEntry::Dir) {
      // ZIP marks a folder by a trailing slash, so "bin" and "bin/" both become "bin/".
      std::string name = e.Name.ends_with('/') ? e.Name : e.Name + "/";
      i = zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      type = kDirectory;
    } else {
      const std::string& data = e.Kind == ArchiveEntry::Link ? e.Target : e.Content;
      // libzip frees the copy with the source; the entry's bytes must outlive zip_close otherwise.
      void* copy = std::malloc(data.size() ? data.size() : 1);
      if (!copy) die("out of memory");
      std::copy(data.begin(), data.end(), static_cast<char*>(copy));
      zip_source_t* src = zip_source_buffer(z, copy, data.size(), 1);
      if (!src) die(zip_strerror(z));
      // On success the archive owns src; on failure it is still ours to free. With the overwrite
      // flag a later entry replaces an earlier one of the same name.
      i = zip_file_add(z, e.Name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (i < 0) {
        zip_source_free(src);
        die(zip_strerror(z));
      }
      zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 1);
      if (e.Kind == ArchiveEntry::Link) type = kSymlink;
    }
    if (i < 0) die(zip_strerror(z));
    // The Unix mode sits in the upper 16 bits: a regular file with 0644 gives 0100644, which is
    // 0x81A4, stored as 0x81A40000.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>((type | (e.Mode & 07777)) << 16));
  }
  // libzip compresses and writes here, so most write errors appear only now.
  if (zip_close(z) != 0) die(zip_strerror(z));
}

std::vector<ArchiveEntry> EntriesOf(const std::filesystem::path& folder, const std::string& top) {
  std::vector<ArchiveEntry> out;
  out.push_back({top + "/", ArchiveEntry::Dir, "", "", 0755});
  std::vector<std::filesystem::path> paths;
  for (auto it = std::filesystem::recursive_directory_iterator(folder); it != std::filesystem::end(it); ++it)
    paths.push_back(it->path());
  // Paths compare part by part, so a folder comes before what it contains.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    // With folder "/rt" and top "t", "/rt/bin/java" becomes "t/bin/java".
    std::string name = top + "/" + p.lexically_relative(folder).generic_string();
    // The link itself is examined, not its target; otherwise links would be packed as files or
    // folders.
    auto st = std::filesystem::symlink_status(p);
    unsigned mode = static_cast<unsigned>(st.permissions()) & 0777;
    if (std::filesystem::is_symlink(st)) {
      out.push_back({name, ArchiveEntry::Link, "", std::filesystem::read_symlink(p).string(), 0777});
    } else if (std::filesystem::is_directory(st)) {
      out.push_back({name + "/", ArchiveEntry::Dir, "", "", mode});
    } else {
      std::ifstream in(p, std::ios::binary);
      std::string data(static_cast<size_t>(std::filesystem::file_size(p)), '\0');
      in.read(data.data(), static_cast<std::streamsize>(data.size()));
      out.push_back({name, ArchiveEntry::File, std::move(data), "", mode});
    }
  }
  return out;
}

}  // namespace ovl::testbed
