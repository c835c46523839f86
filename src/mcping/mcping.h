// The server list ping: asks a Minecraft server for its status (players, version, message of the
// day, round-trip time) with the status exchange of the game's network protocol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ovl::mcping {

inline constexpr uint16_t kDefaultPort = 25565;

struct Status {
  bool Online = false;
  int64_t Players = 0;  // "players"
  int64_t Max = 0;      // "max"
  std::string Version;  // "version"
  std::string MOTD;     // "motd": the description as plain text
  int64_t LatencyMS = 0;
  friend bool operator==(const Status&, const Status&) = default;
};
// {"online","players","max","version","motd","latencyMs"}, for the page.
json::Ordered ToJSON(const Status& s);

struct HostPort {
  std::string Host;
  uint16_t Port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// "host", "host:port", "[v6-host]" or "[v6-host]:port"; the port defaults to 25565.
Result<HostPort> SplitAddress(std::string_view address);

// Connects within timeout, then allows timeout again for the whole exchange. Errors are those of
// the connection, the answer's framing and the answer's JSON; the context ends the call early.
Result<Status> Ping(const Context& ctx, std::string_view address, Clock::duration timeout);

// The description's text without its styling: strings, lists, and objects' "text" and "extra";
// section-sign formatting codes removed, white space trimmed. Empty when it is not JSON.
std::string plainText(std::string_view description);

// The status answer's JSON: players, slots, version name and the MOTD; not Online, no latency.
Result<Status> decodeStatus(std::string_view text);

}  // namespace ovl::mcping
