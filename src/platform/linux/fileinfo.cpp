/*
 * Tells whether two paths name one file and lists a directory, noting which entries are regular
 * files. A failed comparison reads as false, while a failed listing returns a path error.
 */
#include "platform/fileinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/fs.h"

namespace ovl::platform {

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {
struct dirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
}  // namespace

Result<std::vector<DirEntry>> ReadDir(const std::filesystem::path& path) {
  std::unique_ptr<DIR, dirCloser> dir(::opendir(path.c_str()));
  if (!dir) return Fail(MakePathError("open", path, errno));
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null at the end and on failure alike, and only a failure sets errno.
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return Fail(MakePathError("readdirent", path, errno));
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    DirEntry de{e->d_name, e->d_type == DT_REG};
    // Some filesystems give no type, so the entry itself is looked up, without following links.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      de.Regular = ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    out.push_back(std::move(de));
  }
  return out;
}

}  // namespace ovl::platform
