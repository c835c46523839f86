// The client's network thread owns every curl handle: one multi handle (the connection pool, at
// most MaxIdleConns connections, MaxConnsPerHost per host) and one share handle (DNS and TLS
// sessions). libcurl does not support one connection pool used by several threads at once, so the
// callers' threads only hand requests over and take the body bytes that the network thread copies
// into the transfer's buffer; a full buffer pauses the transfer until the caller takes it.
#include "net/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/endpoints.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/poller.h"
#include "platform/thread.h"

namespace ovl::net {
namespace {

// Body bytes buffered per transfer before it pauses; curl's own read buffer.
constexpr size_t kBufferCap = 512 * 1024;
// 131072 bytes, set on each handle as CURLOPT_BUFFERSIZE; a quarter of kBufferCap, so several
// reads fit before a transfer pauses.
constexpr long kCurlBuffer = 128 * 1024;

const Sentinel errClientClosed{"net: client closed"};
const Sentinel errResponseClosed{"net: response body closed"};

// A body buffer kept by each thread between its requests: a stream of small downloads then
// allocates no buffers.
thread_local std::string spareBuffer;

// Hands this thread's buffer to a new transfer. Its memory then circulates through the swaps in
// Response::Next, and Response::Close offers what the response holds to the closing thread's
// spare.
std::string takeSpare() { return std::move(spareBuffer); }

void keepSpare(std::string&& buf) {
  // Only a larger buffer replaces the kept one, so a tiny response does not push out a buffer that
  // is already big enough for the next download.
  if (buf.capacity() <= spareBuffer.capacity()) return;
  spareBuffer = std::move(buf);
  spareBuffer.clear();
}

void globalInit() {
  // Initialising a local static runs the lambda once even when several threads create their first
  // client together, and the loop's constructor comes here before it makes any curl handle.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Header lines arrive from curl with their line ending, so the end also loses "\r" and "\n",
  // unlike the front.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

long millis(Duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }
// Whole seconds only: 900 ms gives 0, which is why setup wraps each use in std::max(1L, ...).
long seconds(Duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()); }

// Loopback hosts never go through a proxy.
bool loopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (EqualFold(host, "localhost") || host == "::1") return true;
  // A name that merely begins with "127." is not loopback: the letters in "127.example.com" fail
  // the character test.
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

struct urlParts {
  std::string scheme, host, port;
};

Result<urlParts> parseURL(const std::string& url, const std::string& method) {
  CURLU* u = curl_url();
  urlParts p;
  // With no flags curl does not guess a scheme, so an address without one is refused here. The
  // parts are read only on success, and both outcomes reach the cleanup below before any return.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  auto part = [&](CURLUPart what, std::string& out, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u, what, &v, flags) == CURLUE_OK && v) out = v;
    // curl_url_get allocates the string it returns; curl_free accepts null, so a part that is
    // absent needs no branch.
    curl_free(v);
  };
  if (rc == CURLUE_OK) {
    part(CURLUPART_SCHEME, p.scheme, 0);
    part(CURLUPART_HOST, p.host, 0);
    // CURLU_DEFAULT_PORT yields 443 for an https address that names no port. The host key built in
    // Send is then the same with or without the explicit port, and both count against one limit.
    part(CURLUPART_PORT, p.port, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK)
    return Fail(
        MakeError<TransportError>(method, url, Sprintf("malformed address (%s)", curl_url_strerror(rc)), false));
  if (p.scheme != "http" && p.scheme != "https")
    return Fail(MakeError<TransportError>(method, url, Sprintf("unsupported protocol scheme %q", p.scheme), false));
  return p;
}

}  // namespace

namespace detail {

// One request from Send to its end. The consumer's Response, queued ops, the cancel callback and
// the loop's live map share ownership, so it outlasts whichever side lets go first. The callers'
// side sets canceled and the network thread sets finished; either one ends the waiting in Take and
// Next.
struct transfer : std::enable_shared_from_this<transfer> {
  // Set before the transfer is handed to the network thread, then read-only.
  std::string method, url, body, hostKey;
  bool https = false;
  Context ctx;
  // Keeps the loop object alive after its Client is gone, so a response closed late can still call
  // post, which then just returns false.
  std::shared_ptr<loop> lp;
  CancelRegistration reg;  // released by the consumer's thread

