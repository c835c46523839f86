/*
 * Turns a JSON feed into items the page can show, and items back into JSON. Fetch downloads the
 * bytes and passes them to Parse, which checks the nesting depth before the parser runs, finds the
 * list of entries and builds an Item from each object in it. Links go through resolve first and
 * WebURL second, so a relative link gains a host before it is judged. Unusable values become empty
 * text, and entries without a title are dropped.
 */
#include "news/news.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/format.h"
#include "base/url.h"

namespace ovl::news {
namespace {

// Far deeper than any feed; a body of nothing but brackets would otherwise cost gigabytes.
constexpr int kMaxDepth = 10000;

// Counts open brackets in one pass without recursion or allocation. It does not check that
// brackets match; that is left to the parser.
bool nestedTooDeep(std::string_view s) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      // Skips the escaped byte, so an escaped quote does not end the string and brackets in the
      // text after it stay uncounted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Shortest round-trip digits, in exponent form below 1e-4 and from 1e+06 on whatever the number
// of digits: 1234567 gives 1.234567e+06.
std::string formatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Scientific form gives the digits and the exponent apart, to be laid out again below: 12.5
  // comes as 1.25e+01, so digits is 125, exp is 1, point is 2 and the result is 12.5.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (s.starts_with('-')) {
    out = "-";
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  std::string_view expText = s.substr(e + 1);
  const bool negExp = expText.starts_with('-');
  // from_chars does not accept a leading plus, so the sign is taken off here and put back through
  // negExp.
  if (expText.starts_with('-') || expText.starts_with('+')) expText.remove_prefix(1);
  int exp = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  if (negExp) exp = -exp;

  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += exp < 0 ? "e-" : "e+";
    if (std::abs(exp) < 10) out += '0';
    out += std::to_string(std::abs(exp));
    return out;
  }
  const int point = exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  // 0.05 has the digit 5 and exp -2, so point is -1 and one zero goes between "0." and the 5. In
  // the next branch 100 has the digit 1 and point 3, so two zeros follow it.
  if (point <= 0) {
    out.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
  } else if (point >= n) {
    out.append(digits).append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point)).append(".").append(digits, static_cast<size_t>(point));
  }
  return out;
}

// The code point starting at s[i] and its length; a malformed sequence reads as one byte that is
// no white space.
char32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // Set before any test, so each malformed case returns with a length of 1 and the caller moves on
  // by one byte.
  len = 1;
  size_t need = 0;
  char32_t cp = 0;
  if (b < 0x80) return b;
  if ((b & 0xE0) == 0xC0) {
    need = 1;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    need = 2;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    need = 3;
    cp = b & 0x07;
  } else {
    return 0xFFFD;
  }
  if (i + need >= s.size()) return 0xFFFD;
  for (size_t k = 1; k <= need; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  // The bytes C0 A0 would otherwise decode to 0x20 and be trimmed as a space.
  if (cp < kLeast[need]) return 0xFFFD;  // overlong
  len = need + 1;
  return cp;
}

// Unicode white space: tab to carriage return, space, NEL and the space separators.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && isSpace(decodeAt(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    // Steps back over continuation bytes to the likely start of the last code point, four bytes at
    // most.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The decoded sequence must end exactly at the end of s. For a space followed by a stray 0x80
    // the decoder reports the space with length 1, and without this test the stray byte would be
    // cut in its place.
    if (!isSpace(decodeAt(s, start, len)) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

// Cut to kMaxSummary code points with "..." as the last three, then trimmed.
std::string summarize(std::string s) {
  size_t count = 0, keep = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Remembers where the 398th code point starts. A text of 401 is cut there to 397 and gets
    // three dots, 400 in all; one of exactly 400 stays whole. Cutting at a start never splits a
    // sequence.
    if (count == kMaxSummary - 3) keep = i;
    ++count;
  }
  if (count > kMaxSummary) {
    s.resize(keep);
    s += "...";
  }
  return std::string(trimSpace(s));
}

// The list of entries of the accepted shapes, or null.
const json::Json* entriesOf(const json::Json& doc) {
  if (doc.is_array()) return &doc;
  if (!doc.is_object()) return nullptr;
  // The order of the names decides when several hold arrays; a name holding something else is
  // passed over.
  for (const char* key : {"items", "news", "posts", "entries"})
    if (auto it = doc.find(key); it != doc.end() && it->is_array()) return &*it;
  return nullptr;
}

// Relative to the feed; text that does not parse stays as it is, for WebURL to judge.
std::string resolve(const std::optional<url::URL>& base, std::string text) {
  // An empty reference would resolve to the feed's own address, turning a missing link into a real
  // one.
  if (text.empty() || !base) return text;
  auto ref = url::Parse(text);
  if (!ref) return text;
  return base->ResolveReference(*ref).String();
}

}  // namespace

