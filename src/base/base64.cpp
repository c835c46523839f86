/*
 * Converts between bytes and Base64 text by regrouping 24 bits at a time: three bytes on one side,
 * four sextets on the other. The two directions share only the alphabet's order, once as a table
 * and once as character ranges, so the two must agree.
 */
#include "base/base64.h"

#include <cstdint>

#include "base/format.h"

namespace ovl {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for a character outside the alphabet. That includes '=', which the decoder handles
// before it asks here.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> Base64Decode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int have = 0;     // sextets of the current quantum
  int padding = 0;  // "=" seen in it
  auto illegal = [&](size_t at) { return Fail(Errorf("illegal base64 data at input byte %d", at)); };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding can stand only for the third or fourth sextet. After a complete quantum have is 0
      // again, so an extra '=' fails here too.
      if (have < 2 || have + padding >= 4) return illegal(i);
      ++padding;
      continue;
    }
    int v = base64Value(c);
    if (v < 0 || padding > 0) return illegal(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8 & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  if (have == 0) return out;
  if (have + padding != 4) return illegal(in.size());
  // Moves a short quantum up to its full 24 bits: "QQ==" gives 1040, shifted by 12 to 0x410000,
  // whose top byte is 'A'.
  acc <<= 6 * padding;
  out += static_cast<char>(acc >> 16);
  if (have == 3) out += static_cast<char>(acc >> 8 & 0xff);
  return out;
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Without the uint8_t casts a negative char would sign-extend over its neighbours' bits.
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[v >> s & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(in[i + 1])) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace ovl
