/*
 * Opens TCP connections and listeners on "host:port" addresses. Both DialTCP and Listen go through
 * resolve, which splits the address and asks getaddrinfo for candidates, then try these in order
 * until one works; if none does, the last failure is the one reported. Descriptors travel in a
 * Socket, which gives its own up when moved from.
 */
#include "platform/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.h"

namespace ovl::platform {
namespace {


int fd(const Socket& s) { return static_cast<int>(s.Native()); }

struct addrinfoDeleter {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using addrinfoPtr = std::unique_ptr<addrinfo, addrinfoDeleter>;

Result<addrinfoPtr> resolve(std::string_view op, std::string_view address, bool passive) {
  auto parts = SplitHostPort(address);
  if (!parts) return Fail(Errorf("%s: %w", op, parts.error()));
  const std::string host(parts->first), port(parts->second);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number, since AI_NUMERICSERV rules out service names. An empty host becomes
  // null below, which means the wildcard address for a listener and loopback for a dial, so ":80"
  // works for both.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(Errorf("%s %s: %s", op, address, ::gai_strerror(rc)));
  return addrinfoPtr(res);
}

// One non-blocking connect, waited for with poll; returns 0, an errno value, or -1 for a time-out.
int connectOne(const addrinfo* ai, Socket& out, int waitMs) {
  Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (!s.IsOpen()) return errno;
  if (::connect(fd(s), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd(s), POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, waitMs);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    if (n == 0) return -1;
    // Writable only means the attempt has ended; SO_ERROR says whether it succeeded, as a refused
    // connection wakes poll too.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    if (err != 0) return err;
  }
  // Non-blocking mode served just to bound the connect; the caller gets a blocking socket.
  int flags = ::fcntl(fd(s), F_GETFL);
  if (flags >= 0) ::fcntl(fd(s), F_SETFL, flags & ~O_NONBLOCK);
  out = std::move(s);
  return 0;
}

}  // namespace

std::string ErrorText(int code) {
  std::string r = std::strerror(code);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z' && (r.size() < 2 || r[1] > 'Z'))
    r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Socket::Close() {
  // fd_ is cleared as it is read, so a second Close does nothing.
  if (fd_ >= 0) ::close(static_cast<int>(std::exchange(fd_, -1)));
}

namespace {
Error addrError(std::string_view address, std::string_view why) { return Errorf("address %s: %s", address, why); }

}  // namespace

// Splits at the last colon and returns views into hp, whose text must outlive them. An IPv6 host
// needs brackets: "[::1]:80" has its last colon at 5 and ']' at 4, giving "::1" and "80", while
// "::1:80" is refused for too many colons. Host and port may be empty.
Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp) {
  constexpr std::string_view missingPort = "missing port in address", tooManyColons = "too many colons in address";
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return Fail(addrError(hp, missingPort));
  std::string_view host;
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return Fail(addrError(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return Fail(addrError(hp, missingPort));
    if (end + 1 != i) return Fail(addrError(hp, hp[end + 1] == ':' ? tooManyColons : missingPort));
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return Fail(addrError(hp, tooManyColons));
  }
  // j and k start the search past the brackets already accepted, so stray ones elsewhere are still
  // caught.
  if (hp.find('[', j) != std::string_view::npos) return Fail(addrError(hp, "unexpected '[' in address"));
  if (hp.find(']', k) != std::string_view::npos) return Fail(addrError(hp, "unexpected ']' in address"));
  return std::pair{host, hp.substr(i + 1)};
}


Result<Socket> DialTCP(std::string_view address, std::chrono::milliseconds timeout) {
  auto ais = resolve("dial tcp", address, false);
  if (!ais) return Fail(ais.error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int last = 0;
  for (const addrinfo* ai = ais->get(); ai; ai = ai->ai_next) {
    // The candidates share one deadline, which starts after name lookup. Rounding up turns 0.3 ms
    // left into 1, so poll is not called with zero while time remains.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      last = -1;
      break;
    }
    Socket s;
    last = connectOne(ai, s, static_cast<int>(left.count()));
    if (last == 0) return s;
  }
  if (last == -1) return Fail(Errorf("dial tcp %s: %w", address, ErrTimeout));
  return Fail(Errorf("dial tcp %s: connect: %s", address, ErrorText(last)));
}

Result<TCPListener> TCPListener::Listen(std::string_view address) {
  auto ais = resolve("listen tcp", address, true);
  if (!ais) return Fail(ais.error());
  int last = 0;
  for (const addrinfo* ai = ais->get(); ai; ai = ai->ai_next) {
    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!s.IsOpen()) {
      last = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps an IPv6 socket to IPv6 alone, so it does not also take IPv4 traffic on the port.
    if (ai->ai_family == AF_INET6) ::setsockopt(fd(s), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd(s), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd(s), 64) != 0) {
      last = errno;
      continue;
    }
    // Port 0 lets the kernel choose, so the real port is read back from the bound socket.
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      last = errno;
      continue;
    }
    int port = sa.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    return TCPListener(std::move(s), port);
  }
  return Fail(Errorf("listen tcp %s: %s", address, ErrorText(last)));
}

// getpeername fails on a socket with no peer, so success means a connection exists.
bool SocketConnected(int64_t socket) {
  sockaddr_storage peer;
  socklen_t len = sizeof peer;
  return ::getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

}  // namespace ovl::platform
