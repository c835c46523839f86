// The download engine's readers of response headers over arbitrary bytes: Retry-After (seconds or
// an HTTP date) and the start of a Content-Range. Neither crashes nor overflows; a Retry-After in
// seconds is never negative, a range start is -1 or a byte offset.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "download/download.h"
#include "download/retry.h"
#include "net/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovl;
  using namespace std::chrono;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const system_clock::time_point now = sys_days{year{2026} / 12 / 17} + hours{20};
  download::Duration after = download::parseRetryAfter(in, now);
  bool digits = !in.empty() && in.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits && after < download::Duration::zero()) {
    std::fprintf(stderr, "retry_fuzz: negative delay for \"%.*s\"\n", static_cast<int>(size), in.data());
    std::abort();
  }
  (void)download::parseRetryAfter(in, system_clock::time_point{});

  net::Response resp;
  resp.Header.push_back(net::Header{"Content-Range", std::string(in)});
  int64_t start = download::rangeStart(resp);
  if (start < -1) {
    std::fprintf(stderr, "retry_fuzz: range start %lld for \"%.*s\"\n", static_cast<long long>(start),
                 static_cast<int>(size), in.data());
    std::abort();
  }
  return 0;
}
