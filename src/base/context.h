// Cancellation with a cause and deadlines, passed down through network calls, processes and waits.
// Child contexts end with their parent; waits and registered callbacks wake promptly on cancellation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/timer.h"

namespace ovl {

inline const Sentinel ErrCanceled{"context canceled"};
inline const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

namespace detail {
struct contextState;
}

// Unregisters an OnCancel callback when destroyed (or on Release); movable, not copyable.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<detail::contextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  ~CancelRegistration() { Release(); }
  // Unregisters; if the callback is running on another thread, waits for it to return.
  void Release();

 private:
  std::shared_ptr<detail::contextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context() = default;

  bool Done() const;
  // Null until cancelled; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // The cause given at cancellation, else Err().
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for d or until cancelled; returns Err() when cancelled first.
  Error Sleep(Clock::duration d) const;
  Error WaitUntil(Clock::time_point t) const;

  // Runs fn once when the context is cancelled (at once, on this thread, if it already is).
  // Otherwise fn runs on the cancelling thread, so it must be quick and must not take locks
  // that the canceller might hold.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::contextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::contextState> state_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace ovl
