/*
 * Encodes what a ping sends and decodes what comes back, with VarInts as the common building
 * block. request joins two packets into one string for a single write, and readAnswer takes the
 * reply from a ByteReader in strict order: packet length, packet ID, text length, text. Each read
 * consumes its bytes, so a failed read cannot be retried on the same reader.
 */
#include "mcping/wire.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace ovl::mcping {

Result<uint8_t> MemoryReader::ReadByte() {
  if (data_.empty()) return Fail(ErrEOF);
  auto b = static_cast<uint8_t>(data_.front());
  data_.remove_prefix(1);
  return b;
}

Error MemoryReader::ReadFull(std::span<char> out) {
  // An empty request succeeds even at the end of the data, so a text of length zero is not an
  // error.
  if (out.empty()) return {};
  if (data_.empty()) return ErrEOF;
  size_t n = std::min(out.size(), data_.size());
  std::memcpy(out.data(), data_.data(), n);
  // A short read still consumes the bytes that were there.
  data_.remove_prefix(n);
  return n == out.size() ? Error() : Error(ErrUnexpectedEOF);
}

void writeVarInt(std::string& buf, int32_t value) {
  // Unsigned, so that the shift brings in zeros and negative values terminate: -1 becomes ff ff ff
  // ff 0f. 300 becomes ac 02, low seven bits first.
  auto v = static_cast<uint32_t>(value);
  while (v > 0x7f) {
    buf += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  buf += static_cast<char>(v);
}

Result<int32_t> readVarInt(ByteReader& r) {
  uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    auto b = r.ReadByte();
    if (!b) return Fail(b.error());
    v |= static_cast<uint32_t>(*b & 0x7f) << (7 * i);
    if ((*b & 0x80) == 0) return static_cast<int32_t>(v);
  }
  return Fail(ErrVarIntTooLong);
}

std::string packet(int32_t id, std::string_view payload) {
  std::string body;
  writeVarInt(body, id);
  body += payload;
  std::string out;
  // The length counts the ID as well as the payload, so the body has to be built first. packet(0,
  // "") is the two bytes 01 00.
  writeVarInt(out, static_cast<int32_t>(body.size()));
  return out + body;
}

std::string request(std::string_view host, uint16_t port) {
  std::string hs;
  writeVarInt(hs, -1);  // protocol version "any": the server answers with its own
  writeVarInt(hs, static_cast<int32_t>(host.size()));
  hs += host;
  // The port goes high byte first: 25565 is 63 dd.
  hs += static_cast<char>(port >> 8);
  hs += static_cast<char>(port & 0xff);
  writeVarInt(hs, 1);  // next state: status
  return packet(0, hs) + packet(0, "");
}

Result<std::string> readAnswer(ByteReader& r) {
  if (auto length = readVarInt(r); !length) return Fail(length.error());
  auto id = readVarInt(r);
  if (!id || *id != 0) return Fail(Errorf("unexpected packet %d: %v", id ? *id : 0, id ? Error() : id.error()));
  auto n = readVarInt(r);
  if (!n) return Fail(Errorf("bad status length: %v", n.error()));
  // Checked as unsigned, so that a negative length is refused too, and before any of the text is read.
  if (static_cast<uint32_t>(*n) > kMaxStatusLength) return Fail(Errorf("bad status length: %d", *n));
  std::string text(static_cast<size_t>(*n), '\0');
  if (Error e = r.ReadFull(text)) return Fail(e);
  return text;
}

}  // namespace ovl::mcping
