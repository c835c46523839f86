#include "launch/loopback.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/format.h"
#include "platform/net.h"

namespace ovl::launch {
namespace {

using platform::TCPListener;

TEST(LocalhostPort, Table) {
  struct pcase {
    const char* url;
    std::optional<std::string> port;
  };
  const pcase cases[] = {
      {"http://localhost:8080/authlib-injector", "8080"},
      {"http://localhost/api", "80"},
      {"https://localhost/api", "443"},
      {"HTTPS://LocalHost", "443"},
      {"ftp://localhost", "80"},
      {"http://user:pw@localhost:9000", "9000"},
      {"https://auth.example.test:8080", std::nullopt},
      {"http://127.0.0.1:8080", std::nullopt},
      {"http://[::1]:8080", std::nullopt},
      {"http://localhost.example.test", std::nullopt},
      {"localhost:8080", std::nullopt},
      {"", std::nullopt},
      {"http://localhost:port", std::nullopt},
      {"http://local host", std::nullopt},
  };
  // Without a port in the URL, https gives 443 and the other schemes 80, even ftp. Literal
  // loopback addresses give nothing, as does text without a scheme.
  for (const auto& c : cases) EXPECT_EQ(LocalhostPort(c.url), c.port) << c.url;
}

// Listeners on the same free port for the loopbacks asked for.
struct listeners {
  // The listeners travel with the port, so it stays taken for as long as the caller keeps the
  // struct.
  std::optional<TCPListener> v4, v6;
  int port = 0;
};

listeners listen(bool v4, bool v6) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    listeners l;
    auto first = TCPListener::Listen(v4 ? "127.0.0.1:0" : "[::1]:0");
    if (!first) continue;
    // Port 0 lets the system choose; the number it chose is then asked for on ::1.
    l.port = first->Port();
    (v4 ? l.v4 : l.v6) = std::move(*first);
    if (v4 && v6) {
      auto second = TCPListener::Listen(Sprintf("[::1]:%d", l.port));
      if (!second) continue;  // taken on ::1 by someone else: try another port
      l.v6 = std::move(*second);
    }
    return l;
  }
  ADD_FAILURE() << "no loopback port could be bound";
  return {};
}

TEST(LocalhostNeedsIPv4, RealListeners) {
  struct lcase {
    const char* name;
    bool v4, v6;
    bool want;
  };
  const lcase cases[] = {
      {"127.0.0.1 only", true, false, true},
      {"::1 only", false, true, false},
      {"both", true, true, false},
  };
  for (const auto& c : cases) {
    listeners l = listen(c.v4, c.v6);
    ASSERT_NE(l.port, 0);
    EXPECT_EQ(LocalhostNeedsIPv4(Sprintf("http://localhost:%d/authlib-injector", l.port)), c.want) << c.name;
    // Another host name is never probed.
    EXPECT_FALSE(LocalhostNeedsIPv4(Sprintf("http://127.0.0.1:%d", l.port))) << c.name;
  }
}

TEST(LocalhostNeedsIPv4, NobodyListening) {
  // Declared outside the block so that the number outlives its listener, which is closed before
  // the probe.
  int port;
  {
    auto l = TCPListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    port = l->Port();
  }
  EXPECT_FALSE(LocalhostNeedsIPv4(Sprintf("http://localhost:%d", port)));
  EXPECT_FALSE(LocalhostNeedsIPv4("not a url"));
}

}  // namespace
}  // namespace ovl::launch
