// The loopback test server's own promises.
#include "loopback/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "net/http.h"

namespace ovl::testbed {
namespace {

// A server stops at once whatever its clients keep open: idle kept-alive connections over HTTP and
// HTTPS, and a request still waiting for its answer.
TEST(ServerTest, StopsPromptlyWithKeptConnections) {
  for (bool tls : {false, true}) {
    auto server = std::make_unique<Server>(Server::Options{.TLS = tls});
    server->Serve("/x", "x");
    server->SetFault("/slow", Fault{.Delay = std::chrono::minutes(5)});
    server->Serve("/slow", "late");
    net::Options o = net::LauncherOptions();
    o.CABundle = server->CAFile();
    auto client = std::make_shared<net::Client>(o);
    for (int i = 0; i < 4; ++i) {
      auto r = client->Get(Context(), server->URL("/x"));
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(r->ReadAll().value_or(""), "x");
    }
    std::string slow = server->URL("/slow");
    std::thread waiting([&] { (void)client->Get(Context(), slow); });
    while (server->Hits("/slow") == 0) std::this_thread::yield();
    auto t = std::chrono::steady_clock::now();
    server.reset();
    // Generous, yet well below the 2 s that a connection waiting out its keep-alive would take.
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(1)) << (tls ? "https" : "http");
    waiting.join();
  }
}

}  // namespace
}  // namespace ovl::testbed
