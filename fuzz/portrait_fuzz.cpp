// The portrait service's answers: the challenge, then the picture with its status and content type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/launcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ovl::launcher::portraitServerID(in);
  if (size < 2) return 0;
  // The first two bytes pick the status, the text up to a newline is the content type.
  const int status = 100 + (data[0] << 8 | data[1]) % 500;
  in.remove_prefix(2);
  const size_t nl = in.find('\n');
  std::string type(in.substr(0, nl));
  std::string body(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
  auto picture = ovl::launcher::portraitPicture(status, type, body);
  if (picture && !picture->Bytes.empty() && !picture->ContentType.starts_with("image/")) __builtin_trap();
  return 0;
}
