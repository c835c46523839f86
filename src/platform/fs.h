// Files, directories, environment and the secure random source: the operating-system calls
// that the rest of the code needs, behind one portable interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovl::platform {

inline const Sentinel ErrNotExist{"file does not exist"};
inline const Sentinel ErrExist{"file already exists"};
inline const Sentinel ErrPermission{"permission denied"};
// No room left on the file system (or in the user's quota).
inline const Sentinel ErrDiskFull{"the disk is full"};
// The system or the file system has no unnamed files (File::CreateUnnamed).
inline const Sentinel ErrNoUnnamedFiles{"unnamed files are not supported here"};

// An operating-system failure on a path: "open /x/y: no such file or directory"; a full disk reads
// "write /x/y: the disk is full". Unwraps to ErrNotExist, ErrExist, ErrPermission or ErrDiskFull.
class PathError final : public ErrorBase {
 public:
  PathError(std::string op, std::string path, int code);
  std::string Message() const override;
  std::span<const Error> Unwrap() const override {
    return kind_ ? std::span<const Error>(&kind_, 1) : std::span<const Error>();
  }
  std::string Op, Path;
  int Code;  // the system's error number

 private:
  Error kind_;
};

Error MakePathError(std::string op, const std::filesystem::path& path, int code);

// What one stat(2) of a path tells (symbolic links followed).
struct FileInfo {
  bool Regular = false;
  bool Dir = false;
  int64_t Size = 0;
  int64_t ModTimeNs = 0;  // modification time, nanoseconds since 1970-01-01 UTC
};

// An open file handle, closed on destruction.
class File {
 public:
  // kNoFollow refuses to open a symbolic link standing at path (its last element).
  enum Flags : int { kRead = 1, kWrite = 2, kCreate = 4, kTruncate = 8, kExclusive = 16, kAppend = 32, kNoFollow = 64 };
  static Result<File> Open(const std::filesystem::path& path, int flags, unsigned mode = 0644);
  // A file without a name in the folder of path, open for reading and writing, that Link names once it
  // is complete: until then nothing of it shows in the folder, and it vanishes if the process dies.
  // Its errors name path. Fails with ErrNoUnnamedFiles where the system or the file system cannot make
  // one.
  static Result<File> CreateUnnamed(const std::filesystem::path& path, unsigned mode = 0644);
  // Takes over an open system handle (a pipe's end, say); name stands for the path in error messages.
  static File FromNative(std::intptr_t handle, std::filesystem::path name) {
    return File(static_cast<int>(handle), std::move(name));
  }

  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads up to n bytes; 0 at the end of the file.
  Result<size_t> Read(void* buf, size_t n);
  Result<void> WriteAll(std::string_view data);
  Result<void> Sync();
  Result<void> Chmod(unsigned mode);
  Result<void> Truncate(int64_t size);
  Result<FileInfo> Stat() const;
  // Gives a file from CreateUnnamed the name path; fails with ErrExist when path exists.
  Result<void> Link(const std::filesystem::path& path);
  Result<void> Close();
  bool IsOpen() const { return fd_ >= 0; }
  std::intptr_t Native() const { return fd_; }

 private:
  File(int fd, std::filesystem::path p) : fd_(fd), path_(std::move(p)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to);
Result<void> Remove(const std::filesystem::path& path);
// Creates path and missing parents with mode; existing directories are left as they are.
Result<void> MkdirAll(const std::filesystem::path& path, unsigned mode);
// Fails with a PathError (unwrapping to ErrNotExist when the path does not exist).
Result<FileInfo> Stat(const std::filesystem::path& path);
// The same for a path given as text, without building a std::filesystem::path (which splits it).
Result<FileInfo> Stat(const char* path);
// An open folder whose files are looked up from it: a Stat below it skips walking the folder's own
// path each time, which counts when thousands of files are looked at.
class Folder {
 public:
  // A folder that cannot be opened still answers, through whole paths.
  explicit Folder(std::filesystem::path dir);
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // rel is "/"-separated and relative to the folder.
  Result<FileInfo> Stat(const char* rel) const;

 private:
  std::filesystem::path dir_;
  int fd_ = -1;
};

// The permission bits of a file.
Result<unsigned> FileMode(const std::filesystem::path& path);

// The value of an environment variable; nullopt when unset.
std::optional<std::string> Getenv(const char* name);
Result<std::filesystem::path> HomeDir();
// The per-user configuration folder (roaming application data on Windows).
Result<std::filesystem::path> UserConfigDir();

// Fills buf from the operating system's secure random source; aborts the process on failure.
void SecureRandom(std::span<std::byte> buf);

}  // namespace ovl::platform
