/*
 * Waits for sockets to become ready through epoll, with an eventfd registered beside them so that
 * Wake can end a Wait from another thread. Watch sets what a socket is waited for, and Wait
 * appends what happened to the caller's vector without clearing it. A timeout or failure adds
 * nothing.
 */
#include "platform/poller.h"

#include "base/format.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ovl::platform {

Result<Poller> Poller::New() {
  Poller p;
  p.fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (p.fd_ < 0) return Fail(Errorf("epoll: %s", std::strerror(errno)));
  p.wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p.wake_ < 0) return Fail(Errorf("eventfd: %s", std::strerror(errno)));
  epoll_event ev{};
  ev.events = EPOLLIN;
  // This value marks the wake descriptor; real descriptors are never negative, so none collides
  // with it.
  ev.data.u64 = static_cast<uint64_t>(-1);
  if (epoll_ctl(p.fd_, EPOLL_CTL_ADD, p.wake_, &ev) != 0) return Fail(Errorf("epoll: %s", std::strerror(errno)));
  return p;
}

Poller::Poller(Poller&& o) noexcept : fd_(std::exchange(o.fd_, -1)), wake_(std::exchange(o.wake_, -1)) {}

Poller& Poller::operator=(Poller&& o) noexcept {
  if (this != &o) {
    this->~Poller();
    fd_ = std::exchange(o.fd_, -1);
    wake_ = std::exchange(o.wake_, -1);
  }
  return *this;
}

Poller::~Poller() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

void Poller::Watch(int64_t socket, bool in, bool out) {
  epoll_event ev{};
  ev.events = (in ? EPOLLIN : 0u) | (out ? EPOLLOUT : 0u);
  ev.data.u64 = static_cast<uint64_t>(socket);
  int fd = static_cast<int>(socket);
  // Changing comes first and adding only if the socket is not yet known, so Watch serves for both.
  if (epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev);
}

void Poller::Forget(int64_t socket) {
  // The socket may be closed already, which removed it.
  epoll_ctl(fd_, EPOLL_CTL_DEL, static_cast<int>(socket), nullptr);
}

void Poller::Wait(int timeoutMs, std::vector<Event>& events) {
  epoll_event evs[64];
  int n;
  do n = epoll_wait(fd_, evs, 64, timeoutMs);
  while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) {
    if (evs[i].data.u64 == static_cast<uint64_t>(-1)) {
      uint64_t v;
      // The counter must be drained, or the level-triggered epoll would report it again at once;
      // the non-blocking read then fails and ends the loop.
      while (::read(wake_, &v, sizeof v) > 0) {
      }
      continue;
    }
    uint32_t e = evs[i].events;
    events.push_back(Event{static_cast<int64_t>(evs[i].data.u64), (e & EPOLLIN) != 0, (e & EPOLLOUT) != 0,
                           (e & (EPOLLERR | EPOLLHUP)) != 0});
  }
}

void Poller::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

}  // namespace ovl::platform
