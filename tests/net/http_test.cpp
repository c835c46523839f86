#include "net/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "loopback/blackhole.h"
#include "loopback/server.h"
#include "support/tempdir.h"

namespace ovl::net {
namespace {

using namespace std::chrono_literals;
using testbed::Fault;
using testbed::Pattern;

// Milliseconds since start.
struct stopwatch {
  Clock::time_point start = Clock::now();
  Duration elapsed() const { return Clock::now() - start; }
};

std::string readAll(Response& r) {
  auto body = r.ReadAll();
  EXPECT_TRUE(body.has_value()) << body.error().Message();
  return body ? *body : std::string();
}

class HTTPTest : public ::testing::Test {
 protected:
  testbed::Server server;
  Client client{Options{}};
  Context bg;
};

TEST_F(HTTPTest, GetReturnsStatusHeadersAndBody) {
  server.Handle("GET", "/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Thing", "42");
    res.set_content("hello world", "text/plain");
  });
  auto r = client.Get(bg, server.URL("/hello"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Code, 200);
  EXPECT_EQ(r->Status, "200 OK");
  EXPECT_EQ(GetHeader(r->Header, "x-thing"), "42");
  EXPECT_EQ(GetHeader(r->Header, "Content-Type"), "text/plain");
  EXPECT_EQ(r->URL, server.URL("/hello"));
  EXPECT_EQ(readAll(*r), "hello world");
}

TEST_F(HTTPTest, StatusTextIsCodeAndReason) {
  struct row {
    int code;
    const char* status;
  } rows[] = {{404, "404 Not Found"}, {503, "503 Service Unavailable"}, {429, "429 Too Many Requests"},
              {410, "410 Gone"}};
  server.Serve("/x", "x");
  for (auto [code, status] : rows) {
    server.SetFault("/x", Fault{.Status = code});
    auto r = client.Get(bg, server.URL("/x"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Code, code);
    EXPECT_EQ(r->Status, status);
  }
  auto r = client.Get(bg, server.URL("/missing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "404 Not Found");
  EXPECT_EQ(StatusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(StatusText(599), "");
}

TEST_F(HTTPTest, StreamsLargeBodies) {
  std::string body = Pattern(8 << 20, 7);
  server.Serve("/big", body);
  auto r = client.Get(bg, server.URL("/big"));
  ASSERT_TRUE(r) << r.error().Message();
  std::string got;
  size_t pieces = 0;
  for (;;) {
    auto piece = r->Next();
    ASSERT_TRUE(piece) << piece.error().Message();
    if (piece->empty()) break;
    got.append(*piece);
    ++pieces;
  }
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
}

TEST_F(HTTPTest, ReadCopiesPiecesIntoTheCallersBuffer) {
  std::string body = Pattern(100000, 3);
  server.Serve("/b", body);
  auto r = client.Get(bg, server.URL("/b"));
  ASSERT_TRUE(r);
  std::string got;
  char buf[777];
  for (;;) {
    auto n = r->Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got == body);
}

TEST_F(HTTPTest, ReadAllCutsAtTheLimit) {
  server.Serve("/b", Pattern(300000));
  auto r = client.Get(bg, server.URL("/b"));
  ASSERT_TRUE(r);
  auto body = r->ReadAll(1000);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, Pattern(300000).substr(0, 1000));
}

TEST_F(HTTPTest, SendsRequestHeadersAndBody) {
  server.Handle("POST", "/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
  });
  server.Serve("/ua", "ok");
  auto r = client.Get(bg, server.URL("/ua"), {{"User-Agent", "orvessa-launcher/1.3.1"}, {"Range", "bytes=1-"}});
  ASSERT_TRUE(r);
  auto seen = server.Requests("/ua");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), "orvessa-launcher/1.3.1");
  EXPECT_EQ(seen[0].header("Range"), "bytes=1-");
  EXPECT_EQ(r->Code, 206);
  EXPECT_EQ(readAll(*r), "k");

  Request post;
  post.Method = "POST";
  post.URL = server.URL("/echo");
  post.Header = {{"Content-Type", "application/json"}};
  post.Body = R"({"a":1})";
  auto p = client.Do(bg, post);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(readAll(*p), R"(application/json|{"a":1})");
}

TEST_F(HTTPTest, FollowsRedirectsUpToTen) {
  for (int i = 0; i < 12; ++i) {
    server.Handle("GET", "/r" + std::to_string(i), [i](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/r" + std::to_string(i + 1));
    });
  }
  server.Serve("/r12", "end");
  // /r2 -> ... -> /r12: ten redirects.
  auto r = client.Get(bg, server.URL("/r2"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Code, 200);
  EXPECT_EQ(r->URL, server.URL("/r12"));
  EXPECT_EQ(readAll(*r), "end");
  // Eleven are too many.
  auto bad = client.Get(bg, server.URL("/r1"));
  ASSERT_FALSE(bad);
  EXPECT_NE(as<TransportError>(bad.error()), nullptr);
}

// Plain http only within this machine and the local network, on every hop: a redirect elsewhere
// ends the request before anything goes to the new address. "login.example" is resolved to
// loopback by the client alone, so the rule sees a name outside.
TEST(HTTPRedirectTest, EveryHopKeepsPlainHttpLocal) {
  testbed::Server secure(testbed::Server::Options{.TLS = true});
  testbed::Server plain;
  const std::string p1 = std::to_string(secure.Port()), p2 = std::to_string(plain.Port());
  for (testbed::Server* s : {&secure, &plain})
    s->Handle("POST", "/landing", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("landed " + req.body, "text/plain");
    });
  struct row {
    std::string name;
    testbed::Server& from;
    std::string location;
    bool followed;
  } rows[] = {
      {"https to plain http on loopback", secure, "http://127.0.0.1:" + p2 + "/landing", true},
      {"https to plain http by the name localhost", secure, "http://localhost:" + p2 + "/landing", true},
      {"https to https", secure, "https://127.0.0.1:" + p1 + "/landing", true},
      {"plain http on loopback to loopback", plain, "/landing", true},
      {"https to plain http outside", secure, "http://login.example:" + p2 + "/landing", false},
      {"https to plain http outside, scheme in capitals", secure, "HTTP://login.example:" + p2 + "/landing", false},
      {"plain http on loopback to plain http outside", plain, "http://login.example:" + p2 + "/landing", false},
      {"plain http on loopback to outside, scheme-relative", plain, "//login.example:" + p2 + "/landing", false},
  };
  Options o;
  o.CABundle = secure.CAFile();
  o.ProxyFromEnvironment = false;
  o.Resolve = {"login.example:" + p2 + ":127.0.0.1"};
  Client c(o);
  Context bg;
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = "/from" + std::to_string(n++);
    r.from.Handle("POST", path, [location = r.location](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", location);
    });
    secure.Reset();
    plain.Reset();
    Request req{.Method = "POST", .URL = r.from.URL(path), .Body = "password=hunter2"};
    auto resp = c.Do(bg, req);
    const int landed = secure.Hits("/landing") + plain.Hits("/landing");
    if (r.followed) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->Code, 200);
      EXPECT_EQ(readAll(*resp), "landed password=hunter2");
      EXPECT_EQ(landed, 1);
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_EQ(landed, 0);
    EXPECT_EQ(plain.TotalHits() + secure.TotalHits(), 1);  // the first request only
    auto* te = as<TransportError>(resp.error());
    ASSERT_NE(te, nullptr) << resp.error().Message();
    EXPECT_FALSE(te->Timeout);
    EXPECT_EQ(resp.error().Message(),
              "POST " + r.from.URL(path) + ": redirect to insecure URL http://login.example:" + p2 + "/landing");
  }

  // The refused address is shown without its password.
  plain.Handle("GET", "/to-secret", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://user:s3cret@login.example:" + p2 + "/landing", 302);
  });
  auto r = c.Get(bg, plain.URL("/to-secret"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("s3cret"), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("user:xxxxx@login.example"), std::string::npos) << r.error().Message();
}

