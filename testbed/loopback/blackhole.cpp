/*
 * Builds loopback peers that leave TCP clients waiting at two different stages. Blackhole runs a
 * thread that accepts connections and holds their descriptors without reading or writing, so a
 * client stalls once connected. LocalhostBlackhole has no thread: its constructor binds one port
 * in both address families and fills each queue with a connection of its own, Open takes that
 * connection off to make room, and Hanging counts waiting attempts from the kernel's tables. Setup
 * failures print a reason and abort.
 */
#include "loopback/blackhole.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ovl::testbed {

Blackhole::Blackhole() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("testbed blackhole");
    std::abort();
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit bounds how long the destructor's join waits: setting stop_ does not wake
      // the poll.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lk(mu_);
      conns_.push_back(c);
      ++accepted_;
    }
  });
}

Blackhole::~Blackhole() {
  stop_ = true;
  // Join before closing: the thread still uses fd_ and appends to conns_, which is read below
  // without mu_.
  thread_.join();
  for (int c : conns_) ::close(c);
  ::close(fd_);
}

}  // namespace ovl::testbed

namespace ovl::testbed {
namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

bool LocalhostBlackhole::Usable() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

LocalhostBlackhole::LocalhostBlackhole() {
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  // Port 0 on 127.0.0.1 first, then the same port on ::1 (taken by chance now and then: try again).
  for (int tries = 0; port_ == 0; ++tries) {
    int l4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a4.sin_port = 0;
    socklen_t len = sizeof a4;
    if (l4 < 0 || ::bind(l4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 ||
        ::getsockname(l4, reinterpret_cast<sockaddr*>(&a4), &len) != 0)
      die("testbed localhost blackhole");
    int l6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(l6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Copied as it stands, since both fields are in network byte order.
    a6.sin6_port = a4.sin_port;
    if (l6 >= 0 && ::bind(l6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0) {
      listeners_[IPv4] = l4;
      listeners_[IPv6] = l6;
      port_ = ntohs(a4.sin_port);
      break;
    }
    ::close(l4);
    if (l6 >= 0) ::close(l6);
    // tries starts at 0, so the 21st failed attempt aborts.
    if (tries == 20) die("testbed localhost blackhole: ::1");
  }
  // A backlog of 0 holds one connection: the filler's. Every later SYN is dropped.
  for (int f : {IPv4, IPv6})
    if (::listen(listeners_[f], 0) != 0) die("testbed localhost blackhole: listen");
  // connect returns once the kernel has finished the handshake, with no accept needed, so each
  // filler is queued before the constructor ends.
  auto fill = [](int family, const sockaddr* a, socklen_t len) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, a, len) != 0) die("testbed localhost blackhole: filler");
    return fd;
  };
  fillers_[IPv4] = fill(AF_INET, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
  fillers_[IPv6] = fill(AF_INET6, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
}

LocalhostBlackhole::~LocalhostBlackhole() {
  for (int fd : accepted_) ::close(fd);
  for (int f : {IPv4, IPv6}) {
    ::close(fillers_[f]);
    ::close(listeners_[f]);
  }
}

// Frees one place in the queue. The next connection to arrive takes it and stays unaccepted, so
// later attempts hang again.
void LocalhostBlackhole::Open(Family f) {
  int c = ::accept4(listeners_[f], nullptr, nullptr, SOCK_CLOEXEC);  // the filler's, queued already
  if (c < 0) die("testbed localhost blackhole: accept");
  accepted_.push_back(c);
}

int LocalhostBlackhole::Hanging() const {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = std::fopen(table, "r");
    if (!f) continue;
    char line[512];
    // "sl local_address rem_address st ...": addresses as HEX:PORT, the state in hex (02: SYN sent).
    while (std::fgets(line, sizeof line, f)) {
      char local[64], remote[64];
      unsigned state = 0;
      // The heading line is skipped here: its "st" is no hex number, so only two fields convert.
      if (std::sscanf(line, " %*s %63s %63s %x", local, remote, &state) != 3) continue;
      const char* colon = std::strrchr(remote, ':');
      // Matching the remote port picks the client's end: a remote ending in ":1F90" is port 8080.
      if (state == 0x02 && colon && std::strtol(colon + 1, nullptr, 16) == port_) ++n;
    }
    std::fclose(f);
  }
  return n;
}

}  // namespace ovl::testbed
