// The client's network thread owns every curl handle: one multi handle (the connection pool, at
// most MaxIdleConns connections, MaxConnsPerHost per host) and one share handle (DNS and TLS
// sessions). libcurl does not support one connection pool used by several threads at once, so the
// callers' threads only hand requests over and take the body bytes that the network thread copies
// into the transfer's buffer; a full buffer pauses the transfer until the caller takes it.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "net/transfer.h"
#include "platform/poller.h"

namespace ovl::net::detail {

inline const Sentinel errClientClosed{"net: client closed"};
inline const Sentinel errResponseClosed{"net: response body closed"};

// A body buffer kept by each thread between its requests: a stream of small downloads then
// allocates no buffers.
std::string takeSpare();
void keepSpare(std::string&& buf);

struct urlParts {
  std::string scheme, host, port;
};
// The parts of an http or https address; other addresses are TransportErrors.
Result<urlParts> parseURL(const std::string& url, const std::string& method);

struct op {
  enum Kind { add, abort, unpause } kind;
  std::shared_ptr<transfer> t;
};

struct loop {
  Options opts;
  Error caErr;
  std::vector<X509*> caCerts;

  platform::Poller poller;                   // the sockets curl asks to watch, and the wake-up
  std::optional<Clock::time_point> curlDue;  // when curl wants to be called for its timers
  std::mutex mu;                             // ops, stopping, multi's life
  std::mutex idleMu;
  std::vector<op> ops;
  std::vector<CURL*> idle;  // reset handles kept for new requests
  bool stopping = false;
  bool polling = false, woken = false;  // the thread sleeps in poll; a wake-up is on its way
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  curl_slist* resolve = nullptr;  // opts.Resolve, for every handle
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];
  std::thread thread;

  // Network thread only.
  struct hostState {
    int active = 0;
    std::deque<std::shared_ptr<transfer>> waiting;
  };
  std::unordered_map<std::string, hostState> hosts;
  std::unordered_map<transfer*, std::shared_ptr<transfer>> live;
  // The live transfers' sockets. A pooled connection outlives its transfer and is closed later
  // through the loop, which then finds no owner.
  std::unordered_map<curl_socket_t, transfer*> sockets;
  // Consumers to wake once the current pass is over: a small response's headers, body and end
  // then reach its consumer in one wake-up instead of three.
  std::vector<std::shared_ptr<transfer>> due;

  explicit loop(Options o);
  ~loop();

  // False when the client is closing; the transfer is then not taken.
  bool post(op::Kind kind, std::shared_ptr<transfer> t);
  void stop();
  void run();

  // Builds the curl handle on the caller's thread.
  Error setup(transfer& t, const Request& req, const urlParts& u);

 private:
  void loadCAs();
  void defer(transfer& t);  // with t.mu held
  void wakeConsumers();
  Error curlError(const transfer& t, CURLcode rc) const;
  void apply(op& o);
  void start(const std::shared_ptr<transfer>& t, hostState& h);
  void arm(transfer& t);
  void finish(transfer* t, Error err);
  bool retryFresh(transfer& t, CURLcode rc);
  void recycle(CURL* e);
  CURL* takeHandle();
  void fail(transfer& t, Error err);
  int checkTimeouts();

  // curl callbacks, on the network thread.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* ud);
  static void unlock(CURL*, curl_lock_data data, void* ud);
  static CURLcode sslContext(CURL*, void* sslctx, void* ud);
  static int onSocketEvent(CURL*, curl_socket_t s, int what, void* ud, void*);
  static int onTimer(CURLM*, long ms, void* ud);
  static int onSocket(void* ud, curl_socket_t s, curlsocktype);
  static int onCloseSocket(void* ud, curl_socket_t s);
  static size_t onHeader(char* p, size_t, size_t n, void* ud);
  static size_t onWrite(char* p, size_t, size_t n, void* ud);
  static void publish(transfer& t, int code);  // under t.mu
};

}  // namespace ovl::net::detail
