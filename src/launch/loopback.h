// Whether a login server on "localhost" answers only on the IPv4 loopback, in which case Java,
// which tries IPv6 first for "localhost", must be told to prefer IPv4.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ovl::launch {

inline constexpr std::chrono::milliseconds kLoopbackProbeTimeout{500};

// The port to probe for a URL on host "localhost" (any letter case): its own, else 443 for https
// and 80 for anything else. Nothing for other hosts and unparseable URLs.
std::optional<std::string> LocalhostPort(std::string_view url);

// True when the URL is on localhost and its port answers on 127.0.0.1 but not on ::1.
// Blocks for up to two probe time-outs.
bool LocalhostNeedsIPv4(std::string_view url);

}  // namespace ovl::launch
