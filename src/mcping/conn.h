// The ping's TCP connection: connecting, writing and reading, each bounded by a deadline and ended
// early when the caller's context is cancelled.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "mcping/wire.h"

namespace ovl::mcping {

// now + d, held at the clock's end rather than overflowing it.
Clock::time_point deadlineAfter(Clock::duration d);

class Conn {
 public:
  // Looks host up and connects to port within timeout. Errors read "dial tcp <address>: ..."; a
  // time-out unwraps to platform::ErrTimeout, a cancellation to the context's error.
  static Result<Conn> Dial(const Context& ctx, const std::string& host, uint16_t port, Clock::duration timeout);

  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  // Bounds every later Write and Read.
  void SetDeadline(Clock::time_point t);
  // All of data, in one call to the system unless the socket's buffer fills up.
  Error Write(std::string_view data);
  // At least one byte, at most out.size(); ErrEOF once the server has closed its side.
  Result<size_t> Read(std::span<char> out);

 private:
  struct State;
  explicit Conn(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Reads a connection through a buffer of 4096 bytes.
class ConnReader final : public ByteReader {
 public:
  explicit ConnReader(Conn& c) : c_(c) {}
  Result<uint8_t> ReadByte() override;
  Error ReadFull(std::span<char> out) override;

 private:
  Error fill();
  Conn& c_;
  char buf_[4096];
  size_t pos_ = 0, end_ = 0;
};

}  // namespace ovl::mcping
