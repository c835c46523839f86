// The ping's connection read through a buffer.
#pragma once

#include <span>

#include "base/error.h"
#include "mcping/wire.h"
#include "platform/tcpconn.h"

namespace ovl::mcping {

// Reads a connection through a buffer of 4096 bytes.
class ConnReader final : public ByteReader {
 public:
  explicit ConnReader(platform::TCPConn& c) : c_(c) {}
  Result<uint8_t> ReadByte() override;
  Error ReadFull(std::span<char> out) override;

 private:
  Error fill();
  platform::TCPConn& c_;
  char buf_[4096];
  size_t pos_ = 0, end_ = 0;
};

}  // namespace ovl::mcping