TEST_F(HTTPTest, TransportFailures) {
  auto refused = client.Get(bg, "http://127.0.0.1:1/x");
  ASSERT_FALSE(refused);
  auto* te = as<TransportError>(refused.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Method, "GET");
  EXPECT_EQ(te->URL, "http://127.0.0.1:1/x");
  EXPECT_TRUE(refused.error().Message().starts_with("GET http://127.0.0.1:1/x: ")) << refused.error().Message();
  EXPECT_EQ(te->Why, TransportError::Cause::kConnect);
  EXPECT_FALSE(te->Timeout);

  auto malformed = client.Get(bg, "not a url");
  ASSERT_FALSE(malformed);
  ASSERT_NE(as<TransportError>(malformed.error()), nullptr);
  EXPECT_EQ(as<TransportError>(malformed.error())->Why, TransportError::Cause::kOther);
  auto scheme = client.Get(bg, "ftp://127.0.0.1/x");
  ASSERT_FALSE(scheme);
  EXPECT_NE(scheme.error().Message().find("unsupported protocol scheme"), std::string::npos);
}

TEST_F(HTTPTest, TransportErrorsHideThePasswordOfTheAddress) {
  for (std::string address :
       {"http://user:secret@127.0.0.1:1/x", "ftp://user:secret@127.0.0.1/x", "http://user:secret@[::1"}) {
    auto r = client.Get(bg, address);
    ASSERT_FALSE(r) << address;
    auto* te = as<TransportError>(r.error());
    ASSERT_NE(te, nullptr) << address;
    EXPECT_EQ(te->URL, address);
    std::string msg = r.error().Message();
    EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
    EXPECT_NE(msg.find("user:xxxxx@"), std::string::npos) << msg;
  }
}