json::Ordered ToJSON(const Item& item) {
  json::Ordered o = json::Ordered::object();
  o["title"] = item.Title;
  o["summary"] = item.Summary;
  o["url"] = item.URL;
  o["image"] = item.Image;
  o["date"] = item.Date;
  o["tag"] = item.Tag;
  return o;
}

// Starting from an array makes an empty list come out as [] and not null.
json::Ordered ToJSON(const std::vector<Item>& items) {
  json::Ordered a = json::Ordered::array();
  for (const Item& i : items) a.push_back(ToJSON(i));
  return a;
}

// The order of keys decides, not the order in entry. Empty text, null, booleans and nested values
// fall through to the next key: an empty title with a headline of 42 gives "42".
std::string pick(const json::Json& entry, std::initializer_list<std::string_view> keys) {
  if (!entry.is_object()) return "";
  for (std::string_view key : keys) {
    auto it = entry.find(key);
    if (it == entry.end()) continue;
    if (it->is_string()) {
      if (const auto& s = it->get_ref<const std::string&>(); !s.empty()) return s;
    } else if (it->is_number()) {
      return formatNumber(it->get<double>());
    }
  }
  return "";
}

namespace {

// pick, except that a number that is a time (seconds or milliseconds since 1970, or a day written
// as 20250101) becomes an ISO 8601 date, which the page shows as a date.
std::string pickDate(const json::Json& entry, std::initializer_list<std::string_view> keys) {
  if (!entry.is_object()) return "";
  for (std::string_view key : keys) {
    auto it = entry.find(key);
    if (it == entry.end()) continue;
    if (it->is_string()) {
      if (const auto& s = it->get_ref<const std::string&>(); !s.empty()) return s;
    } else if (it->is_number()) {
      double v = it->get<double>();
      using namespace std::chrono;
      // A day written as digits, 20250101.
      if (v >= 19000101 && v <= 29991231 && v == std::floor(v)) {
        const auto n = static_cast<int>(v);
        const year_month_day written{year(n / 10000), month(static_cast<unsigned>(n / 100 % 100)),
                                     std::chrono::day(static_cast<unsigned>(n % 100))};
        // 20250231 splits into 2025, 2 and 31, which is no day, so it is shown as a plain number.
        if (!written.ok()) return formatNumber(v);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", n / 10000, n / 100 % 100, n % 100);
        return buf;
      }
      // Seconds since 1970, or milliseconds as feeds written from JavaScript count; no news is from
      // before 1973, so smaller numbers are no time.
      if (std::abs(v) >= 1e11) v /= 1000;
      // Falls back to the value as the feed wrote it, since v may have been divided by 1000 above.
      if (!std::isfinite(v) || v < 1e8 || v > 1e13) return formatNumber(it->get<double>());
      const sys_seconds t{seconds(static_cast<int64_t>(std::floor(v)))};
      const auto day = floor<days>(t);
      const year_month_day ymd{day};
      const hh_mm_ss hms{t - day};
      char buf[32];
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
      return buf;
    }
  }
  return "";
}

}  // namespace

// Gives the text back as written, not rebuilt from its parsed parts.
std::string WebURL(std::string_view text) {
  auto u = url::Parse(text);
  if (!u || u->Host.empty() || (u->Scheme != "http" && u->Scheme != "https")) return "";
  return std::string(text);
}

Result<std::vector<Item>> Parse(std::string_view bytes, std::string_view feedURL) {
  if (nestedTooDeep(bytes))
    return Fail(Errorf("news: %w", Errorf("invalid JSON: nested deeper than %d levels", kMaxDepth)));
  auto doc = json::Parse(bytes, kMaxDepth);
  if (!doc) return Fail(Errorf("news: %w", doc.error()));
  std::vector<Item> items;
  const json::Json* entries = entriesOf(*doc);
  if (!entries) return items;

  std::optional<url::URL> base;
  // When feedURL does not parse, base stays empty: absolute links still work, while relative ones
  // come out empty.
  if (auto b = url::Parse(feedURL)) base = std::move(*b);
  for (const json::Json& e : *entries) {
    if (!e.is_object()) continue;
    Item item{
        .Title = pick(e, {"title", "headline", "name"}),
        .Summary = summarize(pick(e, {"summary", "excerpt", "description", "body", "content", "text"})),
        .URL = WebURL(resolve(base, pick(e, {"url", "link", "href"}))),
        .Image = WebURL(resolve(base, pick(e, {"image", "image_url", "imageUrl", "thumbnail", "cover"}))),
        .Date = pickDate(e, {"date", "published_at", "publishedAt", "created_at", "createdAt", "published"}),
        .Tag = pick(e, {"tag", "category", "kind", "type"}),
    };
    if (item.Title.empty()) continue;
    items.push_back(std::move(item));
  }
  return items;
}

Result<std::vector<Item>> Fetch(const Context& ctx, const download::Downloader& d, std::string_view feedURL) {
  auto body = d.GetBytes(ctx, feedURL);
  if (!body) return Fail(body.error());
  return Parse(*body, feedURL);
}

}  // namespace ovl::news
