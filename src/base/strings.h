// Small text helpers shared by the packages: letter case (ASCII for protocol text, Unicode for
// names people write), white space, version labels and decimal integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovl {

inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Only A-Z change: for hex digests, schemes and other protocol text.
std::string AsciiLower(std::string_view s);

// Equal ignoring ASCII letter case only (header names, host names, JSON keys, hex digests).
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // the usual case, and far quicker than byte by byte
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// Every code point of UTF-8 text through the Unicode simple lower-case mapping, so that names that
// a case-insensitive file system takes for one ("Ä.jar", "ä.jar") fold to the same text. Bytes that
// are not valid UTF-8 are kept as they are.
std::string FoldCase(std::string_view s);
// Equal after FoldCase: file names compared without regard to letter case.
bool EqualFoldUnicode(std::string_view a, std::string_view b);

// ASCII white space: space, tab, line feed, carriage return, vertical tab, form feed.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
std::string_view TrimSpace(std::string_view s);

// A version label that can stand in a file name and an address as it is: letters, digits, ".", "-"
// and "+", starting with a letter or digit, no empty part between dots and no dot at the end
// ("21.1.252", "1.21.1-pre1", "21.0.5+11").
bool VersionName(std::string_view v);

// A decimal integer with an optional sign and nothing around it; nullopt for anything else or on
// overflow.
std::optional<int64_t> ParseInt(std::string_view s);

}  // namespace ovl
