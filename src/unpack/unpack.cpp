/*
 * Unpacks zip and gzip-compressed tar archives into one folder. Each format has its own loop over
 * the entries, and both hand them to a writer, which asks the caller's Place where an entry goes,
 * joins that below the folder and counts bytes against the limit. The link checks look at the disk
 * as it stands, so entries must be handled one after another. A read, write or limit failure ends
 * the work and leaves earlier entries in place.
 */
#include "unpack/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <memory>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/zip.h"
#include "platform/files.h"
#include "platform/fs.h"

namespace ovl::unpack {
namespace {

namespace fs = std::filesystem;

// The status is that of the link itself, so a dangling link counts; a missing path does not.
bool isLink(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// Whether the way from folder down to the last element of rel passes through a symbolic link;
// with whole, the last element counts too.
bool throughLink(const fs::path& folder, std::string_view rel, bool whole) {
  fs::path at = folder;
  for (size_t start = 0; start <= rel.size();) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) {
      // Without whole, "a/b" has only folder/a tested: a file replaces a link at its own place, so
      // that one does no harm.
      if (!whole) return false;
      slash = rel.size();
    }
    at /= std::string(rel.substr(start, slash - start));
    std::error_code ec;
    auto st = fs::symlink_status(at, ec);
    if (ec || st.type() == fs::file_type::not_found) return false;  // nothing below it exists yet
    if (fs::is_symlink(st)) return true;
    start = slash + 1;
  }
  return false;
}

struct zipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct archiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

using ReadFunc = std::function<Result<size_t>(char*, size_t)>;

// One archive's unpacking into folder: the rules of the header, whatever the archive's format.
class writer {
 public:
  writer(const fs::path& archive, const fs::path& folder, const Options& o)
      : archive_(archive), folder_(folder), o_(o) {}

  // The entry's place below the folder and its path; nullopt to skip it.
  std::optional<std::pair<std::string, fs::path>> place(std::string_view name) const {
    // SafeJoin checks the place the caller chose, not the archive's own name.
    auto rel = o_.Place(name);
    if (!rel) return std::nullopt;
    auto dest = SafeJoin(folder_, *rel);
    if (!dest) return std::nullopt;
    return std::pair{std::move(*rel), std::move(*dest)};
  }

  // Counts an entry's declared size against the limit.
  Result<void> declare(uint64_t size) {
    // Subtracting keeps the sum from overflowing, as declared_ never passes a Limit of 0 or more.
    // With Limit 100 and 70 declared, a size of 40 exceeds the remaining 30 and is refused.
    if (size > static_cast<uint64_t>(o_.Limit - declared_)) return Fail(tooLarge());
    declared_ += static_cast<int64_t>(size);
    return {};
  }

  // A folder that cannot be made is no failure here; a file that needs it reports the error from
  // its own MkdirAll.
  void dir(const std::string& rel, const fs::path& dest) const {
    if (!throughLink(folder_, rel, true)) (void)platform::MkdirAll(dest, 0755);
  }

  Result<void> file(const std::string& rel, const fs::path& dest, unsigned mode, const ReadFunc& read) {
    // A skipped file counts as success with its data unread; in a tar, the next header call passes
    // over that data.
    if (throughLink(folder_, rel, false)) return {};
    if (auto r = platform::MkdirAll(dest.parent_path(), 0755); !r) return r;
    // Executable bits stay; nobody but the owner may change what the runtime will run.
    const unsigned perm = (mode & 0755) | 0600;
    // So 0777 becomes 0755 and 0444 becomes 0644, while setuid, setgid and sticky bits fall away.
    auto f = platform::CreateFresh(dest, perm);
    if (!f) return Fail(f.error());
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto n = read(buf.data(), buf.size());
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      // Counts the bytes really unpacked, over all files, because a declared size may be absent or
      // untrue. The test comes before the write, so no more than Limit bytes reach the disk.
      written_ += static_cast<int64_t>(*n);
      if (written_ > o_.Limit) return Fail(tooLarge());
      if (auto w = f->WriteAll(std::string_view(buf.data(), *n)); !w) return w;
    }
    // A mode given at creation is normally cut by the umask; this sets it in full.
    if (auto c = f->Chmod(perm); !c) return c;
    return f->Close();
  }

  // Whatever stops a link skips just that link. An existing entry at dest is kept, since
  // create_symlink does not replace it.
  void link(const std::string& rel, const fs::path& dest, std::string_view target) const {
    if (!LinkAllowed(folder_, rel, target)) return;
    if (!platform::MkdirAll(dest.parent_path(), 0755)) return;
    std::error_code ec;
    fs::create_symlink(std::string(target), dest, ec);
  }

 private:
  Error tooLarge() const { return Errorf("%s: unpacks to more than %d bytes", archive_, o_.Limit); }

  // References, so all three must outlive the writer, which lives for one call of Zip or TarGz.
  const fs::path& archive_;
  const fs::path& folder_;
  const Options& o_;
  int64_t declared_ = 0, written_ = 0;
};

}  // namespace

