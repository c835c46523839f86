/*
 * Opens a TCP connection and moves bytes over it without blocking past a deadline or a cancelled
 * context. Dial arms a wake-up pipe, resolves the host, then tries the addresses in turn until
 * connectOne stores a connected socket in State. Sockets are non-blocking, and waiting for one
 * goes through State::wait, which polls the descriptor together with the pipe. Write and Read try
 * the system call first and wait only when it would block.
 */
#include "platform/tcpconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "platform/net.h"

namespace ovl::platform {
namespace {

struct addrinfoDeleter {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using addrinfoPtr = std::unique_ptr<addrinfo, addrinfoDeleter>;

void closeAll(std::span<int> fds) {
  for (int& fd : fds)
    if (fd >= 0) ::close(std::exchange(fd, -1));
}

// Rounded up, so that a wait does not end just short of t.
int msUntil(Clock::time_point t) {
  if (t == Clock::time_point::max()) return -1;
  // With 0.3 ms left this gives 1; truncation would give 0, which wait reports as a time-out.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  // A time already past gives 0. A wait longer than INT_MAX ms is cut to that, and the loop in
  // wait then polls again for the remainder.
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

std::string joinHostPort(std::string_view host, uint16_t port) {
  return host.find(':') != std::string_view::npos ? Sprintf("[%s]:%d", host, port) : Sprintf("%s:%d", host, port);
}

std::string addressText(const sockaddr_storage& sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return joinHostPort(text, ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
  ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  return joinHostPort(text, ntohs(a->sin_port));
}

// A name lookup on its own thread, so that waiting for it keeps to the time-out and the context:
// the system's resolver cannot be interrupted. Whoever finishes last frees it.
struct lookup {
  int pipe[2] = {-1, -1};  // readable once the answer is in
  std::mutex mu;
  int rc = 0;
  addrinfo* res = nullptr;
  // Frees an answer nobody took, as when the waiter gave up before the lookup ended.
  ~lookup() {
    closeAll(pipe);
    if (res) ::freeaddrinfo(res);
  }
};

enum class waited { ready, timeout, canceled, failed };

}  // namespace

struct TCPConn::State {
  Context ctx;
  int wake[2] = {-1, -1};  // readable once ctx is cancelled
  CancelRegistration reg;
  Socket sock;
  Clock::time_point deadline = Clock::time_point::max();
  std::string local, remote;

  ~State() {
    reg.Release();  // before the pipe closes: the callback writes to it
    closeAll(wake);
  }

  Error arm() {
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Errorf("pipe: %s", ErrorText(errno));
    // The callback holds the descriptor number, not this. The byte it writes is never read, so the
    // pipe stays readable and later waits end at once too.
    reg = ctx.OnCancel([w = wake[1]] {
      char b = 1;
      (void)!::write(w, &b, 1);
    });
    return {};
  }

  // Until fd has one of events, time `until` passes or ctx is cancelled; errno holds a failure's code.
  waited wait(int fd, short events, Clock::time_point until) const {
    for (;;) {
      if (ctx.Done()) return waited::canceled;
      int ms = msUntil(until);
      if (ms == 0) return waited::timeout;
      pollfd p[2] = {{fd, events, 0}, {wake[0], POLLIN, 0}};
      int n = ::poll(p, 2, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return waited::failed;
      if (p[1].revents != 0) return waited::canceled;
      // Errors and hang-ups also set revents, so ready does not mean success; the system call that
      // follows tells the outcome.
      if (p[0].revents != 0) return waited::ready;
    }
  }

  Result<addrinfoPtr> resolve(const std::string& host, uint16_t port, Clock::time_point until) const;
  // 0 when connected; else an errno value, -1 for the time-out, -2 for cancellation.
  int connectOne(const addrinfo* ai, Clock::time_point until);

  Error opError(std::string_view op, Error cause) const {
    return Errorf("%s tcp %s->%s: %w", op, local, remote, cause);
  }
};

Result<addrinfoPtr> TCPConn::State::resolve(const std::string& host, uint16_t port, Clock::time_point until) const {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A literal address is parsed here without a name lookup, so it needs no thread; EAI_NONAME
  // means that host is not a literal.
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  const std::string service = std::to_string(port);
  const char* node = host.empty() ? nullptr : host.c_str();  // no host: this machine
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(node, service.c_str(), &hints, &res);
  if (rc == 0) return addrinfoPtr(res);
  if (rc != EAI_NONAME) return Fail(Errorf("dial tcp: lookup %s: %s", host, ::gai_strerror(rc)));

  auto l = std::make_shared<lookup>();
  if (::pipe2(l->pipe, O_CLOEXEC) != 0) return Fail(Errorf("dial tcp: lookup %s: pipe: %s", host, ErrorText(errno)));
  hints.ai_flags = AI_NUMERICSERV;
  // The thread owns copies of all it uses, since resolve may return on a time-out or cancellation
  // before getaddrinfo ends.
  std::thread([l, host, service, hints] {
    addrinfo* r = nullptr;
    int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &r);
    std::lock_guard lk(l->mu);
    l->rc = code;
    l->res = r;
    // Written last, so a readable pipe means that rc and res are set.
    char b = 1;
    (void)!::write(l->pipe[1], &b, 1);
  }).detach();
  switch (wait(l->pipe[0], POLLIN, until)) {
    case waited::ready:
      break;
    case waited::timeout:
      return Fail(Errorf("dial tcp: lookup %s: %w", host, ErrTimeout));
    case waited::canceled:
      return Fail(Errorf("dial tcp: lookup %s: %w", host, ctx.Err()));
    case waited::failed:
      return Fail(Errorf("dial tcp: lookup %s: poll: %s", host, ErrorText(errno)));
  }
  std::lock_guard lk(l->mu);
  if (l->rc != 0) return Fail(Errorf("dial tcp: lookup %s: %s", host, ::gai_strerror(l->rc)));
  // Ownership leaves the lookup here; without the exchange its destructor would free the list a
  // second time.
  return addrinfoPtr(std::exchange(l->res, nullptr));
}

// The socket and address texts in State change only on success, so after a failure the same State
// serves the next address. On the error returns, errno is copied into the result before s closes
// the descriptor.
int TCPConn::State::connectOne(const addrinfo* ai, Clock::time_point until) {
  Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (!s.IsOpen()) return errno;
  const int fd = static_cast<int>(s.Native());
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return errno;
    switch (wait(fd, POLLOUT, until)) {
      case waited::ready:
        break;
      case waited::timeout:
        return -1;
      case waited::canceled:
        return -2;
      case waited::failed:
        return errno;
    }
    // Writable means only that the attempt has ended; SO_ERROR holds its outcome, such as
    // ECONNREFUSED, or 0 when connected.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    if (err != 0) return err;
  }
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) local = addressText(sa);
  sockaddr_storage peer{};
  std::memcpy(&peer, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof peer));
  remote = addressText(peer);
  sock = std::move(s);
  return 0;
}

Clock::time_point DeadlineAfter(Clock::duration d) {
  const auto now = Clock::now();
  // Comparing d with the room left avoids an overflowing sum. msUntil turns the resulting
  // time_point::max() into a wait without limit.
  return d > Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
}

TCPConn::TCPConn(std::unique_ptr<State> s) : s_(std::move(s)) {}
TCPConn::TCPConn(TCPConn&&) noexcept = default;
TCPConn& TCPConn::operator=(TCPConn&&) noexcept = default;
TCPConn::~TCPConn() = default;

Result<TCPConn> TCPConn::Dial(const Context& ctx, const std::string& host, uint16_t port, Clock::duration timeout) {
  const std::string address = joinHostPort(host, port);
  // Taken once, so that the lookup and all attempts draw on the same timeout.
  const auto deadline = DeadlineAfter(timeout);
  if (ctx.Done()) return Fail(Errorf("dial tcp %s: %w", address, ctx.Err()));
  auto s = std::make_unique<State>();
  s->ctx = ctx;
  if (Error e = s->arm()) return Fail(Errorf("dial tcp %s: %w", address, e));

  auto ais = s->resolve(host, port, deadline);
  if (!ais) return Fail(ais.error());
  int left = 0;
  for (const addrinfo* ai = ais->get(); ai; ai = ai->ai_next) ++left;
  Error first;
  for (const addrinfo* ai = ais->get(); ai; ai = ai->ai_next, --left) {
    // An equal share of the time left for each address, but at least 2 s, so that one address
    // that swallows the attempt does not starve the rest.
    const auto now = Clock::now();
    if (now >= deadline) {
      if (!first) first = Errorf("dial tcp %s: %w", address, ErrTimeout);
      break;
    }
    // left counts this address too, so it is never 0 here. With 30 s left and 3 addresses, the
    // first gets 10 s; if it is refused at once, the second gets about 15 s. With 5 s and 5
    // addresses that all hang, the attempts run 2, 2 and 1 s, and the last two are not tried.
    auto share = (deadline - now) / left;
    auto until = share >= std::chrono::seconds(2) ? now + share : std::min(deadline, now + std::chrono::seconds(2));
    int rc = s->connectOne(ai, until);
    if (rc == 0) return TCPConn(std::move(s));
    if (rc == -2) return Fail(Errorf("dial tcp %s: %w", address, ctx.Err()));
    Error e = rc == -1 ? Errorf("dial tcp %s: %w", address, ErrTimeout)
                       : Errorf("dial tcp %s: connect: %s", address, ErrorText(rc));
    if (!first) first = e;
  }
  return Fail(first);
}

// Replaces the initial time_point::max(); the time-out given to Dial does not carry over to Write
// and Read.
void TCPConn::SetDeadline(Clock::time_point t) { s_->deadline = t; }

// After an error, part of data may already have been sent, and the result does not say how much.
Error TCPConn::Write(std::string_view data) {
  const int fd = static_cast<int>(s_->sock.Native());
  while (!data.empty()) {
    if (s_->ctx.Done()) return s_->opError("write", s_->ctx.Err());
    if (Clock::now() >= s_->deadline) return s_->opError("write", ErrTimeout);
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // whose default action ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return s_->opError("write", Errorf("write: %s", ErrorText(errno)));
    // Only a failed poll is handled here; a time-out or cancellation is reported by the checks at
    // the top of the loop.
    if (s_->wait(fd, POLLOUT, s_->deadline) == waited::failed)
      return s_->opError("write", Errorf("poll: %s", ErrorText(errno)));
  }
  return {};
}

Result<size_t> TCPConn::Read(std::span<char> out) {
  // A recv for zero bytes could return 0, which below means that the peer has closed.
  if (out.empty()) return 0;
  const int fd = static_cast<int>(s_->sock.Native());
  for (;;) {
    if (s_->ctx.Done()) return Fail(s_->opError("read", s_->ctx.Err()));
    if (Clock::now() >= s_->deadline) return Fail(s_->opError("read", ErrTimeout));
    ssize_t n = ::recv(fd, out.data(), out.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(s_->opError("read", Errorf("read: %s", ErrorText(errno))));
    if (s_->wait(fd, POLLIN, s_->deadline) == waited::failed)
      return Fail(s_->opError("read", Errorf("poll: %s", ErrorText(errno))));
  }
}

}  // namespace ovl::platform