  // Network thread only.
  CURL* easy = nullptr;
  // curl does not copy this list, so it is freed with the transfer and not when the request has
  // been set up.
  curl_slist* headerList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Clock::time_point started;
  curl_socket_t sock = CURL_SOCKET_BAD;    // the socket being connected
  std::optional<Clock::time_point> tcpUp;  // when its TCP connection was seen established
  // inCurl means the multi handle has it, queued that it waits in its host's list; with neither
  // set, an abort or unpause op does nothing. headersSeen ends the timeouts of checkTimeouts, and
  // wakeDue keeps the transfer from entering due twice.
  bool inCurl = false, queued = false, headersSeen = false, wakeDue = false;
  std::string statusLine;  // of the current header block

  // Shared under mu. code/status/header/finalURL are written by the network thread before
  // headersDone is set and read by the consumer after it.
  std::mutex mu;
  std::condition_variable cv;
  bool headersDone = false, finished = false, canceled = false, paused = false;
  Error err;
  std::string buf;
  // Lowered by publish when the response states a smaller length; a body that turns out larger
  // still fits, because append grows the string.
  size_t bufWant = kBufferCap;  // capacity to reserve for buf
  int code = 0;
  std::string status, finalURL;
  Headers header;
  // Swapped with null under mu before it is called, so the cancel callback and the network thread
  // cannot both run it.
  std::function<void()> onReady;  // an asynchronous consumer's wake-up, run once

  // Under mu: the status and headers are out, or the transfer has ended.
  bool answered() const { return headersDone || finished || canceled; }

  ~transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
  }
};

// A request from another thread to the network thread. The shared pointer keeps the transfer alive
// while the op waits in the queue, even if the consumer has dropped it.
struct op {
  enum Kind { add, abort, unpause } kind;
  std::shared_ptr<transfer> t;
};

struct loop {
  Options opts;
  // The CA bundle's failure or, if there was none, the poller's. The client is still constructed;
  // Send then turns every request away with this message.
  Error caErr;
  std::vector<X509*> caCerts;

  platform::Poller poller;  // the sockets curl asks to watch, and the wake-up
  std::optional<Clock::time_point> curlDue;  // when curl wants to be called for its timers
  std::mutex mu;  // ops, stopping, multi's life
  std::mutex idleMu;
  std::vector<op> ops;
  std::vector<CURL*> idle;  // reset handles kept for new requests
  bool stopping = false;
  bool polling = false, woken = false;  // the thread sleeps in poll; a wake-up is on its way
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl's own curl_lock_data value, because
  // callers' threads in setup and the network thread both touch the share handle.
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];
  std::thread thread;

  // Network thread only.
  struct hostState {
    // Counts transfers given to curl, not connections, so requests multiplexed over one HTTP/2
    // connection use up the host's limit as well.
    int active = 0;
    std::deque<std::shared_ptr<transfer>> waiting;
  };
  std::unordered_map<std::string, hostState> hosts;
  // Keyed by the raw pointer that curl hands back through CURLINFO_PRIVATE; the value keeps the
  // transfer alive for as long as curl holds its handle.
  std::unordered_map<transfer*, std::shared_ptr<transfer>> live;
  // Consumers to wake once the current pass is over: a small response's headers, body and end
  // then reach its consumer in one wake-up instead of three.
  std::vector<std::shared_ptr<transfer>> due;

  explicit loop(Options o) : opts(std::move(o)) {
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
    // curl sets no timers itself: it reports through onTimer when it wants to be called, and run
    // does so with CURL_SOCKET_TIMEOUT.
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
  }

  ~loop() {
    // X509_STORE_add_cert took separate references for the TLS contexts, so these are the loop's
    // own.
    for (X509* c : caCerts) X509_free(c);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    static_cast<loop*>(ud)->shareLocks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* ud) { static_cast<loop*>(ud)->shareLocks[data].unlock(); }

