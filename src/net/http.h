// The HTTP client over libcurl: one network thread per client drives every transfer on one
// connection pool; callers get status and headers, then stream the body; a context cancels.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"

namespace ovl::net {

using Duration = std::chrono::nanoseconds;

// Transport settings. The defaults are the launcher's transport.
struct Options {
  Duration ConnectTimeout = std::chrono::seconds(20);         // DNS and TCP connect
  Duration KeepAlive = std::chrono::seconds(30);              // TCP keep-alive probes
  Duration TLSHandshakeTimeout = std::chrono::seconds(20);    // after the TCP connect
  Duration ResponseHeaderTimeout = std::chrono::seconds(45);  // after the request is sent
  Duration ExpectContinueTimeout = std::chrono::seconds(1);
  Duration IdleConnTimeout = std::chrono::seconds(90);  // an idle connection is closed after this
  int MaxIdleConns = 64;                                // connections kept in the pool in all
  int MaxConnsPerHost = 16;                             // connections to one host at a time
  int MaxRedirects = 10;
  bool HTTP2 = true;                 // attempted over TLS (ALPN); HTTP/1.1 otherwise
  bool ProxyFromEnvironment = true;  // http_proxy, https_proxy, all_proxy, no_proxy; never for loopback
  std::string CABundle{};            // PEM file whose CAs are trusted besides the system's; empty: none
  // "host:port:address" entries answered without asking the resolver; for tests that need a name
  // that is not this machine's to reach a loopback server.
  std::vector<std::string> Resolve{};
};

// The launcher's transport, trusting GetEndpoints().caBundle when that is set.
Options LauncherOptions();

struct Header {
  std::string Name{};
  std::string Value{};
};
using Headers = std::vector<Header>;

// The value of the first header named name (ignoring case), or empty.
std::string_view GetHeader(const Headers& headers, std::string_view name);

struct Request {
  std::string Method = "GET";
  std::string URL{};
  Headers Header{};    // sent as given; "User-Agent", "Range", "Content-Type", ...
  std::string Body{};  // sent when not empty
};

// A failure of the transport (connection, TLS, time-out, malformed address, broken body, a
// redirect to plain http outside this machine and the local network):
// "GET http://host/x: Connection refused", a password in the address shown as "xxxxx".
class TransportError final : public ErrorBase {
 public:
  // What failed, so that a player can be told in plain words; a time-out is Timeout instead.
  enum class Cause { kOther, kLookup, kConnect, kSecure, kDropped };
  TransportError(std::string method, std::string url, std::string detail, bool timeout, Cause cause = Cause::kOther)
      : Method(std::move(method)), URL(std::move(url)), Detail(std::move(detail)), Timeout(timeout), Why(cause) {}
  std::string Message() const override { return Method + " " + url::Redacted(URL) + ": " + Detail; }
  std::string Method, URL, Detail;
  bool Timeout;  // a time-out of the transport (not of a context)
  Cause Why;
};

namespace detail {
struct transfer;
struct loop;
}  // namespace detail

// A response whose status and headers have arrived; the body is streamed with Next, Read or
// ReadAll and ends with the transfer. Closing (or destroying) an unfinished response aborts it.
class Response {
 public:
  int Code = 0;
  std::string Status;  // code and reason as received, "404 Not Found"; standard reason over HTTP/2
  Headers Header;
  std::string URL;  // after redirects

  Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  // The next piece of the body; an empty view at its end. The view stays valid until the next
  // call. A cancelled request context ends it with the context's error.
  Result<std::string_view> Next();
  // False when Next would not block now; else true, and fn runs once, on another thread, as soon
  // as it would not. For callers that wait their own way; fn should only hand over.
  bool WhenReady(std::function<void()> fn);
  // Copies up to buf.size() body bytes; 0 at the end.
  Result<size_t> Read(std::span<char> buf);
  // The rest of the body, but at most limit bytes: a longer body is cut there without error.
  Result<std::string> ReadAll(size_t limit = SIZE_MAX);
  void Close();

 private:
  friend class Client;
  friend class Call;
  std::shared_ptr<detail::transfer> t_;
  std::string buf_;    // the piece handed out by Next
  size_t offset_ = 0;  // of Read within buf_
};

// A request on its way: its final status and headers are awaited with Take, or with WhenReady
// first. Dropping it unanswered aborts the request.
class Call {
 public:
  // False when Take would not block now; else true, and fn runs once, on another thread, as soon
  // as it would not.
  bool WhenReady(std::function<void()> fn);
  // What Client::Do returns; waits for it.
  Result<Response> Take();

 private:
  friend class Client;
  Response r_;
};

// Several requests may run at once from any threads. Responses may outlive the client (their
// transfers then fail).
class Client {
 public:
  explicit Client(Options options = LauncherOptions());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and waits for the final response's status and headers (redirects are
  // followed). Transport failures are TransportErrors; a cancelled context returns its error.
  Result<Response> Do(const Context& ctx, const Request& req) const;
  Result<Response> Get(const Context& ctx, std::string_view url, Headers header = {}) const;
  // Sends the request without waiting for its answer.
  Result<Call> Send(const Context& ctx, const Request& req) const;

  const Options& options() const;

 private:
  std::shared_ptr<detail::loop> loop_;
};

// The process-wide client with the launcher's transport, made on first use.
std::shared_ptr<const Client> LauncherClient();

// The standard reason phrase of a status code ("Not Found"), empty for unknown codes.
std::string_view StatusText(int code);

}  // namespace ovl::net
