// What curl hands the network thread of a response: the header blocks (interim, redirect, final)
// and the body pieces, which go to the consumer's buffer.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "net/loop.h"

namespace ovl::net::detail {
namespace {

// Why the redirect to location from the current address must not be followed, or empty. Plain
// http is only for this machine and the local network: a hop to a server outside them would carry
// the request (a password, a token) in clear. The target is resolved as curl resolves it.
std::string refusedRedirect(CURL* e, const std::string& location) {
  char* current = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &current);
  CURLU* u = curl_url();
  CURLUcode rc = current ? curl_url_set(u, CURLUPART_URL, current, 0) : CURLUE_OK;
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  char *scheme = nullptr, *host = nullptr, *target = nullptr;
  if (rc == CURLUE_OK) {
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_URL, &target, 0);
  }
  std::string why;
  if (rc != CURLUE_OK || !scheme || !host || !target) {
    why = Sprintf("redirect to malformed address %q", url::Redacted(location));
  } else if (EqualFold(scheme, "http")) {
    std::string_view h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (!url::LocalHost(h)) why = "redirect to insecure URL " + url::Redacted(target);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(target);
  curl_url_cleanup(u);
  return why;
}

}  // namespace

size_t loop::onHeader(char* p, size_t, size_t n, void* ud) {
  auto* t = static_cast<transfer*>(ud);
  if (t->headersSeen) return n;  // trailers
  std::string_view line(p, n);
  if (line.starts_with("HTTP/")) {
    t->statusLine.assign(TrimSpace(line));
    std::lock_guard lk(t->mu);
    t->header.clear();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return n;  // interim
    std::unique_lock lk(t->mu);
    if (code >= 300 && code < 400 && t->lp->opts.MaxRedirects > 0 && !GetHeader(t->header, "Location").empty()) {
      std::string location(GetHeader(t->header, "Location"));
      lk.unlock();
      t->refused = refusedRedirect(t->easy, location);
      return t->refused.empty() ? n : 0;  // curl follows it, or the transfer ends here
    }
    t->headersSeen = true;
    t->timeouts.HeadersArrived();
    publish(*t, static_cast<int>(code));
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::lock_guard lk(t->mu);
  t->header.push_back(
      Header{std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1)))});
  return n;
}

void loop::publish(transfer& t, int code) {
  t.code = code;
  std::string_view sl = t.statusLine;
  std::string_view proto = sl.substr(0, sl.find(' '));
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
  if (length >= 0) t.bufWant = std::min(kBufferCap, std::max<size_t>(static_cast<size_t>(length), 1));
  char* eff = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &eff);
  t.finalURL = eff ? eff : t.url;
  t.headersDone = true;
  t.lp->defer(t);
}

size_t loop::onWrite(char* p, size_t, size_t n, void* ud) {
  auto* t = static_cast<transfer*>(ud);
  std::lock_guard lk(t->mu);
  if (t->canceled || t->ending) return 0;  // the consumer is gone, or the transfer is ending: abort
  if (!t->headersDone) {
    t->headersSeen = true;
    t->timeouts.HeadersArrived();
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    publish(*t, static_cast<int>(code));
  }
  if (!t->buf.empty() && t->buf.size() + n > kBufferCap) {
    t->paused = true;
    t->heldByCurl = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->buf.capacity() < t->bufWant) t->buf.reserve(std::max(n, t->bufWant));
  t->buf.append(p, n);
  t->lp->defer(*t);
  return n;
}

}  // namespace ovl::net::detail