// Clients keep their connections open for the next request; stopping must not wait for them.
TEST_F(HTTPTest, TestServerStopsWithoutWaitingForKeptConnections) {
  server.Serve("/x", "x");
  for (int i = 0; i < 3; ++i) {
    auto r = client.Get(bg, server.URL("/x"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(readAll(*r), "x");
  }
  stopwatch sw;
  server.Stop();
  EXPECT_LT(sw.elapsed(), 1s);  // the server's keep-alive is 2 s
}

// The test server lets a kept connection go after 2 s of quiet. Over TLS its closing alert looks
// like data to the pool, which hands the dead connection out again; the request must still succeed.
TEST(HTTPKeptConnectionTest, ClosedByTheServerIsReplacedAtOnce) {
  testbed::Server server(testbed::Server::Options{.TLS = true});
  const std::string body(100000, 'x');
  server.Serve("/x", body);
  Options o;
  o.CABundle = server.CAFile();
  Client client(o);
  Context bg;
  std::vector<std::thread> fill;  // many kept connections, as after a download
  for (int i = 0; i < 16; ++i)
    fill.emplace_back([&] {
      auto r = client.Get(bg, server.URL("/x"));
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(readAll(*r), body);
    });
  for (auto& t : fill) t.join();
  std::this_thread::sleep_for(2500ms);
  for (int i = 0; i < 3; ++i) {
    auto again = client.Get(bg, server.URL("/x"));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(readAll(*again), body);
  }
}

// A POST whose request could not be sent on a kept connection the server had closed never reached
// it, so it goes again on a new connection too; the server sees each POST once.
TEST(HTTPKeptConnectionTest, PostThatCouldNotBeSentGoesAgainOnce) {
  testbed::Server server(testbed::Server::Options{.TLS = true});
  std::atomic<int> posts{0};
  server.Handle("POST", "/p", [&](const httplib::Request& req, httplib::Response& res) {
    ++posts;
    res.set_content(req.body, "text/plain");
  });
  Options o;
  o.CABundle = server.CAFile();
  Client client(o);
  Context bg;
  auto post = [&](const std::string& body) {
    auto r = client.Do(bg, Request{.Method = "POST", .URL = server.URL("/p"), .Body = body});
    if (!r) return r.error().Message();
    return readAll(*r);
  };
  server.Serve("/x", std::string(100000, 'x'));
  std::vector<std::thread> fill;  // many kept connections, as after a preparation
  for (int i = 0; i < 16; ++i)
    fill.emplace_back([&] {
      auto r = client.Get(bg, server.URL("/x"));
      ASSERT_TRUE(r) << r.error().Message();
      readAll(*r);
    });
  for (auto& t : fill) t.join();
  std::this_thread::sleep_for(2500ms);  // the server lets the idle connections go
  for (int i = 0; i < 3; ++i) ASSERT_EQ(post("again " + std::to_string(i)), "again " + std::to_string(i));
  EXPECT_EQ(posts, 3);
}

TEST_F(HTTPTest, BrokenBodyIsAnError) {
  server.Serve("/b", Pattern(100000));
  server.SetFault("/b", Fault{.ResetAfter = 5000});
  auto r = client.Get(bg, server.URL("/b"));
  ASSERT_TRUE(r);
  auto body = r->ReadAll();
  ASSERT_FALSE(body);
  EXPECT_NE(as<TransportError>(body.error()), nullptr);
}

TEST_F(HTTPTest, CancelWhileWaitingForHeadersEndsPromptly) {
  server.Serve("/slow", "x");
  server.SetFault("/slow", Fault{.Delay = 30s});
  auto [ctx, cancel] = WithCancel(bg);
  std::thread canceller([&, c = cancel] {
    while (server.Hits("/slow") == 0) std::this_thread::sleep_for(1ms);
    c();
  });
  stopwatch sw;
  auto r = client.Get(ctx, server.URL("/slow"));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  EXPECT_LT(sw.elapsed(), 2s);
}

TEST_F(HTTPTest, CancelDuringTheBodyEndsPromptly) {
  server.Serve("/stall", Pattern(100000));
  server.SetFault("/stall", Fault{.StallAfter = 1000});
  auto [ctx, cancel] = WithCancel(bg);
  auto r = client.Get(ctx, server.URL("/stall"));
  ASSERT_TRUE(r);
  auto first = r->Next();
  ASSERT_TRUE(first);
  AfterFunc(50ms, cancel);
  stopwatch sw;
  Error err;
  for (;;) {
    auto piece = r->Next();
    if (!piece) {
      err = piece.error();
      break;
    }
    ASSERT_FALSE(piece->empty());
  }
  EXPECT_TRUE(is(err, ErrCanceled));
  EXPECT_LT(sw.elapsed(), 1s);
}

// A one-shot wake-up for the asynchronous waits: counts its calls.
struct wakeUp {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::function<void()> fn() {
    return [this] {
      std::lock_guard lk(mu);
      ++calls;
      cv.notify_all();
    };
  }
  bool wait(Duration d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return calls > 0; });
  }
};

