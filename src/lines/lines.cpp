#include "lines/lines.h"

#include <cstring>
#include <memory>

namespace ovl::lines {

namespace {

// The line being collected: at most max bytes kept, the rest only noted.
struct Line {
  size_t max;
  std::string text;
  bool cut = false;
  bool started = false;  // some byte of it has been read
  bool heldCR = false;   // a carriage return ended the last piece; it belongs to the line unless a line feed follows

  void append(const char* p, size_t n) {
    started = started || n > 0;
    size_t room = max - text.size();
    if (n > room) {
      cut = true;
      n = room;
    }
    text.append(p, n);
  }
  void releaseCR() {
    if (heldCR) {
      heldCR = false;
      append("\r", 1);
    }
  }
  void deliver(const std::function<void(std::string)>& fn) {
    if (cut) text.append(kTruncated);
    fn(std::move(text));
    text = std::string();
    cut = started = heldCR = false;
  }
};

}  // namespace

Error Read(Input& in, size_t maximum, const std::function<void(std::string)>& fn) {
  auto buf = std::make_unique_for_overwrite<char[]>(kBufferSize);
  size_t start = 0, end = 0;
  Line line{maximum, {}};
  Error failed;
  for (;;) {
    if (start == end) {
      auto n = in.Read(buf.get(), kBufferSize);
      if (!n) {
        failed = n.error();
        break;
      }
      if (*n == 0) break;
      start = 0;
      end = *n;
    }
    const char* p = buf.get() + start;
    size_t avail = end - start;
    auto* lf = static_cast<const char*>(std::memchr(p, '\n', avail));
    if (lf) {
      size_t len = static_cast<size_t>(lf - p);
      start += len + 1;
      if (len > 0) line.releaseCR();
      if (len > 0 && p[len - 1] == '\r') --len;
      line.heldCR = false;  // a carriage return held back from the last piece ends here
      line.append(p, len);
      line.deliver(fn);
      continue;
    }
    // No line feed in what was read: the whole rest is one piece of a longer line.
    start = end;
    line.releaseCR();
    if (p[avail - 1] == '\r') {
      line.append(p, avail - 1);
      line.heldCR = true;
      line.started = true;
    } else {
      line.append(p, avail);
    }
  }
  line.releaseCR();
  if (line.started || line.cut) line.deliver(fn);
  if (failed) {
    // Keep the writer from blocking on a full pipe.
    for (;;) {
      auto n = in.Read(buf.get(), kBufferSize);
      if (!n || *n == 0) break;
    }
  }
  return failed;
}

}  // namespace ovl::lines
