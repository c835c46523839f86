// The play run's progress on its way to the page: a few events a second at most, yet the latest one
// always arrives, a new stage at once, and never the same event twice.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/timer.h"
#include "launcher/launcher.h"

namespace ovl::app {

// Every callback may come from any thread; sends are made one at a time, in the order decided.
class ProgressThrottle {
 public:
  using SendFunc = std::function<void(const launcher::Event&)>;

  ProgressThrottle(Clock::duration interval, std::function<Clock::time_point()> now, SendFunc send)
      : interval_(interval), now_(std::move(now)), send_(std::move(send)) {}
  ~ProgressThrottle() { Close(); }
  ProgressThrottle(const ProgressThrottle&) = delete;
  ProgressThrottle& operator=(const ProgressThrottle&) = delete;

  // Sends e now when the interval since the last send has passed, when it starts another stage or
  // label, or when it completes its stage; otherwise holds it (replacing what was held) and sends
  // it once the interval has passed. An event equal to the last one sent is dropped.
  void Offer(const launcher::Event& e);
  // Sends what is held at once; nothing is sent afterwards.
  void Close();

 private:
  void fire();
  // Sends e with mu_ held on entry; releases mu_ before the send itself.
  void sendLocked(std::unique_lock<std::mutex>& lk, launcher::Event e);

  const Clock::duration interval_;
  const std::function<Clock::time_point()> now_;
  const SendFunc send_;
  std::mutex mu_;      // the fields below
  std::mutex sendMu_;  // taken under mu_, held across a send: sends keep the order of the decisions
  std::optional<launcher::Event> last_;
  Clock::time_point lastAt_{};
  std::optional<launcher::Event> held_;
  uint64_t timer_ = 0;
  bool closed_ = false;
};

}  // namespace ovl::app
