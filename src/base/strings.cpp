/*
 * Text is folded, trimmed and parsed here without regard to locale. Only FoldCase goes beyond
 * ASCII, and EqualFoldUnicode compares two of its results. Nothing is kept between calls, and
 * VersionName and ParseInt answer bad input with false and nullopt.
 */
#include "base/strings.h"

#include <utf8proc.h>

#include <limits>

namespace ovl {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    if (*p < 0x80) {  // the common case needs no table
      const auto* run = p;
      while (left > 0 && *p < 0x80) {
        ++p;
        --left;
      }
      const size_t at = out.size();
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
      for (size_t i = at; i < out.size(); ++i) out[i] = AsciiLower(out[i]);
      continue;
    }
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // An invalid byte is copied alone and decoding resumes at the next one, so each round advances
    // and the loop ends.
    if (n <= 0) {
      out += static_cast<char>(*p);
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    // The length may change: the Kelvin sign, three bytes, folds to the one-byte "k".
    utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    p += n;
    left -= n;
  }
  return out;
}

bool EqualFoldUnicode(std::string_view a, std::string_view b) { return a == b || FoldCase(a) == FoldCase(b); }

// The result points into the caller's text and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool VersionName(std::string_view v) {
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (v.empty() || !alnum(v.front()) || v.back() == '.') return false;
  char prev = 0;
  for (char c : v) {
    if (!(alnum(c) || c == '-' || c == '+' || (c == '.' && prev != '.'))) return false;
    prev = c;
  }
  return true;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    // Tested before multiplying, as signed overflow is undefined: after 922337203685477580 a 7
    // fits and an 8 is refused, with a minus sign too.
    if (v > (std::numeric_limits<int64_t>::max() - (ch - '0')) / 10) return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return neg ? -v : v;
}

}  // namespace ovl
