#include "net/loop.h"

#include <openssl/x509.h>

#include <algorithm>

#include "platform/net.h"

namespace ovl::net::detail {
namespace {

void globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

loop::loop(Options o) : opts(std::move(o)) {
  globalInit();
  loadCAs();
  if (auto p = platform::Poller::New())
    poller = std::move(*p);
  else if (!caErr)
    caErr = p.error();
  multi = curl_multi_init();
  // Told which socket is ready, curl looks at that transfer only, instead of checking every
  // transfer on every pass.
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &loop::onSocketEvent);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &loop::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(opts.MaxIdleConns));
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &loop::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &loop::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  for (const std::string& r : opts.Resolve) resolve = curl_slist_append(resolve, r.c_str());
}

loop::~loop() {
  for (X509* c : caCerts) X509_free(c);
  curl_slist_free_all(resolve);
}

void loop::lock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
  static_cast<loop*>(ud)->shareLocks[data].lock();
}
void loop::unlock(CURL*, curl_lock_data data, void* ud) { static_cast<loop*>(ud)->shareLocks[data].unlock(); }

bool loop::post(op::Kind kind, std::shared_ptr<transfer> t) {
  std::lock_guard lk(mu);
  if (stopping) return false;
  ops.push_back(op{kind, std::move(t)});
  // A busy thread finds the op before it polls again: only a sleeping one needs waking.
  if (polling && !woken) {
    woken = true;
    poller.Wake();
  }
  return true;
}

void loop::stop() {
  {
    std::lock_guard lk(mu);
    stopping = true;
    poller.Wake();
  }
  if (thread.joinable()) thread.join();
  std::lock_guard lk(mu);
  std::lock_guard ilk(idleMu);
  for (CURL* e : idle) curl_easy_cleanup(e);
  idle.clear();
  curl_multi_cleanup(multi);
  curl_share_cleanup(share);
  multi = nullptr;
  share = nullptr;
}

void loop::run() {
  std::vector<op> batch;
  std::vector<platform::Poller::Event> events;
  for (;;) {
    bool stop;
    {
      std::lock_guard lk(mu);
      batch.swap(ops);
      stop = stopping;
    }
    if (stop) break;
    for (op& o : batch) apply(o);
    batch.clear();

    int running = 0;
    if (curlDue && *curlDue <= Clock::now()) {
      curlDue.reset();
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    for (const auto& e : events) {
      int mask = (e.in ? CURL_CSELECT_IN : 0) | (e.out ? CURL_CSELECT_OUT : 0) | (e.err ? CURL_CSELECT_ERR : 0);
      curl_multi_socket_action(multi, static_cast<curl_socket_t>(e.socket), mask, &running);
    }
    events.clear();
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      transfer* t = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      CURLcode rc = m->data.result;
      if (rc != CURLE_OK && retryFresh(*t, rc)) continue;
      finish(t, rc == CURLE_OK ? Error() : curlError(*t, rc));
    }
    int wait = checkTimeouts();
    if (curlDue) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*curlDue - Clock::now()).count();
      wait = static_cast<int>(std::clamp<int64_t>(ms, 0, wait));
    }
    {
      std::lock_guard lk(mu);
      if (!ops.empty() || stopping) wait = 0;
      polling = true;
      woken = false;
    }
    wakeConsumers();
    poller.Wait(wait, events);
    std::lock_guard lk(mu);
    polling = false;
  }
  // Closing: every transfer still here fails.
  for (op& o : batch)
    if (o.kind == op::add) fail(*o.t, errClientClosed);
  std::vector<transfer*> all;
  for (auto& [t, _] : live) all.push_back(t);
  for (transfer* t : all) finish(t, errClientClosed);
  for (auto& [_, h] : hosts)
    for (auto& t : h.waiting) fail(*t, errClientClosed);
  hosts.clear();
  wakeConsumers();
}

void loop::defer(transfer& t) {
  if (std::exchange(t.wakeDue, true)) return;
  due.push_back(t.shared_from_this());
}

void loop::wakeConsumers() {
  for (auto& t : due) {
    t->wakeDue = false;
    std::function<void()> fn;
    {
      std::lock_guard lk(t->mu);
      fn = std::exchange(t->onReady, nullptr);
    }
    t->cv.notify_all();
    if (fn) fn();
  }
  due.clear();
}

