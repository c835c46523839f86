/*
 * Wraps Linux file calls and turns their errno values into PathErrors that carry the operation,
 * the path and the code. File owns one descriptor, hands it over when moved and closes it on
 * destruction. An unnamed file from CreateUnnamed can be written first and then given its name by
 * Link, so that name never shows a half-written file. Folder keeps a directory open for repeated
 * lookups.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace ovl::platform {

PathError::PathError(std::string op, std::string path, int code)
    : Op(std::move(op)), Path(std::move(path)), Code(code) {
  if (code == ENOENT)
    kind_ = ErrNotExist;
  else if (code == EEXIST)
    kind_ = ErrExist;
  else if (code == EACCES || code == EPERM)
    kind_ = ErrPermission;
  else if (code == ENOSPC || code == EDQUOT)
    kind_ = ErrDiskFull;
}

std::string PathError::Message() const {
  // The system's "no space left on device" means little to a player.
  if (kind_ == ErrDiskFull) return Op + " " + Path + ": " + ErrDiskFull.Message();
  std::string reason = std::strerror(Code);
  // The first letter is lowered to read well mid-sentence, unless the second is a capital too: "No
  // such file" becomes "no such file", while a text starting with an acronym stays.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && (reason.size() < 2 || reason[1] > 'Z'))
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return Op + " " + Path + ": " + reason;
}

Error MakePathError(std::string op, const std::filesystem::path& path, int code) {
  return MakeError<PathError>(std::move(op), path.string(), code);
}

Result<File> File::Open(const std::filesystem::path& path, int flags, unsigned mode) {
  int f = O_CLOEXEC;
  if ((flags & kRead) && (flags & kWrite))
    f |= O_RDWR;
  else if (flags & kWrite)
    f |= O_WRONLY;
  else
    f |= O_RDONLY;
  if (flags & kCreate) f |= O_CREAT;
  if (flags & kTruncate) f |= O_TRUNC;
  if (flags & kExclusive) f |= O_EXCL;
  if (flags & kAppend) f |= O_APPEND;
  if (flags & kNoFollow) f |= O_NOFOLLOW;
  int fd;
  do fd = ::open(path.c_str(), f, static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  return File(fd, path);
}

Result<File> File::CreateUnnamed(const std::filesystem::path& path, unsigned mode) {
  // O_TMPFILE takes the directory to create in, so "out.bin" uses "."; the full path is kept for
  // error messages.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  int fd;
  do fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  // Filesystems or kernels without O_TMPFILE answer with one of these codes, which become one
  // error that a caller can tell from other failures.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
    return Fail(Errorf("open %s: %w", path.string(), ErrNoUnnamedFiles));
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  return File(fd, path);
}

Result<void> File::Link(const std::filesystem::path& path) {
  // By the descriptor itself where the process may (CAP_DAC_READ_SEARCH), else through /proc.
  if (::linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return {};
  int err = errno;
  // Without the capability the empty-path form is refused, so the link goes through the /proc
  // entry. That entry is a symlink, so AT_SYMLINK_FOLLOW is needed to reach the file behind it.
  // Other codes, such as EEXIST for a name already taken, are reported at once.
  if (err == EPERM || err == ENOENT) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    err = errno;
  }
  return Fail(MakePathError("link", path, err));
}

File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> File::Read(void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(MakePathError("read", path_, errno));
  }
}

// write may take only part of the data, so the loop drops what was taken and goes on; after an
// error, an earlier part may already be in the file.
Result<void> File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(MakePathError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

Result<void> File::Sync() {
  if (::fsync(fd_) != 0) return Fail(MakePathError("sync", path_, errno));
  return {};
}

Result<void> File::Chmod(unsigned mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return Fail(MakePathError("chmod", path_, errno));
  return {};
}

Result<void> File::Truncate(int64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Fail(MakePathError("truncate", path_, errno));
  return {};
}

Result<void> File::Close() {
  if (fd_ < 0) return {};
  // fd_ is given up before the close, so a failed close is not repeated on a number that may by
  // then belong to another file. Linux frees the descriptor even on EINTR, so that counts as
  // closed.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return Fail(MakePathError("close", path_, errno));
  return {};
}

Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(MakePathError("rename", from.string() + " " + to.string(), errno));
  }
  return {};
}

Result<void> Remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
  // unlink refuses a directory with EISDIR on Linux; rmdir then removes it only if it is empty.
  if (e == EISDIR && ::rmdir(path.c_str()) == 0) return {};
  return Fail(MakePathError("remove", path, e));
}

Result<void> MkdirAll(const std::filesystem::path& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(MakePathError("mkdir", path, ENOTDIR));
  }
  auto parent = path.parent_path();
  // Parents come first: for a missing a/b/c this recurses down to a, then makes a, a/b and a/b/c
  // on the way back. EEXIST is let pass below because someone else may create the directory
  // between the stat and the mkdir.
  if (!parent.empty() && parent != path)
    if (auto r = MkdirAll(parent, mode); !r) return r;
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
    return Fail(MakePathError("mkdir", path, errno));
  return {};
}

namespace {
FileInfo infoOf(const struct stat& st) {
  // The time is in whole nanoseconds since the epoch: 2 s and 5 ns give 2'000'000'005.
  return FileInfo{S_ISREG(st.st_mode), S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}
}  // namespace

Result<FileInfo> Stat(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(MakePathError("stat", path, errno));
  return infoOf(st);
}

Result<FileInfo> Stat(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return Fail(MakePathError("stat", path, errno));
  return infoOf(st);
}

Folder::Folder(std::filesystem::path dir) : dir_(std::move(dir)) {
  // A failed open is not reported here; fd_ stays negative and Stat falls back to the full path,
  // where the error shows up.
  fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileInfo> Folder::Stat(const char* rel) const {
  if (fd_ < 0) return platform::Stat((dir_ / rel).c_str());
  struct stat st;
  if (::fstatat(fd_, rel, &st, 0) != 0) return Fail(MakePathError("stat", dir_ / rel, errno));
  return infoOf(st);
}

Result<FileInfo> File::Stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(MakePathError("stat", path_, errno));
  return infoOf(st);
}

Result<unsigned> FileMode(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(MakePathError("stat", path, errno));
  return static_cast<unsigned>(st.st_mode & 07777);
}

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<std::filesystem::path> HomeDir() {
  if (auto h = Getenv("HOME"); h && !h->empty()) return std::filesystem::path(*h);
  struct passwd pw, *out = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir && *out->pw_dir)
    return std::filesystem::path(out->pw_dir);
  return Fail(Error::New("$HOME is not defined"));
}

Result<std::filesystem::path> UserConfigDir() {
  if (auto x = Getenv("XDG_CONFIG_HOME"); x && !x->empty()) {
    std::filesystem::path p(*x);
    if (!p.is_absolute()) return Fail(Error::New("path in $XDG_CONFIG_HOME is relative"));
    return p;
  }
  auto home = HomeDir();
  if (!home) return Fail(Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return *home / ".config";
}

void SecureRandom(std::span<std::byte> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    // getrandom may deliver fewer bytes than asked, so done tracks the filled part. On a real
    // failure the process aborts rather than hand back a buffer that is not random.
    ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "secure random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace ovl::platform