  void loadCAs() {
    if (opts.CABundle.empty()) return;
    auto pem = platform::ReadFile(opts.CABundle);
    if (!pem) {
      caErr = Errorf("CA bundle: %w", pem.error());
      return;
    }
    // The BIO refers to pem's bytes instead of copying them, so it has to be freed before pem goes
    // out of scope.
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) caCerts.push_back(c);
    BIO_free(bio);
    // PEM_read_bio_X509 reports the end of the data as an error; the queue is cleared so that
    // later OpenSSL calls on this thread do not find it.
    ERR_clear_error();
    if (caCerts.empty()) caErr = Errorf("CA bundle %s: no certificate found", opts.CABundle);
  }

  // Adds the bundle's CAs to the system's in every new TLS context.
  static CURLcode sslContext(CURL*, void* sslctx, void* ud) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    for (X509* c : static_cast<loop*>(ud)->caCerts) X509_STORE_add_cert(store, c);
    // Adding a certificate can leave an error in the queue, and curl examines that queue during
    // the handshake that follows. The result of the add is not checked, so the handshake goes on.
    ERR_clear_error();
    return CURLE_OK;
  }

  // False when the client is closing; the transfer is then not taken.
  bool post(op::Kind kind, std::shared_ptr<transfer> t) {
    std::lock_guard lk(mu);
    if (stopping) return false;
    ops.push_back(op{kind, std::move(t)});
    // A busy thread finds the op before it polls again: only a sleeping one needs waking.
    if (polling && !woken) {
      // Further posts before the thread runs again see woken set and skip the call, so a burst of
      // requests costs one wake-up.
      woken = true;
      poller.Wake();
    }
    return true;
  }

  void stop() {
    {
      std::lock_guard lk(mu);
      stopping = true;
      // Unconditional, unlike in post: without it a sleeping thread might notice stopping only
      // when its wait ran out, up to 60 seconds later.
      poller.Wake();
    }
    // The network thread uses the curl handles until run returns, so none may be freed before the
    // join.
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

  // Each pass applies the queued ops, lets curl work on its due timer and the ready sockets,
  // collects ended transfers, fails overdue ones, wakes consumers and then sleeps until a socket,
  // a deadline or a post needs it.
  void run() {
    std::vector<op> batch;
    std::vector<platform::Poller::Event> events;
    for (;;) {
      bool stop;
      {
        std::lock_guard lk(mu);
        // Swapping keeps the lock short and leaves the old batch's capacity to the queue; the ops
        // are applied without mu, so callers can post meanwhile.
        batch.swap(ops);
        stop = stopping;
      }
      // The batch just taken is not applied when stopping; the add ops in it are failed after the
      // loop.
      if (stop) break;
      for (op& o : batch) apply(o);
      batch.clear();

      int running = 0;
      if (curlDue && *curlDue <= Clock::now()) {
        // Cleared before the call because curl may set a new timer through onTimer while it runs;
        // clearing afterwards would lose that one.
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
        // The message belongs to curl and does not survive the handle's removal in finish, so the
        // result is copied first.
        CURLcode rc = m->data.result;
        finish(t, rc == CURLE_OK ? Error() : curlError(*t, rc));
      }
      int wait = checkTimeouts();
      if (curlDue) {
        // Rounded up so that the thread does not wake just before the timer is due: 12.3 ms
        // becomes 13. The clamp turns an overdue timer into 0 and never exceeds the deadline from
        // checkTimeouts.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*curlDue - Clock::now()).count();
        wait = static_cast<int>(std::clamp<int64_t>(ms, 0, wait));
      }
      {
        std::lock_guard lk(mu);
        // The queue check and setting polling share one lock. An op posted earlier makes the wait
        // 0, and one posted later sees polling and wakes the poller, so none is slept through.
        if (!ops.empty() || stopping) wait = 0;
        polling = true;
        woken = false;
      }
      // Runs without mu because a consumer's function may send or close a request, and both go
      // through post, which takes mu.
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

  // With t.mu held.
  void defer(transfer& t) {
    // Already in due for this pass, so the wake-up to come covers this change too.
    if (std::exchange(t.wakeDue, true)) return;
    due.push_back(t.shared_from_this());
  }

  void wakeConsumers() {
    for (auto& t : due) {
      t->wakeDue = false;
      std::function<void()> fn;
      {
        std::lock_guard lk(t->mu);
        // Taken out under the transfer's lock but called without it, so the function may call back
        // into Take, Next or WhenReady.
        fn = std::exchange(t->onReady, nullptr);
      }
      t->cv.notify_all();
      if (fn) fn();
    }
    due.clear();
  }

  Error curlError(const transfer& t, CURLcode rc) {
    // The handle's error buffer has the more specific text; it starts out empty, and then curl's
    // general text for the code is used.
    std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
    return MakeError<TransportError>(t.method, t.url, std::move(detail), rc == CURLE_OPERATION_TIMEDOUT);
  }

  void apply(op& o) {
    transfer* t = o.t.get();
    switch (o.kind) {
      case op::add: {
        {
          std::lock_guard lk(t->mu);
          if (t->canceled) {  // cancelled before it was taken
            // Nobody needs waking here: the cancel callback or Close that set canceled has already
            // dealt with the consumer. The transfer never reaches curl, and its handle is freed
            // with it.
            t->finished = true;
            break;
          }
        }
        hostState& h = hosts[t->hostKey];
        // A limit of 0 or less means no limit. With a limit of 6, the seventh transfer for the
        // same scheme, host and port waits until finish makes room.
        if (opts.MaxConnsPerHost > 0 && h.active >= opts.MaxConnsPerHost) {
          t->queued = true;
          h.waiting.push_back(o.t);
        } else {
          start(o.t, h);
        }
        break;
      }
      case op::abort:
        // An abort can arrive after the transfer has ended, or before its add when a cancel
        // overtakes Send; in both cases neither branch applies.
        if (t->inCurl) {
          finish(t, Error());
        } else if (t->queued) {
          auto& w = hosts[t->hostKey].waiting;
          // Removed from the queue here so that finish does not later start a transfer nobody is
          // waiting for.
          w.erase(std::remove(w.begin(), w.end(), o.t), w.end());
          t->queued = false;
          fail(*t, Error());
        }
        break;
      case op::unpause:
        // curl may deliver the held-back data from inside this call, and onWrite locks the
        // transfer's mu, so that lock must not be held here.
        if (t->inCurl) curl_easy_pause(t->easy, CURLPAUSE_CONT);
        break;
    }
  }

  void start(const std::shared_ptr<transfer>& t, hostState& h) {
    t->queued = false;
    t->inCurl = true;
    // The base for the connect deadline. It is set when curl gets the transfer, so time spent in
    // the host's queue does not count.
    t->started = Clock::now();
    ++h.active;
    live.emplace(t.get(), t);
    curl_multi_add_handle(multi, t->easy);
  }

  // Ends a transfer that curl has (err null: finished well, or aborted by the consumer).
  void finish(transfer* t, Error err) {
    // live may hold the last reference once the consumer has closed its response; this copy keeps
    // t valid to the end of the function.
    auto keep = live.at(t);
    live.erase(t);
    // The handle has to leave the multi handle before recycle, which may give it to a caller's
    // thread at once.
    curl_multi_remove_handle(multi, t->easy);
    recycle(std::exchange(t->easy, nullptr));
    t->inCurl = false;
    auto it = hosts.find(t->hostKey);
    // With a limit of 6, active drops from 6 to 5 and the longest-waiting transfer takes the slot.
    // Without a limit nothing ever waits, so this branch is not taken.
    if (--it->second.active < static_cast<int>(opts.MaxConnsPerHost) && !it->second.waiting.empty()) {
      auto next = std::move(it->second.waiting.front());
      it->second.waiting.pop_front();
      start(next, it->second);
    } else if (it->second.active == 0 && it->second.waiting.empty()) {
      // Entries without running or waiting transfers are dropped, so the map does not grow with
      // every host ever contacted.
      hosts.erase(it);
    }
    fail(*t, std::move(err));
  }

  // A finished handle is reset and kept for a later request (fewer allocations per request).
  void recycle(CURL* e) {
    // The reset also drops the handle's pointers into the old transfer: its error buffer, body,
    // header list and callback data.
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

  CURL* takeHandle() {
    {
      std::lock_guard lk(idleMu);
      if (!idle.empty()) {
        // The most recently returned handle goes out first. It carries no options, so setup has to
        // set every one it needs.
        CURL* e = idle.back();
        idle.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }

  void fail(transfer& t, Error err) {
    std::lock_guard lk(t.mu);
    t.finished = true;
    // Also the path for a good end, where err is null; an error that is already stored is not
    // overwritten.
    if (!t.err) t.err = std::move(err);
    defer(t);
  }

  // Fails transfers whose connect, TLS handshake or response headers take too long; returns the
  // milliseconds until the next such deadline (capped), for the poll.
  int checkTimeouts() {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    // Collected first and finished after the loop, because finish erases from live and may start a
    // waiting transfer, which inserts into it.
    std::vector<std::pair<transfer*, const char*>> expired;
    for (auto& [t, _] : live) {
      // Once the final headers are in, no deadline applies here, so a long body may take as long
      // as it needs.
      if (t->headersSeen) continue;
      curl_off_t pre = 0;
      curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
      // curl reports the connect time only once TLS is up too: the socket tells when TCP is.
      if (pre == 0 && !t->tcpUp && t->sock != CURL_SOCKET_BAD && platform::SocketConnected(t->sock)) t->tcpUp = now;
      Clock::time_point deadline;
      const char* what;
      if (pre > 0) {
        // pre is in microseconds since the start: with 200000 and a header timeout of 30 s, the
        // deadline is 30.2 s after started.
        deadline = t->started + std::chrono::microseconds(pre) + opts.ResponseHeaderTimeout;
        what = "timeout awaiting response headers";
      } else if (t->tcpUp && t->https) {
        // The handshake's time runs from the pass that first saw TCP up, not from the start of the
        // connect.
        deadline = *t->tcpUp + opts.TLSHandshakeTimeout;
        what = "TLS handshake timeout";
      } else if (t->tcpUp) {
        continue;
      } else {
        deadline = t->started + opts.ConnectTimeout;
        what = "connect timeout";
      }
      if (deadline <= now)
        expired.emplace_back(t, what);
      else
        next = std::min(next, deadline);
    }
    for (auto& [t, what] : expired) finish(t, MakeError<TransportError>(t->method, t->url, what, true));
    if (next == Clock::time_point::max()) return 60'000;
    // The cast drops the fraction, so 1 ms is added to wake after the deadline instead of just
    // before it: 1500.4 ms gives 1501.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return static_cast<int>(std::min<int64_t>(ms, 60'000));
  }

  // curl callbacks, on the network thread.

  static int onSocketEvent(CURL*, curl_socket_t s, int what, void* ud, void*) {
    auto* l = static_cast<loop*>(ud);
    if (what == CURL_POLL_REMOVE)
      l->poller.Forget(s);
    else
      l->poller.Watch(s, (what & CURL_POLL_IN) != 0, (what & CURL_POLL_OUT) != 0);
    return 0;
  }

  static int onTimer(CURLM*, long ms, void* ud) {
    auto* l = static_cast<loop*>(ud);
    // curl passes -1 to cancel its timer and 0 to be called as soon as possible; 0 makes the timer
    // due on the next pass.
    if (ms < 0)
      l->curlDue.reset();
    else
      l->curlDue = Clock::now() + std::chrono::milliseconds(ms);
    return 0;
  }

  // Called once per header line. It returns n even for lines it ignores, because curl treats any
  // other count as a failure and ends the transfer.
  static size_t onHeader(char* p, size_t, size_t n, void* ud) {
    auto* t = static_cast<transfer*>(ud);
    if (t->headersSeen) return n;  // trailers
    std::string_view line(p, n);
    if (line.starts_with("HTTP/")) {
      t->statusLine.assign(trim(line));
      std::lock_guard lk(t->mu);
      // A status line opens a new block, so headers collected from an interim response or a
      // followed redirect do not mix with the final ones.
      t->header.clear();
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) return n;  // interim
      std::lock_guard lk(t->mu);
      // A 3xx without Location, or with redirects switched off, has nothing to follow and is
      // published like any other response.
      if (code >= 300 && code < 400 && t->lp->opts.MaxRedirects > 0 && !GetHeader(t->header, "Location").empty())
        return n;  // curl follows it
      t->headersSeen = true;
      publish(*t, static_cast<int>(code));
      return n;
    }
    // Only the first colon splits the line, so a value such as "a:80" stays whole.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::lock_guard lk(t->mu);
    t->header.push_back(Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return n;
  }

  // Under t.mu: the final response's status and headers become the consumer's.
  static void publish(transfer& t, int code) {
    t.code = code;
    std::string_view sl = t.statusLine;
    std::string_view proto = sl.substr(0, sl.find(' '));
    // HTTP/2 and HTTP/3 carry no reason phrase, so the text comes from StatusText. "HTTP/1.1 404
    // Not Found" takes the other branch and gives "404 Not Found".
    if (proto == "HTTP/2" || proto == "HTTP/3" || sl.find(' ') == std::string_view::npos) {
      t.status = std::to_string(code) + " " + std::string(StatusText(code));
    } else {
      std::string_view rest = sl.substr(sl.find(' ') + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      t.status.assign(rest);
    }
    // A small body needs no full-sized buffer.
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // A stated length of 2000 reserves 2000 bytes, 0 reserves 1, and anything above 512 KiB stays
    // at the cap. An unknown length is -1 and leaves the default.
    if (length >= 0) t.bufWant = std::min(kBufferCap, std::max<size_t>(static_cast<size_t>(length), 1));
    char* eff = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &eff);
    t.finalURL = eff ? eff : t.url;
    t.headersDone = true;
    t.lp->defer(t);
  }

  static int onSocket(void* ud, curl_socket_t s, curlsocktype) {
    auto* t = static_cast<transfer*>(ud);
    // Kept so that checkTimeouts can ask the socket itself whether TCP is up. A new socket also
    // clears tcpUp, which spoke of the one before it.
    t->sock = s;
    t->tcpUp.reset();
    return CURL_SOCKOPT_OK;
  }

  static size_t onWrite(char* p, size_t, size_t n, void* ud) {
    auto* t = static_cast<transfer*>(ud);
    std::lock_guard lk(t->mu);
    if (t->canceled) return 0;  // the consumer is gone: abort
    // Body bytes before any published header block: the consumer still gets a status and a code
    // first, since Take waits for headersDone.
    if (!t->headersDone) {
      t->headersSeen = true;
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      publish(*t, static_cast<int>(code));
    }
    // With 500 KiB held, a 16 KiB piece would pass 512 KiB, so curl is paused and delivers the
    // same piece again later. An empty buffer accepts a piece of any size, or the transfer could
    // never go on.
    if (!t->buf.empty() && t->buf.size() + n > kBufferCap) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->buf.capacity() < t->bufWant) t->buf.reserve(std::max(n, t->bufWant));
    t->buf.append(p, n);
    t->lp->defer(*t);
    return n;
  }

  // Builds the curl handle on the caller's thread.
  Error setup(transfer& t, const Request& req, const urlParts& u) {
    CURL* e = t.easy = takeHandle();
    if (!e) return Error::New("net: curl_easy_init failed");
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, opts.MaxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opts.MaxRedirects));
    // curl's limit covers TCP and TLS together and serves as an outer bound; checkTimeouts applies
    // the two timeouts separately.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(opts.ConnectTimeout + opts.TLSHandshakeTimeout));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, std::max(1L, seconds(opts.KeepAlive)));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, std::max(1L, seconds(opts.KeepAlive)));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max(1L, seconds(opts.IdleConnTimeout)));
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, millis(opts.ExpectContinueTimeout));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, opts.HTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kCurlBuffer);
    // Keeps a proxy's reply to CONNECT out of onHeader, which would otherwise publish it as the
    // response.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!opts.ProxyFromEnvironment || loopbackHost(u.host)) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (!caCerts.empty()) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &loop::sslContext);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    }
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &loop::onSocket);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &loop::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &loop::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    if (t.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (t.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (t.method == "POST")
        curl_easy_setopt(e, CURLOPT_POST, 1L);
      else
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
      if (t.method == "POST" || !t.body.empty()) {
        // Not copied by curl, which reads t.body while sending. For a method other than POST, the
        // custom name set above still replaces the "POST" this option implies.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.c_str());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      }
    }
    // Like Go's transport: ask for gzip (decoded here) unless the caller asked for a range or an encoding.
    if (t.method != "HEAD" && GetHeader(req.Header, "Range").empty() &&
        GetHeader(req.Header, "Accept-Encoding").empty())
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    bool accept = false;
    for (const Header& h : req.Header) {
      accept = accept || EqualFold(h.Name, "Accept");
      // The semicolon form is how curl is told to send a header with no value; a colon with
      // nothing after it would suppress the header.
      std::string line = h.Value.empty() ? h.Name + ";" : h.Name + ": " + h.Value;
      t.headerList = curl_slist_append(t.headerList, line.c_str());
    }
    if (!accept) t.headerList = curl_slist_append(t.headerList, "Accept:");  // curl's default "*/*" off
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
    return {};
  }
};

}  // namespace detail

