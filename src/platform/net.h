// TCP connections with time-outs, and loopback listeners, over "host:port" addresses
// ("[::1]:8080" for IPv6 literals).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ovl::platform {

inline const Sentinel ErrTimeout{"i/o timeout"};

// The system's text for an error number, with a lower-case first letter as in "connection refused".
std::string ErrorText(int code);

// An open TCP socket, closed on destruction. The handle is the system's (a descriptor here, a SOCKET on Windows).
class Socket {
 public:
  Socket() = default;
  explicit Socket(std::intptr_t handle) : fd_(handle) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  std::intptr_t Native() const { return fd_; }

 private:
  std::intptr_t fd_ = -1;
};

// The host and port text of "host:port" or "[v6-host]:port". Errors read "address <address>: <why>".
Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view address);

// Connects to address within timeout (name lookup included in the addresses tried, not in the
// time-out). Errors read "dial tcp <address>: <reason>"; a time-out unwraps to ErrTimeout.
Result<Socket> DialTCP(std::string_view address, std::chrono::milliseconds timeout);

// A listening socket; connections queue in the system's backlog until accepted.
class TCPListener {
 public:
  // address may name port 0 for any free port.
  static Result<TCPListener> Listen(std::string_view address);
  int Port() const { return port_; }

 private:
  TCPListener(Socket s, int port) : sock_(std::move(s)), port_(port) {}
  Socket sock_;
  int port_ = 0;
};

// Whether a (non-blocking) socket's TCP connection is established.
bool SocketConnected(int64_t socket);

}  // namespace ovl::platform
