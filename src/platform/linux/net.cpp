#include "platform/net.h"

#include <sys/socket.h>

namespace ovl::platform {

bool SocketConnected(int64_t socket) {
  sockaddr_storage peer;
  socklen_t len = sizeof peer;
  return ::getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

}  // namespace ovl::platform
