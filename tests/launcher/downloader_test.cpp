// NewDownloader's settings, seen through what its downloaders do against loopback servers.
#include "launcher/downloader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/endpoints.h"
#include "base/hash.h"
#include "loopback/server.h"
#include "support/tempdir.h"

namespace ovl::launcher {
namespace {

using namespace std::chrono_literals;
using download::Duration;
using testbed::Fault;
using testbed::Pattern;

// Size and hash are computed from body, so the item describes exactly the bytes the server has to
// deliver. A test passes the same body here that it gave to Serve; a different one would make the
// download fail its check.
download::Item itemAt(const testbed::Server& server, const std::string& path, const std::string& body,
                      const std::filesystem::path& dest) {
  return download::Item{.URL = server.URL(path),
                        .Path = dest.string(),
                        .Size = static_cast<int64_t>(body.size()),
                        .SHA512 = HashHex(HashAlgo::SHA512, body)};
}

TEST(NewDownloader, SendsTheLaunchersUserAgentAndLogsToTheCallback) {
  testbed::Server server;
  testing::TempDir dir;
  server.Serve("/f.bin", Pattern(1000));
  // One added fault answers one request: the first GET gets the 503 and the second the file. That
  // gives the two requests and the single log line expected below.
  server.AddFault("/f.bin", Fault{.Status = 503});
  std::vector<std::string> logs;
  std::mutex mu;
  auto d = NewDownloader([&](const std::string& line) {
    std::lock_guard lk(mu);
    logs.push_back(line);
  });
  auto r = d->Fetch(Context(), std::vector{itemAt(server, "/f.bin", Pattern(1000), dir / "f.bin")});
  ASSERT_TRUE(r) << r.error().Message();
  auto seen = server.Requests("/f.bin");
  ASSERT_EQ(seen.size(), 2u);
  // The retry has to carry the header as well, so both requests are checked.
  for (const auto& req : seen) EXPECT_EQ(req.header("User-Agent"), std::string("orvessa-launcher/") + kLauncherVersion);
  std::lock_guard lk(mu);
  ASSERT_EQ(logs.size(), 1u);
  // The line names the file without its folder, gives the URL and status of the failed attempt,
  // and ends by saying that another attempt follows.
  EXPECT_EQ(logs[0], "Download of f.bin failed (GET " + server.URL("/f.bin") + ": 503 Service Unavailable); retrying");
}

// Every file of a large list is asked for at once, up to sixteen.
TEST(NewDownloader, SixteenRequestsAtOnce) {
  testbed::Server server;
  testing::TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  // inFlight counts the handlers now holding a request and most is its highest value so far. Both,
  // and open, are guarded by mu.
  int inFlight = 0, most = 0;
  bool open = false;
  // Requests are held here until the test sets open, so they pile up to the downloader's own
  // limit. The 20 s bound lets a broken run end with a failure instead of hanging.
  server.Handle("GET", "/f/.*", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lk(mu);
    most = std::max(most, ++inFlight);
    // Wakes the test's thread, which waits for the count to reach 16. Handlers woken by it find
    // open still false and go on waiting.
    cv.notify_all();
    cv.wait_for(lk, 20s, [&] { return open; });
    --inFlight;
    // The body is the request path, the same string given to itemAt as the body, so the 40 files
    // all differ in content and hash.
    res.set_content(req.path, "application/octet-stream");
  });
  std::vector<download::Item> items;
  // Forty is more than two full rounds of sixteen, so the limit has files left over to hold back.
  for (int i = 0; i < 40; ++i) {
    std::string path = "/f/" + std::to_string(i);
    items.push_back(itemAt(server, path, path, dir / std::to_string(i)));
  }
  auto d = NewDownloader();
  Result<void> r;
  // Fetch blocks until the handlers are released, so it needs a thread of its own while this one
  // watches the count. r is written there and read here only after the join.
  std::thread fetch([&] { r = d->Fetch(Context(), items); });
  {
    std::unique_lock lk(mu);
    // An expectation and not an assertion: returning here would destroy a joinable std::thread,
    // which ends the process, and would leave the handlers waiting.
    EXPECT_TRUE(cv.wait_for(lk, 20s, [&] { return inFlight == 16; }));
    open = true;
    cv.notify_all();
  }
  fetch.join();
  ASSERT_TRUE(r) << r.error().Message();
  std::lock_guard lk(mu);  // the server's threads wrote it; the sockets are no ordering ThreadSanitizer sees
  // The wait above shows that sixteen were reached. This also catches a seventeenth at a later
  // moment, while the remaining 24 files were being fetched.
  EXPECT_EQ(most, 16);
}

// The back-off through the wait that tests may replace: six attempts, delays doubling from 500 ms
// less a jitter of up to half, and a server's long Retry-After cut at 15 s.
TEST(NewDownloader, RetryPolicy) {
  testbed::Server server;
  testing::TempDir dir;
  server.Serve("/f.bin", "x");
  struct row {
    const char* name;
    double random;
    std::string retryAfter;
    // Five waits lie between six attempts. With random at 0.5 the jitter takes off half of its
    // maximum of one half, a quarter in all: 500 ms becomes 375 ms and 8 s becomes 6 s. A
    // Retry-After of 100 s replaces the doubling and is cut to 15 s each time.
    std::vector<Duration> want;
  } rows[] = {
      {"no jitter", 0.0, "", {500ms, 1s, 2s, 4s, 8s}},
      {"half the jitter", 0.5, "", {375ms, 750ms, 1500ms, 3s, 6s}},
      {"retry-after beyond the bound", 0.0, "100", {15s, 15s, 15s, 15s, 15s}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // A set fault stays for all requests of the row, unlike the single one added in the first
    // test, and the next row replaces it.
    server.SetFault("/f.bin", Fault{.Status = 503, .RetryAfter = c.retryAfter});
    std::vector<Duration> waits;
    // Starting from DownloaderOptions keeps the product's attempts, delays and bounds. Only the
    // randomness and the wait are replaced, which NewDownloader gives no way to do.
    download::Options o = DownloaderOptions();
    o.random = [&] { return c.random; };
    // Records the delay and returns at once, so a schedule of many seconds takes no time. Handing
    // back the context's error keeps a cancelled context able to end the retries.
    o.wait = [&](const Context& ctx, Duration d) {
      waits.push_back(d);
      return ctx.Err();
    };
    // Hits adds up over the rows, so each row counts the difference.
    int before = server.Hits("/f.bin");
    auto r = download::Downloader(o).Fetch(Context(), std::vector{itemAt(server, "/f.bin", "x", dir / "f.bin")});
    ASSERT_FALSE(r);
    EXPECT_EQ(server.Hits("/f.bin") - before, 6);
    EXPECT_EQ(waits, c.want);
  }
}

// The NeoForged Maven release tree and its mirror are one group, whatever their trailing "/". The
// endpoints are read once per process: a fresh process.
TEST(NewDownloaderDeathTest, NeoForgedMavenFallsBackToItsMirror) {
  // In this style the child process runs the test binary again from its start, so no earlier test
  // can have read the endpoints in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testbed::Server server;
        testing::TempDir dir;
        server.Serve("/releases/net/x.jar", "x");
        server.SetFault("/releases/net/x.jar", Fault{.Status = 404});
        server.Serve("/mirror/net/x.jar", "x");
        server.Serve("/releases-old/y.jar", "y");
        server.SetFault("/releases-old/y.jar", Fault{.Status = 404});
        server.Serve("/mirror-old/y.jar", "y");
        testing::WriteAll(dir / "endpoints.json", R"({"neoforgedMaven": ")" + server.URL("/releases") +
                                                      R"(", "neoforgedMavenMirror": ")" + server.URL("/mirror") +
                                                      R"("})");
        testing::ScopedEnv env("OVL_ENDPOINTS", (dir / "endpoints.json").c_str());
        auto d = NewDownloader();
        auto x = d->Fetch(Context(), std::vector{itemAt(server, "/releases/net/x.jar", "x", dir / "x.jar")});
        if (!x) {
          // The parent sees only the exit status and what goes to stderr, so a failure is printed
          // and given its own code: 1 when x is not fetched, 2 when y is looked for elsewhere, 3
          // when the hit counts for x are wrong.
          std::fprintf(stderr, "x: %s\n", x.error().Message().c_str());
          std::exit(1);
        }
        // Only what lies under the release tree has a mirror.
        auto y = d->Fetch(Context(), std::vector{itemAt(server, "/releases-old/y.jar", "y", dir / "y.jar")});
        if (y || server.Hits("/mirror-old/y.jar") != 0 || server.Hits("/mirror/y.jar") != 0 ||
            server.Hits("/mirror/-old/y.jar") != 0) {
          // "/releases" is also a text prefix of "/releases-old/y.jar". A plain swap of prefixes
          // would have asked for "/mirror-old/y.jar", or for "/mirror/-old/y.jar" once a slash was
          // added to the mirror's base. The first of these is served, so a wrong match would even
          // succeed.
          std::fprintf(stderr, "y went elsewhere\n");
          std::exit(2);
        }
        std::exit(server.Hits("/releases/net/x.jar") == 1 && server.Hits("/mirror/net/x.jar") == 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ovl::launcher
