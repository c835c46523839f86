// Socket queries that the HTTP client needs beyond what libcurl reports.
#pragma once

#include <cstdint>

namespace ovl::platform {

// Whether a (non-blocking) socket's TCP connection is established.
bool SocketConnected(int64_t socket);

}  // namespace ovl::platform
