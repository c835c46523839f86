// The bounded line reader for child process output: lines of any length cost at most the limit
// in memory, and a stream that breaks is drained so that its writer is never blocked.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace ovl::lines {

// Appended to a line that was cut at the limit.
inline constexpr std::string_view kTruncated = " [line truncated]";
// Size of the read buffer: pieces of a long line are at most this long.
inline constexpr size_t kBufferSize = 64 * 1024;

// A source of bytes read in order. Read returns 0 at the end.
class Input {
 public:
  virtual ~Input() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// An open file or a pipe's read end; not owned.
class FileInput final : public Input {
 public:
  explicit FileInput(platform::File& f) : f_(f) {}
  Result<size_t> Read(char* buf, size_t n) override { return f_.Read(buf, n); }

 private:
  platform::File& f_;
};

// Reads in into lines of at most maximum bytes and hands each to fn. The line feed and a carriage
// return before it are removed; a cut line carries kTruncated. A last line without a line feed is
// delivered; an empty input delivers nothing. Returns the input's error, after draining the rest.
Error Read(Input& in, size_t maximum, const std::function<void(std::string)>& fn);

}  // namespace ovl::lines