TEST_F(HTTPTest, SendThenWaitForHeadersAndBodyWithoutBlocking) {
  server.Serve("/late", "the body");
  server.SetFault("/late", Fault{.Delay = 200ms});
  auto call = client.Send(bg, Request{.URL = server.URL("/late")});
  ASSERT_TRUE(call) << call.error().Message();
  wakeUp headers;
  ASSERT_TRUE(call->WhenReady(headers.fn()));  // the answer is 200 ms away
  ASSERT_TRUE(headers.wait(5s));
  EXPECT_FALSE(call->WhenReady([] { ADD_FAILURE() << "called though ready"; }));
  auto r = call->Take();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Code, 200);
  // The body's readiness: once ready, Next hands it over without waiting.
  wakeUp body;
  if (r->WhenReady(body.fn())) {
    ASSERT_TRUE(body.wait(5s));
  }
  auto piece = r->Next();
  ASSERT_TRUE(piece);
  EXPECT_EQ(*piece, "the body");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(headers.calls, 1);
  EXPECT_LE(body.calls, 1);
}

TEST_F(HTTPTest, CancelWakesAnAsynchronousWaiterOnce) {
  server.Serve("/stall", Pattern(100000));
  server.SetFault("/stall", Fault{.StallAfter = 1000});
  auto [ctx, cancel] = WithCancel(bg);
  auto r = client.Get(ctx, server.URL("/stall"));
  ASSERT_TRUE(r);
  size_t got = 0;
  while (got < 1000) {  // what the server sends before it stalls
    auto piece = r->Next();
    ASSERT_TRUE(piece && !piece->empty());
    got += piece->size();
  }
  wakeUp woken;
  ASSERT_TRUE(r->WhenReady(woken.fn()));
  EXPECT_FALSE(woken.wait(100ms));
  cancel();
  ASSERT_TRUE(woken.wait(2s));
  auto piece = r->Next();
  ASSERT_FALSE(piece);
  EXPECT_TRUE(is(piece.error(), ErrCanceled));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(woken.calls, 1);
}

