#include "base/url.h"

#include "base/format.h"

namespace ovl::url {
namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hexDigit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) { return digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
bool unreserved(char c) { return alpha(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool subDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

Error parseError(std::string_view text, std::string_view reason) {
  return Errorf("parse %q: %s", Redacted(text), reason);
}

// Every "%" must start a two-digit hex escape.
Error checkEscapes(std::string_view text, std::string_view part) {
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    if (i + 2 >= part.size() || !hexDigit(part[i + 1]) || !hexDigit(part[i + 2]))
      return parseError(text, Sprintf("invalid URL escape %q", part.substr(i, 3)));
  }
  return {};
}

bool validScheme(std::string_view s) {
  if (s.empty() || !alpha(s[0])) return false;
  for (char c : s)
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// The inside of "[...]": an IPv6 address with an optional "%25zone", or an IPvFuture literal.
bool validIPLiteral(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == 'v' || s[0] == 'V') {
    size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    for (size_t i = 1; i < dot; ++i)
      if (!hexDigit(s[i])) return false;
    for (char c : s.substr(dot + 1))
      if (!unreserved(c) && !subDelim(c) && c != ':') return false;
    return true;
  }
  std::string_view addr = s, zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    addr = s.substr(0, pct);
    zone = s.substr(pct);
    if (zone.size() <= 3 || zone.substr(0, 3) != "%25") return false;
    zone.remove_prefix(3);
  }
  if (addr.empty()) return false;
  for (char c : addr)
    if (!hexDigit(c) && c != ':' && c != '.') return false;
  for (char c : zone)
    if (!unreserved(c) && c != '%') return false;
  return true;
}

Error parseAuthority(std::string_view text, std::string_view auth, URL& u) {
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    u.HasUserInfo = true;
    u.UserInfo = auth.substr(0, at);
    for (char c : u.UserInfo)
      if (!unreserved(c) && !subDelim(c) && c != ':' && c != '%' && static_cast<unsigned char>(c) < 0x80)
        return parseError(text, "net/url: invalid userinfo");
    auth.remove_prefix(at + 1);
  }
  std::string_view host = auth, port;
  bool hasPort = false;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return parseError(text, "missing ']' in host");
    host = auth.substr(0, close + 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return parseError(text, Sprintf("invalid port %q after host", rest));
      hasPort = true;
      port = rest.substr(1);
    }
    if (!validIPLiteral(host.substr(1, host.size() - 2)))
      return parseError(text, Sprintf("invalid IP-literal %q in host", host));
  } else {
    if (size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      hasPort = true;
      port = auth.substr(colon + 1);
    }
    for (char c : host)
      if (!unreserved(c) && !subDelim(c) && c != '%' && static_cast<unsigned char>(c) < 0x80)
        return parseError(text, Sprintf("invalid character %q in host name", std::string_view(&c, 1)));
  }
  for (char c : port)
    if (!digit(c)) return parseError(text, Sprintf("invalid port %q after host", Sprintf(":%s", port)));
  u.Host = host;
  u.HasPort = hasPort;
  u.Port = port;
  return {};
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) && hexDigit(s[i + 2])) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Base path up to its last "/", followed by the reference's path.
std::string merge(const URL& base, std::string_view refPath) {
  std::string out;
  if (base.HasAuthority && base.Path.empty()) {
    out = "/";
  } else if (size_t slash = base.Path.rfind('/'); slash != std::string::npos) {
    out.assign(base.Path, 0, slash + 1);
  }
  out.append(refPath);
  return out;
}

}  // namespace

Result<URL> Parse(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Fail(parseError(text, "net/url: invalid control character in URL"));
  URL u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.HasFragment = true;
    u.Fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.HasQuery = true;
    u.Query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos && rest.substr(0, colon).find('/') == std::string_view::npos) {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty()) return Fail(parseError(text, "missing protocol scheme"));
    if (!validScheme(scheme)) return Fail(parseError(text, "first path segment in URL cannot contain colon"));
    for (char c : scheme) u.Scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view auth = rest.substr(0, end);
    u.HasAuthority = true;
    if (Error e = parseAuthority(text, auth, u)) return Fail(e);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  u.Path = rest;
  for (std::string_view part : {std::string_view(u.UserInfo), std::string_view(u.Host), std::string_view(u.Path),
                                std::string_view(u.Query), std::string_view(u.Fragment)})
    if (Error e = checkEscapes(text, part)) return Fail(e);
  return u;
}

std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return percentDecode(h);
}

std::string URL::HostPort() const { return HasPort ? Host + ":" + Port : Host; }

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (HasAuthority) {
    out += "//";
    if (HasUserInfo) out += UserInfo + "@";
    out += HostPort();
  }
  if (!HasAuthority && Path.starts_with("//")) {
    out += "/.";  // keeps a path that starts with "//" from reading as an authority
  } else if (Scheme.empty() && !HasAuthority) {
    // A first segment with a colon would read as a scheme.
    size_t slash = Path.find('/');
    if (Path.substr(0, slash).find(':') != std::string::npos) out += "./";
  }
  out += Path;
  if (HasQuery) out += "?" + Query;
  if (HasFragment) out += "#" + Fragment;
  return out;
}

URL URL::ResolveReference(const URL& ref) const {
  URL t;
  auto copyAuthority = [&t](const URL& from) {
    t.HasAuthority = from.HasAuthority;
    t.HasUserInfo = from.HasUserInfo;
    t.UserInfo = from.UserInfo;
    t.Host = from.Host;
    t.HasPort = from.HasPort;
    t.Port = from.Port;
  };
  auto copyQuery = [&t](const URL& from) {
    t.HasQuery = from.HasQuery;
    t.Query = from.Query;
  };
  if (!ref.Scheme.empty()) {
    t.Scheme = ref.Scheme;
    copyAuthority(ref);
    t.Path = RemoveDotSegments(ref.Path);
    copyQuery(ref);
  } else {
    if (ref.HasAuthority) {
      copyAuthority(ref);
      t.Path = RemoveDotSegments(ref.Path);
      copyQuery(ref);
    } else {
      if (ref.Path.empty()) {
        // Cleaned like every other outcome, so the result resolves to itself against the same base.
        t.Path = RemoveDotSegments(Path);
        copyQuery(ref.HasQuery ? ref : *this);
      } else {
        t.Path = RemoveDotSegments(ref.Path.starts_with("/") ? ref.Path : merge(*this, ref.Path));
        copyQuery(ref);
      }
      copyAuthority(*this);
    }
    t.Scheme = Scheme;
  }
  t.HasFragment = ref.HasFragment;
  t.Fragment = ref.Fragment;
  return t;
}

std::string Redacted(std::string_view text) {
  size_t start = 0;
  if (auto sep = text.find("://"); sep != std::string_view::npos && validScheme(text.substr(0, sep)))
    start = sep + 3;
  else if (text.starts_with("//"))
    start = 2;
  else
    return std::string(text);
  std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start + colon + 1)) + "xxxxx" + std::string(text.substr(start + at));
}

namespace {

template <class Keep>
std::string escape(std::string_view s, bool spaceAsPlus, Keep keep) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  return escape(s, true, [](unsigned char c) { return unreserved(static_cast<char>(c)); });
}

std::string PathEscape(std::string_view s) {
  return escape(s, false, [](unsigned char c) {
    return unreserved(static_cast<char>(c)) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
  });
}

}  // namespace ovl::url
