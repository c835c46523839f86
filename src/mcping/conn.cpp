/*
 * Buffers a connection's reads, so that single bytes and exact-length blocks can be taken in turn
 * from one stream without losing any.
 */
#include "mcping/conn.h"

#include <algorithm>
#include <cstring>

namespace ovl::mcping {

// Overwrites the buffer from its start, so it may be called only once pos_ has reached end_.
Error ConnReader::fill() {
  auto n = c_.Read(buf_);
  if (!n) return n.error();
  pos_ = 0;
  end_ = *n;
  return {};
}

Result<uint8_t> ConnReader::ReadByte() {
  if (pos_ == end_)
    if (Error e = fill()) return Fail(e);
  return static_cast<uint8_t>(buf_[pos_++]);
}

Error ConnReader::ReadFull(std::span<char> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (pos_ < end_) {
      size_t n = std::min(end_ - pos_, out.size() - got);
      std::memcpy(out.data() + got, buf_ + pos_, n);
      pos_ += n;
      got += n;
      continue;
    }
    Error e;
    if (out.size() - got >= sizeof buf_) {  // large rest: straight into out, as a buffered reader does
      auto n = c_.Read(out.subspan(got));
      if (n)
        got += *n;
      else
        e = n.error();
    } else {
      e = fill();
    }
    // An end of stream after 3 of 10 bytes becomes ErrUnexpectedEOF; before the first byte it
    // stays ErrEOF.
    if (e) return is(e, ErrEOF) && got > 0 ? Error(ErrUnexpectedEOF) : e;
  }
  return {};
}

}  // namespace ovl::mcping
