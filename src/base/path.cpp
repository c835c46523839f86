#include "base/path.h"

#include <array>

#include "base/format.h"
#include "base/strings.h"

namespace ovl {
namespace {

// Bytes below 0x80 are never part of a multi-byte UTF-8 sequence, so a byte test finds exactly
// the code points below 32 and 127 and the characters Windows refuses in names.
constexpr std::array<bool, 256> kBadByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 32; ++b) t[b] = true;
  for (unsigned char b : std::string_view("\x7f<>\"|?*\\:")) t[b] = true;
  return t;
}();

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  size_t n = p.size(), r = 0, dotdot = 0;
  std::string out;
  if (rooted) {
    out = "/";
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  return out.empty() ? "." : out;
}

bool ReservedName(std::string_view element) {
  // CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, CONIN$, CONOUT$: told apart by length first.
  if (element.empty() || std::string_view("cpanlCPANL").find(element[0]) == std::string_view::npos) return false;
  std::string_view base = element.substr(0, element.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  switch (base.size()) {
    case 3:
      return EqualFold(base, "CON") || EqualFold(base, "PRN") || EqualFold(base, "AUX") || EqualFold(base, "NUL");
    case 4:
      return (EqualFold(base.substr(0, 3), "COM") || EqualFold(base.substr(0, 3), "LPT")) && base[3] >= '1' &&
             base[3] <= '9';
    case 6:
      return EqualFold(base, "CONIN$");
    case 7:
      return EqualFold(base, "CONOUT$");
    default:
      return false;
  }
}

bool LocalPath(std::string_view p) {
  if (p.empty() || p.starts_with('/')) return false;
  // One pass: each byte against the table, each element when its end is reached. Clean and not
  // climbing: no empty element, and none ending in '.' (which covers "." and "..") or ' '.
  for (size_t start = 0, i = 0;; ++i) {
    if (i < p.size() && p[i] != '/') {
      if (kBadByte[static_cast<unsigned char>(p[i])]) return false;
      continue;
    }
    std::string_view e = p.substr(start, i - start);
    if (e.empty() || e.back() == '.' || e.back() == ' ' || ReservedName(e)) return false;
    if (i == p.size()) return true;
    start = i + 1;
  }
}

std::string UnsafePathError::Message() const { return Sprintf("unsafe path %q", Path); }

Result<std::filesystem::path> SafeJoin(const std::filesystem::path& root, std::string_view p) {
  if (!LocalPath(p)) return Fail(MakeError<UnsafePathError>(std::string(p)));
  return root / std::filesystem::path(p).make_preferred();
}

}  // namespace ovl
