// The time-outs of one request until its response headers arrive: the connect, then (over TLS)
// the handshake once the TCP connection is up, then the response headers once the request has
// gone out. The client's network thread feeds it what curl and the sockets tell; it only keeps
// the books and never looks at a clock or a socket itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace ovl::net {

class Timeouts {
 public:
  struct Limits {
    Clock::duration Connect{};         // from the start of the request
    Clock::duration TLSHandshake{};    // from the TCP connection (https only)
    Clock::duration ResponseHeader{};  // from the request on its way
  };
  struct Deadline {
    Clock::time_point At;
    std::string_view What;  // the transport error's detail: "connect timeout", ...
  };

  Timeouts() = default;
  Timeouts(Limits limits, bool https, Clock::time_point started);

  // A connection attempt's socket. A host with several addresses gets several attempts at once;
  // the first whose TCP connection is up is the one that counts.
  void Opened(int64_t socket);
  // A closed socket is forgotten at once: its number may soon belong to another connection.
  void Closed(int64_t socket);
  // The open attempts not yet seen connected; empty once one of them has been.
  std::span<const int64_t> Connecting() const { return connecting_; }
  // The attempt on socket has its TCP connection up (seen at at). Sockets not in Connecting are ignored.
  void Connected(int64_t socket, Clock::time_point at);
  // The request has gone out (at at), on a new or a reused connection.
  void RequestSent(Clock::time_point at);
  void HeadersArrived() { headers_ = true; }

  // The deadline in force now; none once the headers are in, and none over plain HTTP between the
  // connect and the request.
  std::optional<Deadline> Next() const;

 private:
  Limits limits_{};
  bool https_ = false;
  Clock::time_point started_{};
  std::vector<int64_t> connecting_;
  std::optional<Clock::time_point> up_, sent_;
  bool headers_ = false;
};

}  // namespace ovl::net
