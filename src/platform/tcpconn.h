// A TCP connection whose connecting, writing and reading are each bounded by a deadline and end
// early when the caller's context is cancelled.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"

namespace ovl::platform {

// now + d, held at the clock's end rather than overflowing it.
Clock::time_point DeadlineAfter(Clock::duration d);

class TCPConn {
 public:
  // Looks host up and connects to port within timeout. Errors read "dial tcp <address>: ..."; a
  // time-out unwraps to ErrTimeout, a cancellation to the context's error.
  static Result<TCPConn> Dial(const Context& ctx, const std::string& host, uint16_t port, Clock::duration timeout);

  TCPConn(TCPConn&&) noexcept;
  TCPConn& operator=(TCPConn&&) noexcept;
  ~TCPConn();

  // Bounds every later Write and Read.
  void SetDeadline(Clock::time_point t);
  // All of data, in one call to the system unless the socket's buffer fills up.
  Error Write(std::string_view data);
  // At least one byte, at most out.size(); ErrEOF once the peer has closed its side.
  Result<size_t> Read(std::span<char> out);

 private:
  struct State;
  explicit TCPConn(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace ovl::platform
