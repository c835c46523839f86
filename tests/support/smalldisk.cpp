/*
 * Gives tests a small tmpfs that can be filled to a chosen amount of free space. The constructor
 * mounts it, LeaveFree adds filler files, Unfill deletes them and the destructor unmounts. A
 * refused mount does not throw; it leaves mounted_ unset and the reason in refused_.
 */
#include "support/smalldisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ovl::testing {

namespace {
constexpr const char* kFiller = ".filler-";
}

SmallDisk::SmallDisk(int64_t bytes) : mount_(dir_ / "disk") {
  std::filesystem::create_directory(mount_);
  // Rounds up to whole pages: with a kPage of 4096, 5000 bytes become 8192.
  const std::string options = "size=" + std::to_string((bytes + kPage - 1) / kPage * kPage) + ",mode=0755";
  if (::mount("tmpfs", mount_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    refused_ = "mounting a tmpfs was refused (" + std::string(std::strerror(errno)) +
               "): the full-disk tests need root or CAP_SYS_ADMIN";
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  if (!mounted_) return;
  // A file still open somewhere (a failed test's) keeps the mount busy: detach it then.
  if (::umount2(mount_.c_str(), 0) != 0) ::umount2(mount_.c_str(), MNT_DETACH);
}

int64_t SmallDisk::Free() const {
  struct statvfs st {};
  if (::statvfs(mount_.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

bool SmallDisk::LeaveFree(int64_t bytes) {
  // The target is rounded down to whole pages. A negative result means less is already free than
  // asked for, which fillers cannot change.
  const int64_t take = Free() - bytes / kPage * kPage;
  if (take < 0) return false;
  if (take == 0) return true;
  const auto filler = mount_ / (kFiller + std::to_string(fillers_++));
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Written, not sparse: tmpfs charges a page only once it holds data.
  const std::string block(1 << 16, 'f');
  int64_t left = take;
  bool ok = true;
  while (left > 0 && ok) {
    const auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    const ssize_t w = ::write(fd, block.data(), n);
    // A short write counts as failure, since it means the space ran out early.
    ok = w == static_cast<ssize_t>(n);
    left -= n;
  }
  ::close(fd);
  return ok && Free() == bytes / kPage * kPage;
}

void SmallDisk::Unfill() {
  // Numbers whose file was never created are harmless, as remove only returns false for a missing
  // file. Restarting at 0 needs the old files gone because LeaveFree opens with O_EXCL.
  for (int i = 0; i < fillers_; ++i) std::filesystem::remove(mount_ / (kFiller + std::to_string(i)));
  fillers_ = 0;
}

}  // namespace ovl::testing
