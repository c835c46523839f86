// The wire format of the server list ping: VarInts, packets, the request a ping sends, and the
// reading of a server's status answer from any source of bytes (the connection, or memory).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovl::mcping {

inline const Sentinel ErrVarIntTooLong{"varint too long"};

// The longest status text a server may announce: 2 MiB.
inline constexpr uint32_t kMaxStatusLength = 0x200000;

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // ErrEOF at the end.
  virtual Result<uint8_t> ReadByte() = 0;
  // Fills out whole: ErrEOF when the source ends before its first byte, ErrUnexpectedEOF after it.
  virtual Error ReadFull(std::span<char> out) = 0;
};

class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  Result<uint8_t> ReadByte() override;
  Error ReadFull(std::span<char> out) override;

 private:
  std::string_view data_;
};

void writeVarInt(std::string& buf, int32_t value);
Result<int32_t> readVarInt(ByteReader& r);
// Length, packet ID, payload.
std::string packet(int32_t id, std::string_view payload);
// The handshake naming host and port with the next state "status", then the status request.
std::string request(std::string_view host, uint16_t port);
// One status answer packet; its JSON text.
Result<std::string> readAnswer(ByteReader& r);

}  // namespace ovl::mcping