TEST_F(HTTPTest, DeadlineEndsTheRequest) {
  server.Serve("/slow", "x");
  server.SetFault("/slow", Fault{.Delay = 30s});
  auto [ctx, cancel] = WithTimeout(bg, 200ms);
  auto r = client.Get(ctx, server.URL("/slow"));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded));
}

TEST_F(HTTPTest, ResponseHeaderTimeout) {
  Options o;
  o.ResponseHeaderTimeout = 300ms;
  Client c(o);
  server.Serve("/slow", "x");
  server.SetFault("/slow", Fault{.Delay = 30s});
  stopwatch sw;
  auto r = c.Get(bg, server.URL("/slow"));
  ASSERT_FALSE(r);
  auto* te = as<TransportError>(r.error());
  ASSERT_NE(te, nullptr);
  EXPECT_TRUE(te->Timeout);
  EXPECT_EQ(te->Detail, "timeout awaiting response headers");
  EXPECT_LT(sw.elapsed(), 5s);
  server.Release();
}

TEST_F(HTTPTest, TLSHandshakeTimeout) {
  testbed::Blackhole hole;
  Options o;
  o.TLSHandshakeTimeout = 300ms;
  Client c(o);
  stopwatch sw;
  auto r = c.Get(bg, "https://127.0.0.1:" + std::to_string(hole.Port()) + "/x");
  ASSERT_FALSE(r);
  auto* te = as<TransportError>(r.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Detail, "TLS handshake timeout");
  EXPECT_LT(sw.elapsed(), 5s);
}

// "localhost" has two addresses, so curl makes two connection attempts: 127.0.0.1 first, ::1 when
// the first has not connected within its head start. Here the first one wins, later, and the
// second is closed: the handshake time-out must run from the winner's connect.
TEST_F(HTTPTest, TLSHandshakeTimeoutFollowsTheAttemptThatConnected) {
  if (!testbed::LocalhostBlackhole::Usable()) GTEST_SKIP() << "no ::1 on this machine";
  testbed::LocalhostBlackhole hole;
  Options o;
  o.ConnectTimeout = 20s;
  o.TLSHandshakeTimeout = 300ms;
  Client c(o);
  auto call = c.Send(bg, Request{.URL = "https://localhost:" + std::to_string(hole.Port()) + "/x"});
  ASSERT_TRUE(call) << call.error().Message();
  auto bound = Clock::now() + 10s;
  while (hole.Hanging() < 2 && Clock::now() < bound) std::this_thread::sleep_for(5ms);
  // Two or more: what matters is that neither address has answered yet.
  ASSERT_GE(hole.Hanging(), 2) << "both attempts should be waiting";
  hole.Open(testbed::LocalhostBlackhole::IPv4);
  stopwatch sw;
  auto r = call->Take();
  ASSERT_FALSE(r);
  auto* te = as<TransportError>(r.error());
  ASSERT_NE(te, nullptr) << r.error().Message();
  EXPECT_EQ(te->Detail, "TLS handshake timeout");
  EXPECT_LT(sw.elapsed(), 10s);
}

