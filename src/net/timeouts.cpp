#include "net/timeouts.h"

#include <algorithm>

namespace ovl::net {

Timeouts::Timeouts(Limits limits, bool https, Clock::time_point started)
    : limits_(limits), https_(https), started_(started) {}

void Timeouts::Opened(int64_t socket) {
  // An attempt after a connection was up (a redirect to another host) starts a new handshake.
  if (up_ && connecting_.empty()) up_.reset();
  if (std::find(connecting_.begin(), connecting_.end(), socket) == connecting_.end()) connecting_.push_back(socket);
}

void Timeouts::Closed(int64_t socket) { std::erase(connecting_, socket); }

void Timeouts::Connected(int64_t socket, Clock::time_point at) {
  if (std::find(connecting_.begin(), connecting_.end(), socket) == connecting_.end()) return;
  up_ = at;
  // The losers are closed by curl soon; their numbers must not be asked about meanwhile.
  connecting_.clear();
}

void Timeouts::RequestSent(Clock::time_point at) { sent_ = at; }

std::optional<Timeouts::Deadline> Timeouts::Next() const {
  if (headers_) return std::nullopt;
  if (sent_) return Deadline{*sent_ + limits_.ResponseHeader, "timeout awaiting response headers"};
  if (up_ && https_) return Deadline{*up_ + limits_.TLSHandshake, "TLS handshake timeout"};
  if (up_) return std::nullopt;
  return Deadline{started_ + limits_.Connect, "connect timeout"};
}

}  // namespace ovl::net