using detail::loop;
using detail::op;
using detail::transfer;

Options LauncherOptions() {
  Options o;
  o.CABundle = GetEndpoints().caBundle;
  return o;
}

std::shared_ptr<const Client> LauncherClient() {
  static const std::shared_ptr<const Client> c = std::make_shared<Client>(LauncherOptions());
  return c;
}

std::string_view GetHeader(const Headers& headers, std::string_view name) {
  for (const Header& h : headers)
    if (EqualFold(h.Name, name)) return h.Value;
  return {};
}

Client::Client(Options options) : loop_(std::make_shared<loop>(std::move(options))) {
  // The thread gets a plain pointer: the destructor's stop joins it before the client lets go of
  // loop_.
  loop_->thread = std::thread([l = loop_.get()] {
    platform::NameThisThread("ovl-net");
    l->run();
  });
}

Client::~Client() { loop_->stop(); }

const Options& Client::options() const { return loop_->opts; }

Result<Response> Client::Get(const Context& ctx, std::string_view url, Headers header) const {
  Request r;
  r.URL = url;
  r.Header = std::move(header);
  return Do(ctx, r);
}

Result<Call> Client::Send(const Context& ctx, const Request& req) const {
  if (ctx.Done()) return Fail(ctx.Err());
  if (loop_->caErr) return Fail(MakeError<TransportError>(req.Method, req.URL, loop_->caErr.Message(), false));
  auto u = parseURL(req.URL, req.Method);
  if (!u) return Fail(u.error());

  auto t = std::make_shared<transfer>();
  t->method = req.Method.empty() ? "GET" : req.Method;
  t->url = req.URL;
  t->body = req.Body;
  // The unit for MaxConnsPerHost: the same host over http and https, or on two ports, counts
  // separately.
  t->hostKey = u->scheme + "://" + u->host + ":" + u->port;
  t->https = u->scheme == "https";
  t->ctx = ctx;
  t->lp = loop_;
  t->buf = takeSpare();
  if (Error e = loop_->setup(*t, req, *u)) return Fail(e);

  Call call;
  call.r_.t_ = t;
  t->reg = ctx.OnCancel([t] {
    std::function<void()> fn;
    {
      std::lock_guard lk(t->mu);
      // A finished transfer is left as it is, so body bytes already buffered stay readable after a
      // late cancel.
      if (t->finished) return;
      t->canceled = true;
      t->cv.notify_all();
      fn = std::exchange(t->onReady, nullptr);
    }
    if (fn) fn();
    t->lp->post(op::abort, t);
  });
  // The cancel callback is registered before this post. If it fires in between, its abort comes
  // first and does nothing, and the add op then finds canceled set.
  if (!loop_->post(op::add, t)) return Fail(errClientClosed);
  return call;
}

