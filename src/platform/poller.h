// Waiting for readiness of many sockets at once, with a wake-up that other threads may send.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace ovl::platform {

class Poller {
 public:
  struct Event {
    int64_t socket;
    bool in, out, err;
  };

  static Result<Poller> New();
  Poller() = default;
  Poller(Poller&& o) noexcept;
  Poller& operator=(Poller&& o) noexcept;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller();

  // Watches socket for reading and/or writing, replacing what was watched before.
  void Watch(int64_t socket, bool in, bool out);
  void Forget(int64_t socket);
  // Waits up to timeoutMs (0: no wait) for events or a wake-up; appends the sockets' events.
  // A wake-up ends the wait and is used up by it.
  void Wait(int timeoutMs, std::vector<Event>& events);
  // Ends the current or the next Wait; safe from any thread.
  void Wake();

 private:
  int fd_ = -1, wake_ = -1;
};

}  // namespace ovl::platform
