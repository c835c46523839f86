// URLs as RFC 3986 reads them: parsing into components (kept percent-encoded), recomposition,
// and reference resolution against a base. Nothing here touches the network or resolves names.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovl::url {

struct URL {
  std::string Scheme;  // lower case; empty when the text has none (a relative reference)
  bool HasAuthority = false;
  std::string UserInfo;  // without the "@"
  bool HasUserInfo = false;
  std::string Host;  // as written, brackets of an IP literal included
  std::string Port;  // digits only; may be empty
  bool HasPort = false;
  std::string Path;
  bool HasQuery = false;
  std::string Query;  // without the "?"
  bool HasFragment = false;
  std::string Fragment;  // without the "#"

  bool IsAbs() const { return !Scheme.empty(); }
  // The host without the brackets of an IP literal, percent-escapes (an IPv6 zone's "%25") decoded.
  std::string Hostname() const;
  // Host and port as written in the authority: "example.com:8080".
  std::string HostPort() const;
  std::string String() const;
  // The target of ref with this URL as base (strict resolution).
  URL ResolveReference(const URL& ref) const;
};

// Parses an absolute URL or a relative reference. Errors read like "parse \"x\": <reason>".
Result<URL> Parse(std::string_view text);

// The text with the password of its user information shown as "xxxxx" ("https://user:xxxxx@host/"),
// for messages and logs; anything else, malformed text included, is left as it is.
std::string Redacted(std::string_view text);

// Form encoding of one query value: unreserved bytes as they are, space as "+", the rest as %XX.
std::string QueryEscape(std::string_view s);
// One path segment: unreserved bytes and "$&+:=@" as they are, the rest (slashes too) as %XX.
std::string PathEscape(std::string_view s);

// True for "localhost" (any case) and for literal loopback, private and link-local addresses
// (without brackets; an IPv6 zone allowed). Names are not resolved.
bool LocalHost(std::string_view host);

// Removes "." and ".." segments of an absolute or relative path.
std::string RemoveDotSegments(std::string_view path);

}  // namespace ovl::url