// Walks target by its text, from the folder that holds the link. For place "jre/lib/x" and target
// "../bin/java", at starts as jre, lib; ".." leaves jre, and the names give "jre/bin" and
// "jre/bin/java", each tested. Target "../../../y" runs out of folders at the third ".." and is
// refused.
bool LinkAllowed(const fs::path& folder, std::string_view place, std::string_view target) {
  if (!LocalPath(place) || throughLink(folder, place, false)) return false;
  if (target.empty() || target.front() == '/' || target.find_first_of("\\:") != std::string_view::npos) return false;
  std::vector<std::string_view> at;
  for (size_t start = 0, slash; (slash = place.find('/', start)) != std::string_view::npos; start = slash + 1)
    at.push_back(place.substr(start, slash - start));
  bool named = false;
  std::string walked;
  for (size_t start = 0; start <= target.size();) {
    size_t slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    std::string_view e = target.substr(start, slash - start);
    start = slash + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (named || at.empty()) return false;
      at.pop_back();
      continue;
    }
    named = true;
    at.push_back(e);
    // Each step is tested, not just the end, because a link already on disk midway could lead
    // elsewhere. A target that does not exist yet passes.
    walked.clear();
    for (std::string_view a : at) walked.append(walked.empty() ? "" : "/").append(a);
    if (!LocalPath(walked) || isLink(folder / walked)) return false;
  }
  // Empty means the target is the unpacking folder itself, as with place "a/b" and target "..".
  return !at.empty();
}

Result<void> Zip(const fs::path& archive, const fs::path& folder, const Options& o) {
  auto opened = OpenZip(archive, ZIP_RDONLY);
  if (!opened) return Fail(opened.error());
  ZipArchive z = std::move(*opened);
  writer w(archive, folder, o);
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  // The central directory declares every size up front: a bomb is refused before a byte is written.
  for (zip_int64_t i = 0; i < count; i++) {
    zip_stat_t st;
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0)
      return Fail(Errorf("%s: %s", archive, zip_strerror(z.get())));
    // A size the directory leaves out is caught by the count of written bytes in file.
    if (st.valid & ZIP_STAT_SIZE)
      if (auto r = w.declare(st.size); !r) return r;
  }
  for (zip_int64_t i = 0; i < count; i++) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(z.get(), index, ZIP_FL_ENC_GUESS);
    if (!raw) return Fail(Errorf("%s: %s", archive, zip_strerror(z.get())));
    std::string_view name(raw);
    auto at = w.place(name);
    if (!at) continue;
    const auto& [rel, dest] = *at;
    // Tested on the archive's name, since the place returned for it need not keep the trailing
    // separator.
    if (name.ends_with('/') || name.ends_with('\\')) {
      w.dir(rel, dest);
      continue;
    }
    // Unix archivers keep the file's mode in the upper 16 bits of the attributes: 0100755 there
    // gives 0755. Entries from other systems, or without those bits, get 0644.
    unsigned mode = 0644;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(z.get(), index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX &&
        (attributes >> 16) != 0)
      mode = (attributes >> 16) & 0777;
    std::unique_ptr<zip_file_t, zipFileCloser> entry(zip_fopen_index(z.get(), index, 0));
    if (!entry) return Fail(Errorf("%s: %s: %s", archive, name, zip_strerror(z.get())));
    auto read = [&](char* buf, size_t n) -> Result<size_t> {
      zip_int64_t got = zip_fread(entry.get(), buf, n);
      if (got < 0) return Fail(Errorf("%s: %s: %s", archive, name, zip_file_strerror(entry.get())));
      return static_cast<size_t>(got);
    };
    if (auto r = w.file(rel, dest, mode, read); !r) return r;
  }
  return {};
}

Result<void> TarGz(const fs::path& archive, const fs::path& folder, const Options& o) {
  std::unique_ptr<struct archive, archiveCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK)
    return Fail(Errorf("open %s: %s", archive, archive_error_string(a.get())));
  auto readError = [&] { return Errorf("%s: %s", archive, archive_error_string(a.get())); };
  writer w(archive, folder, o);
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A warning still comes with a usable header; the codes below it are failures.
    if (r < ARCHIVE_WARN) return Fail(readError());
    // A tar declares each size as it comes; the sum so far decides.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0)
      if (auto d = w.declare(static_cast<uint64_t>(archive_entry_size(e))); !d) return d;
    const char* raw = archive_entry_pathname(e);
    // A hard link is sorted out before the type is looked at, as it can be marked as a regular
    // file.
    if (!raw || archive_entry_hardlink(e)) continue;
    auto at = w.place(raw);
    if (!at) continue;
    const auto& [rel, dest] = *at;
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: {
        auto read = [&](char* buf, size_t n) -> Result<size_t> {
          la_ssize_t got = archive_read_data(a.get(), buf, n);
          if (got < 0) return Fail(readError());
          return static_cast<size_t>(got);
        };
        if (auto f = w.file(rel, dest, archive_entry_perm(e), read); !f) return f;
        break;
      }
      case AE_IFLNK:
        if (const char* target = archive_entry_symlink(e)) w.link(rel, dest, target);
        break;
      case AE_IFDIR:
        w.dir(rel, dest);
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace ovl::unpack
