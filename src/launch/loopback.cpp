/*
 * Takes the port from a localhost URL and dials the loopback addresses on it to learn whether only
 * IPv4 answers.
 */
#include "launch/loopback.h"

#include "base/strings.h"
#include "base/url.h"
#include "platform/net.h"

namespace ovl::launch {
namespace {

bool answers(const std::string& address) { return platform::DialTCP(address, kLoopbackProbeTimeout).has_value(); }

}  // namespace

std::optional<std::string> LocalhostPort(std::string_view url) {
  auto u = url::Parse(url);
  if (!u || !u->IsAbs() || !EqualFold(u->Hostname(), "localhost")) return std::nullopt;
  if (!u->Port.empty()) return u->Port;
  return u->Scheme == "https" ? "443" : "80";
}

bool LocalhostNeedsIPv4(std::string_view url) {
  auto port = LocalhostPort(url);
  if (!port) return false;
  if (answers("[::1]:" + *port)) return false;
  return answers("127.0.0.1:" + *port);
}

}  // namespace ovl::launch