namespace {

TransportError::Cause causeOf(CURLcode rc) {
  using enum TransportError::Cause;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kLookup;
    case CURLE_COULDNT_CONNECT:
      return kConnect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return kSecure;
    // A handshake that breaks off is most often a connection cut, not a certificate refused.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return kDropped;
    default:
      return kOther;
  }
}

}  // namespace

Error loop::curlError(const transfer& t, CURLcode rc) const {
  if (!t.refused.empty()) return MakeError<TransportError>(t.method, t.url, t.refused, false);
  std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
  return MakeError<TransportError>(t.method, t.url, std::move(detail), rc == CURLE_OPERATION_TIMEDOUT, causeOf(rc));
}

void loop::apply(op& o) {
  transfer* t = o.t.get();
  switch (o.kind) {
    case op::add: {
      {
        std::lock_guard lk(t->mu);
        if (t->canceled) {  // cancelled before it was taken
          t->finished = true;
          break;
        }
      }
      hostState& h = hosts[t->hostKey];
      if (opts.MaxConnsPerHost > 0 && h.active >= opts.MaxConnsPerHost) {
        t->queued = true;
        h.waiting.push_back(o.t);
      } else {
        start(o.t, h);
      }
      break;
    }
    case op::abort:
      if (t->inCurl) {
        finish(t, Error());
      } else if (t->queued) {
        auto& w = hosts[t->hostKey].waiting;
        w.erase(std::remove(w.begin(), w.end(), o.t), w.end());
        t->queued = false;
        fail(*t, Error());
      }
      break;
    case op::unpause:
      if (t->inCurl) {
        t->heldByCurl = false;
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
      break;
  }
}

void loop::start(const std::shared_ptr<transfer>& t, hostState& h) {
  t->queued = false;
  t->inCurl = true;
  arm(*t);
  ++h.active;
  live.emplace(t.get(), t);
  curl_multi_add_handle(multi, t->easy);
}

// The connect, TLS and header deadlines run from now.
void loop::arm(transfer& t) {
  t.started = Clock::now();
  t.timeouts =
      Timeouts({opts.ConnectTimeout, opts.TLSHandshakeTimeout, opts.ResponseHeaderTimeout}, t.https, t.started);
}

// Ends a transfer that curl has (err null: finished well, or aborted by the consumer).
void loop::finish(transfer* t, Error err) {
  auto keep = live.at(t);
  live.erase(t);
  // A transfer ended while paused: curl still holds what the pause refused, and frees it only when
  // it delivers it (to a consumer that is gone, which refuses it).
  if (t->heldByCurl) {
    t->ending = true;
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
    t->heldByCurl = false;
  }
  curl_multi_remove_handle(multi, t->easy);
  recycle(std::exchange(t->easy, nullptr));
  t->inCurl = false;
  for (curl_socket_t s : t->sockets)
    if (auto it = sockets.find(s); it != sockets.end() && it->second == t) sockets.erase(it);
  t->sockets.clear();
  auto it = hosts.find(t->hostKey);
  if (--it->second.active < static_cast<int>(opts.MaxConnsPerHost) && !it->second.waiting.empty()) {
    auto next = std::move(it->second.waiting.front());
    it->second.waiting.pop_front();
    start(next, it->second);
  } else if (it->second.active == 0 && it->second.waiting.empty()) {
    hosts.erase(it);
  }
  fail(*t, std::move(err));
}

// A kept connection that the server has closed is not always seen as closed before it is used
// again: over TLS, the server's closing alert waiting on the socket passes for data. A request
// that failed so on a reused connection, before any answer, goes again at once on a new connection
// instead of failing into the caller's retry pause (or, for a login check, failing outright).
bool loop::retryFresh(transfer& t, CURLcode rc) {
  if (t.freshRetry || t.headersSeen) return false;
  // A request that could not be sent never reached the server, whatever its method; one that went
  // out and got nothing back may have, so only a repeatable one goes again then.
  const bool repeatable = t.method == "GET" || t.method == "HEAD";
  if (rc != CURLE_SEND_ERROR && !(repeatable && (rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING))) return false;
  long connects = -1, headerBytes = -1;
  curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(t.easy, CURLINFO_HEADER_SIZE, &headerBytes);
  if (connects != 0 || headerBytes != 0) return false;
  {
    std::lock_guard lk(t.mu);
    if (t.canceled) return false;
  }
  t.freshRetry = true;
  curl_multi_remove_handle(multi, t.easy);
  for (curl_socket_t s : t.sockets)
    if (auto it = sockets.find(s); it != sockets.end() && it->second == &t) sockets.erase(it);
  t.sockets.clear();
  t.errbuf[0] = '\0';
  t.statusLine.clear();
  arm(t);
  curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_multi_add_handle(multi, t.easy);
  return true;
}

// A finished handle is reset and kept for a later request (fewer allocations per request).
void loop::recycle(CURL* e) {
  curl_easy_reset(e);
  {
    std::lock_guard lk(idleMu);  // what is left here when the client stops is cleaned up then
    if (idle.size() < static_cast<size_t>(std::max(16, opts.MaxIdleConns))) {
      idle.push_back(e);
      return;
    }
  }
  curl_easy_cleanup(e);
}

CURL* loop::takeHandle() {
  {
    std::lock_guard lk(idleMu);
    if (!idle.empty()) {
      CURL* e = idle.back();
      idle.pop_back();
      return e;
    }
  }
  return curl_easy_init();
}

void loop::fail(transfer& t, Error err) {
  std::lock_guard lk(t.mu);
  t.finished = true;
  if (!t.err) t.err = std::move(err);
  defer(t);
}

// Fails transfers whose connect, TLS handshake or response headers take too long; returns the
// milliseconds until the next such deadline (capped), for the poll.
int loop::checkTimeouts() {
  auto now = Clock::now();
  auto next = Clock::time_point::max();
  std::vector<std::pair<transfer*, std::string_view>> expired;
  for (auto& [t, _] : live) {
    if (t->headersSeen) continue;
    curl_off_t pre = 0;
    curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
    if (pre > 0) {
      t->timeouts.RequestSent(t->started + std::chrono::microseconds(pre));
    } else {
      // curl reports the connect time only once TLS is up too: the sockets tell when TCP is.
      for (int64_t s : t->timeouts.Connecting())
        if (platform::SocketConnected(s)) {
          t->timeouts.Connected(s, now);
          break;
        }
    }
    auto d = t->timeouts.Next();
    if (!d) continue;
    if (d->At <= now)
      expired.emplace_back(t, d->What);
    else
      next = std::min(next, d->At);
  }
  for (auto& [t, what] : expired) finish(t, MakeError<TransportError>(t->method, t->url, std::string(what), true));
  if (next == Clock::time_point::max()) return 60'000;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

int loop::onSocketEvent(CURL*, curl_socket_t s, int what, void* ud, void*) {
  auto* l = static_cast<loop*>(ud);
  if (what == CURL_POLL_REMOVE)
    l->poller.Forget(s);
  else
    l->poller.Watch(s, (what & CURL_POLL_IN) != 0, (what & CURL_POLL_OUT) != 0);
  return 0;
}

int loop::onTimer(CURLM*, long ms, void* ud) {
  auto* l = static_cast<loop*>(ud);
  if (ms < 0)
    l->curlDue.reset();
  else
    l->curlDue = Clock::now() + std::chrono::milliseconds(ms);
  return 0;
}

int loop::onSocket(void* ud, curl_socket_t s, curlsocktype) {
  auto* t = static_cast<transfer*>(ud);
  t->timeouts.Opened(s);
  t->sockets.push_back(s);
  t->lp->sockets[s] = t;
  return CURL_SOCKOPT_OK;
}

// Set on every handle with the loop as its data: curl keeps it with the connection, which may
// outlive the transfer that opened it.
int loop::onCloseSocket(void* ud, curl_socket_t s) {
  auto* l = static_cast<loop*>(ud);
  if (auto it = l->sockets.find(s); it != l->sockets.end()) {
    it->second->timeouts.Closed(s);
    l->sockets.erase(it);
  }
  platform::Socket(static_cast<std::intptr_t>(s)).Close();
  return 0;
}

}  // namespace ovl::net::detail
