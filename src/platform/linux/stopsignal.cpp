/*
 * Turns SIGINT, SIGTERM and SIGHUP, and a request from inside the process, into one blocking wait
 * over two descriptors. The signals are blocked first and then read from a signalfd, while Stop
 * adds to an eventfd counter that Wait polls beside it. No signal handler runs, so Wait can build
 * its answer with ordinary string code.
 */
#include "platform/stopsignal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/format.h"

namespace ovl::platform {

struct StopWaiter::State {
  int sigfd = -1;
  int eventfd = -1;
  ~State() {
    if (sigfd >= 0) ::close(sigfd);
    if (eventfd >= 0) ::close(eventfd);
  }
};

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

Result<void> BlockStopSignals() {
  sigset_t set = stopSignals();
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    return Fail(Errorf("block stop signals: %s", ::strerror(rc)));
  return {};
}

Result<StopWaiter> StopWaiter::Make() {
  if (auto r = BlockStopSignals(); !r) return Fail(r.error());
  sigset_t set = stopSignals();
  auto st = std::make_shared<State>();
  // The mask must be in place by now: a signal that is not blocked takes its default action
  // instead of queuing for this descriptor.
  st->sigfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (st->sigfd < 0) return Fail(Errorf("signalfd: %s", ::strerror(errno)));
  st->eventfd = ::eventfd(0, EFD_CLOEXEC);
  if (st->eventfd < 0) return Fail(Errorf("eventfd: %s", ::strerror(errno)));
  return StopWaiter(std::move(st));
}

StopWaiter::StopWaiter(StopWaiter&&) noexcept = default;
StopWaiter& StopWaiter::operator=(StopWaiter&&) noexcept = default;
StopWaiter::~StopWaiter() = default;

void StopWaiter::Stop() {
  uint64_t one = 1;
  if (state_) (void)!::write(state_->eventfd, &one, sizeof one);
}

std::string StopWaiter::Wait() {
  if (!state_) return "";
  pollfd fds[2] = {{state_->sigfd, POLLIN, 0}, {state_->eventfd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    // Looked at before the signals, so when both are ready Stop wins and the signal stays pending
    // for the next Wait.
    if (fds[1].revents) {
      // Consumed, so that a later Wait waits for a later Stop.
      uint64_t n = 0;
      (void)!::read(state_->eventfd, &n, sizeof n);
      return "";
    }
    if (fds[0].revents) {
      signalfd_siginfo info{};
      // One read takes one signal. The abbreviation lacks the prefix, "INT" for SIGINT, and is
      // null for a number it does not know.
      if (::read(state_->sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        return ::sigabbrev_np(static_cast<int>(info.ssi_signo))
                   ? Sprintf("SIG%s", ::sigabbrev_np(static_cast<int>(info.ssi_signo)))
                   : "signal";
      return "signal";
    }
  }
}

}  // namespace ovl::platform
