/*
 * Turns a Go-style format string and a list of typed arguments into text. SprintfArgs and
 * ErrorfArgs share one loop, format(), which hands numbers with flags or a float verb to numeric()
 * and other values to plain(), hex() or Quote(), padding those when flags are given. The
 * argument's stored kind decides how it prints, so a mismatched verb still reads the right member.
 * ErrorfArgs also collects the %w errors and stores them beside the finished message.
 */
#include "base/format.h"

#include <cinttypes>
#include <cstdio>

namespace ovl {
namespace {

// Holds the finished text and the causes separately, so is() and as() can reach a cause whatever
// the message says.
class wrapError final : public ErrorBase {
 public:
  wrapError(std::string m, std::vector<Error> causes) : message_(std::move(m)), causes_(std::move(causes)) {}
  std::string Message() const override { return message_; }
  std::span<const Error> Unwrap() const override { return causes_; }

 private:
  std::string message_;
  std::vector<Error> causes_;
};

std::string plain(const FmtArg& a) {
  char buf[64];
  switch (a.kind) {
    case FmtArg::Kind::Str:
      return a.str;
    case FmtArg::Kind::Int:
      std::snprintf(buf, sizeof buf, "%" PRId64, a.i);
      return buf;
    case FmtArg::Kind::Uint:
      std::snprintf(buf, sizeof buf, "%" PRIu64, a.u);
      return buf;
    case FmtArg::Kind::Float:
      std::snprintf(buf, sizeof buf, "%g", a.f);
      return buf;
    case FmtArg::Kind::Bool:
      return a.i ? "true" : "false";
    case FmtArg::Kind::Err:
      // A null error prints as "<nil>".
      return a.err ? a.err.Message() : "<nil>";
  }
  return {};
}

std::string hex(const FmtArg& a) {
  static const char digits[] = "0123456789abcdef";
  if (a.kind == FmtArg::Kind::Str) {
    std::string out;
    for (unsigned char c : a.str) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }
  char buf[32];
  // Adding 1 before negating keeps the smallest int64_t from overflowing: -255 becomes 254, then
  // 255, and prints as "-ff".
  if (a.kind == FmtArg::Kind::Int && a.i < 0)
    std::snprintf(buf, sizeof buf, "-%" PRIx64, static_cast<uint64_t>(-(a.i + 1)) + 1);
  else
    std::snprintf(buf, sizeof buf, "%" PRIx64, a.kind == FmtArg::Kind::Int ? static_cast<uint64_t>(a.i) : a.u);
  return buf;
}

// Decodes one UTF-8 sequence; returns its length, or 0 when the byte at s[0] starts no valid sequence.
size_t decodeRune(std::string_view s, char32_t& r) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  size_t n;
  // The smallest code point that needs n bytes. Longer spellings are refused: C0 80 decodes to 0,
  // below 0x80.
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    n = 2, r = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, r = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, so its first byte gets escaped by Quote.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3f);
  }
  // Also refuses surrogates and values beyond the Unicode range, which UTF-8 may not encode.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  return n;
}