TEST_F(HTTPTest, ConcurrentRequestsFromManyThreads) {
  for (int i = 0; i < 8; ++i) server.Serve("/f" + std::to_string(i), Pattern(50000 + i * 1000, i));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 8; ++k) {
        int i = (t + k) % 8;
        auto r = client.Get(bg, server.URL("/f" + std::to_string(i)));
        if (!r) continue;
        auto body = r->ReadAll();
        if (body && *body == Pattern(50000 + i * 1000, i)) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 128);
}

TEST_F(HTTPTest, ResponseOutlivesItsClient) {
  server.Serve("/stall", Pattern(100000));
  server.SetFault("/stall", Fault{.StallAfter = 10});
  Result<Response> r = Fail(Error::New("unset"));
  {
    Client c{Options{}};
    r = c.Get(bg, server.URL("/stall"));
    ASSERT_TRUE(r);
  }
  auto body = r->ReadAll();
  EXPECT_FALSE(body);
}

TEST_F(HTTPTest, LoopbackNeverGoesThroughAProxy) {
  testing::ScopedEnv p1("http_proxy", "http://127.0.0.1:1");
  testing::ScopedEnv p2("HTTPS_PROXY", "http://127.0.0.1:1");
  testing::ScopedEnv p3("ALL_PROXY", "http://127.0.0.1:1");
  server.Serve("/x", "direct");
  auto r = client.Get(bg, server.URL("/x"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(readAll(*r), "direct");
}

TEST(HTTPSTest, TrustsTheBundlesCA) {
  testbed::Server server(testbed::Server::Options{.TLS = true});
  server.Serve("/secure", "secret");
  Context bg;
  {
    Options o;
    o.CABundle = server.CAFile();
    Client c(o);
    auto r = c.Get(bg, server.URL("/secure"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Status, "200 OK");
    EXPECT_EQ(readAll(*r), "secret");
    // Also by name, which the certificate carries too.
    auto byName = c.Get(bg, "https://localhost:" + std::to_string(server.Port()) + "/secure");
    ASSERT_TRUE(byName) << byName.error().Message();
  }
  {
    Client c{Options{}};  // the system's CAs only
    auto r = c.Get(bg, server.URL("/secure"));
    ASSERT_FALSE(r);
    EXPECT_NE(as<TransportError>(r.error()), nullptr);
  }
  {
    Options o;
    o.CABundle = "/nonexistent/ca.pem";
    Client c(o);
    auto r = c.Get(bg, server.URL("/secure"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("CA bundle"), std::string::npos);
  }
}

// The launcher's transport takes the CA bundle of OVL_ENDPOINTS, which is read once per process:
// run in a fresh process.
TEST(HTTPSDeathTest, LauncherOptionsTrustTheEndpointsCABundle) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testbed::Server server(testbed::Server::Options{.TLS = true});
        server.Serve("/secure", "secret");
        testing::TempDir dir;
        testing::WriteAll(dir / "endpoints.json", R"({"caBundle": ")" + server.CAFile() + R"("})");
        testing::ScopedEnv env("OVL_ENDPOINTS", (dir / "endpoints.json").c_str());
        Client c(LauncherOptions());
        auto r = c.Get(Context(), server.URL("/secure"));
        std::exit(r && r->Code == 200 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HTTPOptionsTest, LauncherTransportSettings) {
  Options o;
  EXPECT_EQ(o.ConnectTimeout, 20s);
  EXPECT_EQ(o.KeepAlive, 30s);
  EXPECT_EQ(o.TLSHandshakeTimeout, 20s);
  EXPECT_EQ(o.ResponseHeaderTimeout, 45s);
  EXPECT_EQ(o.ExpectContinueTimeout, 1s);
  EXPECT_EQ(o.IdleConnTimeout, 90s);
  EXPECT_EQ(o.MaxIdleConns, 64);
  EXPECT_EQ(o.MaxConnsPerHost, 16);
  EXPECT_EQ(o.MaxRedirects, 10);
  EXPECT_TRUE(o.HTTP2);
  EXPECT_TRUE(o.ProxyFromEnvironment);
}

}  // namespace
}  // namespace ovl::net
