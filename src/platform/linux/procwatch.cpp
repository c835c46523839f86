/*
 * Watches a process that need not be a child of this one and waits, with a limit, for it to end.
 * Open turns an id into a handle, failing if no such process exists, and WaitExit then polls that
 * handle or probes the id.
 */
#include "platform/procwatch.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "platform/fs.h"

namespace ovl::platform {

int CurrentProcessID() { return static_cast<int>(::getpid()); }

// A pidfd where the kernel has them; else the bare id, probed with signal 0 (which cannot tell an
// unreaped zombie from a running process, nor notice reuse: kernels before 5.3 only).
struct OtherProcess::State {
  int pid = 0;
  int fd = -1;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

OtherProcess::OtherProcess(std::unique_ptr<State> s) : state_(std::move(s)) {}
OtherProcess::OtherProcess(OtherProcess&&) noexcept = default;
OtherProcess& OtherProcess::operator=(OtherProcess&&) noexcept = default;
OtherProcess::~OtherProcess() = default;

Result<OtherProcess> OtherProcess::Open(int pid) {
  auto s = std::make_unique<State>();
  s->pid = pid;
  // Zero and negative ids address process groups in kill, so they are refused before any probe.
  if (pid <= 0) return Fail(MakePathError("open process", std::to_string(pid), ESRCH));
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd >= 0) {
    s->fd = static_cast<int>(fd);
  } else if (errno != ENOSYS) {
    // ENOSYS alone leads to the probe below, where an EPERM still proves that the process exists.
    return Fail(MakePathError("open process", std::to_string(pid), errno));
  } else if (::kill(pid, 0) != 0 && errno == ESRCH) {
    return Fail(MakePathError("open process", std::to_string(pid), ESRCH));
  }
  return OtherProcess(std::move(s));
}

bool OtherProcess::WaitExit(Clock::duration limit) {
  // A negative limit becomes zero, which still checks once, as the deadline is tested after the
  // probe.
  const auto deadline = Clock::now() + std::max(limit, Clock::duration::zero());
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (state_->fd >= 0) {
      pollfd p{state_->fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      // A pidfd becomes readable when its process exits.
      if (n > 0) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
    } else {
      if (::kill(state_->pid, 0) != 0 && errno == ESRCH) return true;
      // Nothing signals the exit here, so the id is probed about every 20 ms, or sooner near the
      // deadline.
      if (left.count() > 0) std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
    if (Clock::now() >= deadline) return false;
  }
}

}  // namespace ovl::platform
