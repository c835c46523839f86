// Literal IP addresses read for their range: loopback, private and link-local.
#include <array>
#include <cstdint>
#include <optional>

#include "base/strings.h"
#include "base/url.h"

namespace ovl::url {
namespace {

using addr4 = std::array<uint8_t, 4>;
using addr6 = std::array<uint8_t, 16>;

// Dotted quad, four decimal parts of at most three digits without leading zeros.
std::optional<addr4> parseIPv4(std::string_view s) {
  addr4 out{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 3) v = v * 10 + (s[n++] - '0');
    if (n == 0 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv6 text form: groups of up to four hex digits, at most one "::", an optional dotted quad at the end.
std::optional<addr6> parseIPv6(std::string_view s) {
  addr6 out{};
  int groups = 0, ellipsis = -1;
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    if (groups == 8) return std::nullopt;
    size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 5 && hexValue(s[n]) >= 0) v = v * 16 + hexValue(s[n++]);
    if (n < s.size() && s[n] == '.') {
      if (groups > 6) return std::nullopt;
      auto v4 = parseIPv4(s);
      if (!v4) return std::nullopt;
      for (int i = 0; i < 4; ++i) out[groups * 2 + i] = (*v4)[i];
      groups += 2;
      s = {};
      break;
    }
    if (n == 0 || n > 4) return std::nullopt;
    out[groups * 2] = static_cast<uint8_t>(v >> 8);
    out[groups * 2 + 1] = static_cast<uint8_t>(v);
    ++groups;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':') return std::nullopt;
    s.remove_prefix(1);
    if (!s.empty() && s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = groups;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  if (ellipsis < 0) {
    if (groups != 8) return std::nullopt;
    return out;
  }
  if (groups == 8) return std::nullopt;
  int tail = groups - ellipsis, gap = 8 - groups;
  for (int i = tail * 2 - 1; i >= 0; --i) {
    out[(ellipsis + gap) * 2 + i] = out[ellipsis * 2 + i];
    out[ellipsis * 2 + i] = 0;
  }
  return out;
}

bool local4(const addr4& a) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

bool local6(const addr6& a) {
  bool loopback = true;
  for (int i = 0; i < 15; ++i) loopback = loopback && a[i] == 0;
  loopback = loopback && a[15] == 1;
  return loopback || (a[0] & 0xfe) == 0xfc || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

}  // namespace

bool LocalHost(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  if (auto v4 = parseIPv4(host)) return local4(*v4);
  if (size_t pct = host.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == host.size()) return false;  // an empty zone
    host = host.substr(0, pct);
    if (host.find('.') != std::string_view::npos && host.find(':') == std::string_view::npos) return false;
  }
  auto v6 = parseIPv6(host);
  if (!v6) return false;
  bool mapped = (*v6)[10] == 0xff && (*v6)[11] == 0xff;
  for (int i = 0; i < 10; ++i) mapped = mapped && (*v6)[i] == 0;
  if (mapped) return local4({(*v6)[12], (*v6)[13], (*v6)[14], (*v6)[15]});
  return local6(*v6);
}

}  // namespace ovl::url