bool Call::WhenReady(std::function<void()> fn) {
  if (!r_.t_) return false;
  transfer& t = *r_.t_;
  std::lock_guard lk(t.mu);
  // False means fn was dropped and Take will not block. The test and the store share the lock
  // under which the answer is recorded, so an answer cannot slip in between them unnoticed.
  if (t.answered()) return false;
  t.onReady = std::move(fn);
  return true;
}

Result<Response> Call::Take() {
  auto t = r_.t_;
  if (!t) return Fail(errResponseClosed);
  std::unique_lock lk(t->mu);
  t->cv.wait(lk, [&] { return t->answered(); });
  // Tested before headersDone, so a cancel wins even when the headers have arrived. The context's
  // error is preferred; without one, the response was closed.
  if (t->canceled) {
    lk.unlock();
    return Fail(t->ctx.Err() ? t->ctx.Err() : Error(errResponseClosed));
  }
  if (!t->headersDone) {
    Error err = t->err ? t->err : Error(errClientClosed);
    return Fail(err);
  }
  // The network thread is done with these once the headers are out.
  r_.Code = t->code;
  r_.Status = std::move(t->status);
  r_.Header = std::move(t->header);
  r_.URL = std::move(t->finalURL);
  lk.unlock();
  // Ownership moves to the caller, so a second Take finds no transfer and fails with
  // errResponseClosed.
  return std::move(r_);
}

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  auto call = Send(ctx, req);
  if (!call) return Fail(call.error());
  return call->Take();
}

