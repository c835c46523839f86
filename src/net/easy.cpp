// A request's curl handle: the transport settings, the request itself and the callbacks, set on
// the caller's thread before the network thread takes it.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "net/loop.h"
#include "platform/files.h"

namespace ovl::net::detail {
namespace {

// curl's own read buffer.
constexpr long kCurlBuffer = 128 * 1024;

long millis(Duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }
// Drops the fraction, so 900 ms gives 0; setup raises such results to 1 where it passes them on.
long seconds(Duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()); }

// Loopback hosts never go through a proxy.
bool loopbackHost(std::string_view host) {
  // curl hands an IPv6 host over in brackets, as "[::1]"; they come off before the comparison.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (EqualFold(host, "localhost") || host == "::1") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

Result<urlParts> parseURL(const std::string& url, const std::string& method) {
  CURLU* u = curl_url();
  urlParts p;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  auto part = [&](CURLUPart what, std::string& out, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u, what, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
  };
  if (rc == CURLUE_OK) {
    part(CURLUPART_SCHEME, p.scheme, 0);
    part(CURLUPART_HOST, p.host, 0);
    // The flag fills in the scheme's own port when the address has none: an https address without
    // a port gives 443, the same as one that spells it out.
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

void loop::loadCAs() {
  if (opts.CABundle.empty()) return;
  auto pem = platform::ReadFile(opts.CABundle);
  if (!pem) {
    caErr = Errorf("CA bundle: %w", pem.error());
    return;
  }
  // The BIO reads straight from pem's memory without copying it, so pem has to live until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) caCerts.push_back(c);
  BIO_free(bio);
  // The read that ends the loop leaves an entry in this thread's OpenSSL error queue; left there,
  // it could be taken for the failure of a later TLS call.
  ERR_clear_error();
  if (caCerts.empty()) caErr = Errorf("CA bundle %s: no certificate found", opts.CABundle);
}

// Adds the bundle's CAs to the system's in every new TLS context.
CURLcode loop::sslContext(CURL*, void* sslctx, void* ud) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  // The store takes its own reference to each certificate, so caCerts keeps its ownership and the
  // same list serves every context.
  for (X509* c : static_cast<loop*>(ud)->caCerts) X509_STORE_add_cert(store, c);
  ERR_clear_error();
  return CURLE_OK;
}

Error loop::setup(transfer& t, const Request& req, const urlParts& u) {
  CURL* e = t.easy = takeHandle();
  if (!e) return Error::New("net: curl_easy_init failed");
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  // The pointer comes back through CURLINFO_PRIVATE when curl reports the handle as done, which is
  // how the loop gets from a handle to its transfer.
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // With no redirects allowed, following is switched off rather than limited to 0, so a 3xx
  // reaches the caller as a response instead of ending as an error.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, opts.MaxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opts.MaxRedirects));
  // curl counts TCP and TLS together as connecting, so its limit is the sum: 10 s and 5 s would
  // give 15000 ms.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(opts.ConnectTimeout + opts.TLSHandshakeTimeout));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, std::max(1L, seconds(opts.KeepAlive)));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, std::max(1L, seconds(opts.KeepAlive)));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max(1L, seconds(opts.IdleConnTimeout)));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, millis(opts.ExpectContinueTimeout));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, opts.HTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kCurlBuffer);
  // Without this, a proxy's answer to CONNECT would pass through onHeader and could be taken for
  // the server's response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  // An empty string, unlike an unset option, also makes curl ignore the proxy environment
  // variables.
  if (!opts.ProxyFromEnvironment || loopbackHost(u.host)) curl_easy_setopt(e, CURLOPT_PROXY, "");
  // Without a CA folder the multi handle keeps the parsed CA file for every new connection;
  // parsing it again costs about 80 ms per connection, on the one thread that runs every transfer.
  // The system's CA file holds the same authorities as its folder.
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  if (!caCerts.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &loop::sslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  }
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &loop::onSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &loop::onCloseSocket);
  // This takes the loop, not the transfer: a pooled connection can be closed long after the
  // transfer that opened it is gone.
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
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
      // curl keeps only the pointer to the body, so t.body must stay unchanged while the handle is
      // in use. The explicit size lets the body contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.c_str());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    }
  }
  // Like Go's transport: ask for gzip (decoded here) unless the caller asked for a range or an encoding.
  if (t.method != "HEAD" && GetHeader(req.Header, "Range").empty() && GetHeader(req.Header, "Accept-Encoding").empty())
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  bool accept = false;
  for (const Header& h : req.Header) {
    accept = accept || EqualFold(h.Name, "Accept");
    // curl reads "Name;" as a header with an empty value, while "Name:" would remove the header.
    std::string line = h.Value.empty() ? h.Name + ";" : h.Name + ": " + h.Value;
    t.headerList = curl_slist_append(t.headerList, line.c_str());
  }
  if (!accept) t.headerList = curl_slist_append(t.headerList, "Accept:");  // curl's default "*/*" off
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
  return {};
}

}  // namespace ovl::net::detail