// Printable in Go's sense: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r <= 0xa0 || r == 0xad) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) || (r >= 0x205f && r <= 0x2064) ||
      r == 0x3000 || r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb))
    return false;
  if ((r >= 0xe000 && r <= 0xf8ff) || r >= 0xf0000) return false;  // private use
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\"";
  while (!s.empty()) {
    char32_t r;
    size_t n = decodeRune(s, r);
    // Only one byte is consumed, so decoding resumes at the very next one: a stray FF before "a"
    // gives \xff and then a plain a.
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += digits[b >> 4];
      out += digits[b & 15];
      s.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(r)) {
          out.append(s.substr(0, n));
        } else if (r < 0x80) {
          out += "\\x";
          out += digits[r >> 4];
          out += digits[r & 15];
        } else {
          char buf[16];
          if (r < 0x10000)
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          else
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

namespace {

// Applies printf-style flags, width and precision to a numeric verb.
std::string numeric(const std::string& flags, char verb, const FmtArg& a) {
  char buf[128];
  std::string f = "%" + flags;
  switch (a.kind) {
    case FmtArg::Kind::Float:
      // The general verbs are not valid for a double in printf, so they become 'g'.
      f += (verb == 'd' || verb == 'v' || verb == 's') ? 'g' : verb;
      std::snprintf(buf, sizeof buf, f.c_str(), a.f);
      return buf;
    case FmtArg::Kind::Int:
    case FmtArg::Kind::Uint: {
      if (verb == 'f' || verb == 'g' || verb == 'e') {
        f += verb;
        // printf needs a real double for these verbs, hence the conversion: "%.1f" with the
        // integer 3 gives "3.0".
        std::snprintf(buf, sizeof buf, f.c_str(), a.kind == FmtArg::Kind::Int ? double(a.i) : double(a.u));
        return buf;
      }
      f += a.kind == FmtArg::Kind::Int ? PRId64 : (verb == 'x' ? PRIx64 : PRIu64);
      if (a.kind == FmtArg::Kind::Int)
        std::snprintf(buf, sizeof buf, f.c_str(), a.i);
      else
        std::snprintf(buf, sizeof buf, f.c_str(), a.u);
      return buf;
    }
    default:
      return {};
  }
}

// Applies only the width and '-' to text, counting bytes rather than characters. With flags "-10",
// "abc" gets seven spaces after it.
std::string pad(std::string s, const std::string& flags) {
  bool left = flags.find('-') != std::string::npos;
  size_t width = 0;
  for (char c : flags)
    if (c >= '0' && c <= '9' && !(c == '0' && width == 0)) width = width * 10 + static_cast<size_t>(c - '0');
    else if (c == '.') break;
  if (s.size() < width) s = left ? s + std::string(width - s.size(), ' ') : std::string(width - s.size(), ' ') + s;
  return s;
}

std::string format(std::string_view f, const std::vector<FmtArg>& args, std::vector<Error>* causes) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    // A '%' at the very end has no verb and is copied as it stands.
    if (f[i] != '%' || i + 1 == f.size()) {
      out += f[i];
      continue;
    }
    std::string flags;
    while (i + 1 < f.size() && std::string_view("+-# 0123456789.").find(f[i + 1]) != std::string_view::npos)
      flags += f[++i];
    if (i + 1 == f.size()) {
      out += '%' + flags;
      break;
    }
    char verb = f[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Too few arguments leave a visible mark, such as "%!d(MISSING)", instead of reading past the
    // list. Surplus arguments are ignored.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    bool number = a.kind == FmtArg::Kind::Int || a.kind == FmtArg::Kind::Uint || a.kind == FmtArg::Kind::Float;
    // Plain integers without flags go on to the switch below, where %x reaches hex().
    if (number && (!flags.empty() || verb == 'f' || verb == 'g' || verb == 'e')) {
      out += numeric(flags, verb, a);
      continue;
    }
    std::string text;
    switch (verb) {
      case 'q':
        text = Quote(plain(a));
        break;
      case 'x':
        text = hex(a);
        break;
      case 'w':
        // Causes are kept in argument order, and a null error is printed but not stored. Sprintf
        // passes no list, so there %w only prints.
        if (causes && a.kind == FmtArg::Kind::Err && a.err) causes->push_back(a.err);
        text = plain(a);
        break;
      default:  // s, d, v
        text = plain(a);
    }
    out += flags.empty() ? text : pad(std::move(text), flags);
  }
  return out;
}

}  // namespace

std::string SprintfArgs(std::string_view f, const std::vector<FmtArg>& args) { return format(f, args, nullptr); }

Error ErrorfArgs(std::string_view f, const std::vector<FmtArg>& args) {
  std::vector<Error> causes;
  std::string m = format(f, args, &causes);
  return MakeError<wrapError>(std::move(m), std::move(causes));
}

}  // namespace ovl
