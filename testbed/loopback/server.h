// A loopback HTTP or HTTPS server for tests and the local test world: routes with handlers, bodies
// served with ranges, and faults switchable per path (statuses, stalls, trickles, resets, wrong
// bodies, range misbehaviour, bodies without end). HTTPS servers trust a CA made when they start.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace ovl::testbed {

using Duration = std::chrono::nanoseconds;

// What a path does wrong for the requests it applies to.
struct Fault {
  Duration Delay{};        // wait this long before answering at all
  int Status = 0;          // answer with this status (and its reason as the body) instead
  std::string RetryAfter{};  // sent as "Retry-After" with Status
  std::optional<std::string> Body{};  // serve these bytes instead of the route's body (wrong digest)
  int64_t StallAfter = -1;    // send this many body bytes, then nothing until Release or Stop
  int64_t ResetAfter = -1;    // send this many body bytes, then drop the connection
  bool ResetHalfway = false;  // send half of the body (or of the range asked for), then drop the connection
  Duration TrickleEvery{};    // send the body one byte at a time, this long apart
  bool IgnoreRange = false;   // answer a range request with 200 and the whole body
  int64_t WrongRangeStart = -1;      // answer a range request with 206 whose Content-Range starts here
  bool RangeNotSatisfiable = false;  // answer any range request with 416
  bool ResetFirst = false;           // reset the connection before any byte of the answer (host down)
  bool Endless = false;  // answer 200 without a length: the body, then bytes without end until the client goes
};

// One request as the server saw it.
struct Recorded {
  std::string Method, Path;
  httplib::Headers Header;
  std::string header(const std::string& name) const {
    auto it = Header.find(name);
    return it == Header.end() ? std::string() : it->second;
  }
};

class Server {
 public:
  struct Options {
    bool TLS = false;
    int Threads = 64;  // connections served at once
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Starts on a free port of 127.0.0.1.
  explicit Server(Options options);
  Server() : Server(Options{}) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string BaseURL() const;
  std::string URL(std::string_view path) const { return BaseURL() + std::string(path); }
  int Port() const { return port_; }
  // The PEM file of the CA that signed an HTTPS server's certificate (empty for HTTP).
  const std::string& CAFile() const { return caFile_; }

  // A route: method ("GET", "POST", ...; GET also answers HEAD) and a regular expression that the
  // whole path must match (a plain path matches itself). Routes may be added while the server runs;
  // a later route wins over an earlier one for the same path. A handler that answers 200 with a
  // body gets ranges and the path's faults applied to that body.
  void Handle(const std::string& method, const std::string& pattern, Handler handler);
  // GET of a fixed body, with ranges.
  void Serve(const std::string& path, std::string body, std::string contentType = "application/octet-stream");

  // Faults of a path (the request path, not the pattern): each request takes the first queued
  // fault, which applies to `times` requests (-1: to all).
  void SetFault(const std::string& path, Fault fault, int times = -1);  // replaces the queue
  void AddFault(const std::string& path, Fault fault, int times = 1);   // appends to it
  void ClearFaults(const std::string& path);
  // A fault for every request whose path starts with prefix and that has no queued fault of its
  // own, until cleared; the longest matching prefix wins.
  void SetPrefixFault(const std::string& prefix, Fault fault);
  void ClearPrefixFault(const std::string& prefix);
  // Ends every stall now running (they drop their connections).
  void Release();

  int Hits(const std::string& path) const;
  std::vector<Recorded> Requests(const std::string& path) const;
  // Requests on every path.
  int TotalHits() const;
  // Forgets every fault and the request log.
  void Reset();

  void Stop();

 private:
  struct queuedFault {
    Fault fault;
    int times;
  };
  struct route {
    std::string method;
    std::regex pattern;
    std::shared_ptr<const Handler> handler;
  };
  void dispatch(const httplib::Request& req, httplib::Response& res);
  Fault takeFault(const std::string& path);
  void answer(const Handler& h, const httplib::Request& req, httplib::Response& res);
  void applyBody(const httplib::Request& req, httplib::Response& res, const Fault& f);
  bool pause(Duration d);        // false when the server stops
  void waitRelease();
  void resetConnection(const httplib::Request& req);

  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  std::string dir_, caFile_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t releases_ = 0;
  std::vector<route> routes_;  // later ones win
  std::map<std::string, std::deque<queuedFault>> faults_;
  std::map<std::string, Fault> prefixFaults_;
  std::map<std::string, std::vector<Recorded>> requests_;
};

// Deterministic bytes for test bodies.
std::string Pattern(size_t size, uint32_t seed = 1);

}  // namespace ovl::testbed