Response::Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    // Lets go of the response held so far, aborting it if it is still running, before its members
    // are overwritten.
    Close();
    Code = o.Code;
    Status = std::move(o.Status);
    Header = std::move(o.Header);
    URL = std::move(o.URL);
    t_ = std::move(o.t_);
    buf_ = std::move(o.buf_);
    offset_ = o.offset_;
  }
  return *this;
}
Response::~Response() { Close(); }

void Response::Close() {
  if (!t_) return;
  bool abort = false;
  {
    std::lock_guard lk(t_->mu);
    // Only an unfinished transfer needs aborting. The decision is made under mu, but post and
    // Release run without it, since the cancel callback takes the same lock.
    if (!t_->finished && !t_->canceled) {
      t_->canceled = true;
      abort = true;
    }
  }
  if (abort) t_->lp->post(op::abort, t_);
  t_->reg.Release();
  t_.reset();
  // The buffer is offered to the thread that closes the response, so views returned by Next end
  // here.
  keepSpare(std::move(buf_));
  buf_ = std::string();
  offset_ = 0;
}

bool Response::WhenReady(std::function<void()> fn) {
  if (!t_) return false;
  std::lock_guard lk(t_->mu);
  // False means Next has a piece, the end or an error to give at once, and fn is not kept.
  if (!t_->buf.empty() || t_->finished || t_->canceled) return false;
  t_->onReady = std::move(fn);
  return true;
}

