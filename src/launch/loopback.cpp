#include "launch/loopback.h"

#include <curl/curl.h>

#include <memory>

#include "platform/net.h"

namespace ovl::launch {
namespace {

struct urlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct curlFree {
  void operator()(char* s) const { curl_free(s); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, curlFree> s(raw);
  return std::string(s.get());
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool answers(const std::string& address) { return platform::DialTCP(address, kLoopbackProbeTimeout).has_value(); }

}  // namespace

std::optional<std::string> LocalhostPort(std::string_view url) {
  std::unique_ptr<CURLU, urlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto host = part(u.get(), CURLUPART_HOST);
  if (!host || !equalFold(*host, "localhost")) return std::nullopt;
  if (auto port = part(u.get(), CURLUPART_PORT)) return port;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  return scheme && equalFold(*scheme, "https") ? "443" : "80";
}

bool LocalhostNeedsIPv4(std::string_view url) {
  auto port = LocalhostPort(url);
  if (!port) return false;
  if (answers("[::1]:" + *port)) return false;
  return answers("127.0.0.1:" + *port);
}

}  // namespace ovl::launch
