// The news feed reader over arbitrary bytes: never crashes, and whatever it returns is what the
// page may show (a title, a bounded summary, only web links) and can be sent to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "news/news.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovl;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto items = news::Parse(bytes, "https://news.example.test/feeds/main.json?lang=en");
  if (!items) return 0;
  for (const news::Item& item : *items) {
    if (item.Title.empty()) std::abort();
    if (news::WebURL(item.URL) != item.URL || news::WebURL(item.Image) != item.Image) std::abort();
    size_t codePoints = 0;
    for (char c : item.Summary) codePoints += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (codePoints > news::kMaxSummary) std::abort();
  }
  (void)news::ToJSON(*items).dump();  // throws on text that is not UTF-8
  return 0;
}