Result<std::string_view> Response::Next() {
  if (!t_) return Fail(errResponseClosed);
  buf_.clear();
  offset_ = 0;
  transfer& t = *t_;
  std::unique_lock lk(t.mu);
  for (;;) {
    if (!t.buf.empty()) {
      // The swap gives the network thread the emptied buffer with its capacity, so two buffers
      // alternate without copying. The returned view lasts until the next call to Next or Close.
      std::swap(t.buf, buf_);
      bool unpause = std::exchange(t.paused, false);
      lk.unlock();
      if (unpause) t.lp->post(op::unpause, t_);
      return std::string_view(buf_);
    }
    // Buffered bytes are handed out before a cancel or an error is reported. A null error with
    // finished set is the regular end, shown as an empty view.
    if (t.canceled) return Fail(t.ctx.Err() ? t.ctx.Err() : Error(errResponseClosed));
    if (t.finished) {
      if (t.err) return Fail(t.err);
      return std::string_view();
    }
    t.cv.wait(lk);
  }
}

Result<size_t> Response::Read(std::span<char> buf) {
  // A result of 0 otherwise means the end of the body, so callers should pass a buffer with room.
  if (buf.empty()) return size_t{0};
  if (offset_ >= buf_.size()) {
    auto piece = Next();
    if (!piece) return Fail(piece.error());
    if (piece->empty()) return size_t{0};
  }
  // Copies from the current piece only: with 100 bytes left and room for 4096, it returns 100 and
  // the next call fetches more.
  size_t n = std::min(buf.size(), buf_.size() - offset_);
  std::memcpy(buf.data(), buf_.data() + offset_, n);
  offset_ += n;
  return n;
}

Result<std::string> Response::ReadAll(size_t limit) {
  std::string out;
  if (offset_ < buf_.size()) {
    out.assign(buf_, offset_, std::min(limit, buf_.size() - offset_));
    // What Read left over is used up here even if limit cut it short.
    offset_ = buf_.size();
  }
  while (out.size() < limit) {
    auto piece = Next();
    if (!piece) return Fail(piece.error());
    if (piece->empty()) return out;
    // With a limit of 1000, pieces of 600 and 700 bytes add 600 and then 400.
    out.append(piece->substr(0, limit - out.size()));
  }
  // Reached only when the limit is met: the rest of the body is not wanted, so a transfer still
  // running is aborted. A cut-off body is returned without an error.
  Close();
  return out;
}

}  // namespace ovl::net
