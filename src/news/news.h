// The server's news feed: a tolerant reader of the usual JSON feed shapes that keeps what the news
// panel can show and drops the rest, and the test of which links may be opened in a browser.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "download/download.h"

namespace ovl::news {

// One news entry. Every field is text, empty when the feed has nothing usable for it.
struct Item {
  std::string Title{};
  std::string Summary{};  // at most 400 code points, trimmed
  std::string URL{};      // an absolute http or https URL, or empty
  std::string Image{};    // likewise
  std::string Date{};     // as the feed writes it; a number of seconds as "2023-11-14T22:13:20Z"
  std::string Tag{};
  friend bool operator==(const Item&, const Item&) = default;
};

// The page's form: every key always present.
json::Ordered ToJSON(const Item& item);
json::Ordered ToJSON(const std::vector<Item>& items);

inline constexpr size_t kMaxSummary = 400;  // code points, "..." included

// The feed at feedURL through the downloader; its failures are returned unchanged.
Result<std::vector<Item>> Fetch(const Context& ctx, const download::Downloader& d, std::string_view feedURL);

// The items of a feed document in feed order; relative links are resolved against feedURL. Only
// bytes that are not JSON fail ("news: ..."); any other shape gives an empty list.
Result<std::vector<Item>> Parse(std::string_view bytes, std::string_view feedURL);

// text when it is an absolute http or https URL with a host; otherwise empty text.
std::string WebURL(std::string_view text);

// The value of the first of keys that entry holds as non-empty text or as a number (in its
// shortest round-trip form: 42, 0.5, 1.234567e+06, 1e-05); empty text when none does.
std::string pick(const json::Json& entry, std::initializer_list<std::string_view> keys);

}  // namespace ovl::news
