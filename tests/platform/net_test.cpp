/*
 * Checks address splitting, dialling and listening over loopback. The splitting table needs no
 * network, while the dial test opens a real listener, connects to it, lets it close and dials the
 * same port again to see the refusal.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace ovl::platform {
namespace {

TEST(SplitHostPort, Table) {
  struct scase {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  const scase cases[] = {
      {"127.0.0.1:80", true, "127.0.0.1", "80"},
      {"[::1]:8080", true, "::1", "8080"},
      {"localhost:", true, "localhost", ""},
      {":25565", true, "", "25565"},
      {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]80", false, "", ""},
      {"example.test", false, "", ""},
  };
  // Brackets are stripped from the host, and an empty host or port is accepted as long as the
  // colon is there. "::1:80" fails because a host with colons needs brackets.
  for (const auto& c : cases) {
    auto parts = SplitHostPort(c.in);
    ASSERT_EQ(parts.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(parts->first, c.host) << c.in;
      EXPECT_EQ(parts->second, c.port) << c.in;
    }
  }
}

TEST(DialTCP, ConnectsToAListenerAndIsRefusedWithout) {
  // Port 0 lets the system choose a free port, which Port() then reports.
  for (const char* any : {"127.0.0.1:0", "[::1]:0"}) {
    int port;
    {
      auto l = TCPListener::Listen(any);
      ASSERT_TRUE(l) << l.error().Message();
      port = l->Port();
      ASSERT_GT(port, 0);
      std::string host = any[0] == '[' ? "[::1]" : "127.0.0.1";
      auto c = DialTCP(Sprintf("%s:%d", host, port), std::chrono::seconds(5));
      ASSERT_TRUE(c) << c.error().Message();
      EXPECT_TRUE(c->IsOpen());
    }
    // The listener went out of scope above, so nothing accepts on this port any more.
    std::string addr = Sprintf("%s:%d", any[0] == '[' ? "[::1]" : "127.0.0.1", port);
    auto refused = DialTCP(addr, std::chrono::seconds(5));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "dial tcp " + addr + ": connect: connection refused");
    EXPECT_FALSE(is(refused.error(), ErrTimeout));
  }
}

TEST(DialTCP, BadAddresses) {
  auto noPort = DialTCP("127.0.0.1", std::chrono::seconds(1));
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().Message(), "dial tcp: address 127.0.0.1: missing port in address");
  EXPECT_FALSE(DialTCP("127.0.0.1:notaport", std::chrono::seconds(1)));
  EXPECT_FALSE(TCPListener::Listen("[::1]"));
}

}  // namespace
}  // namespace ovl::platform
