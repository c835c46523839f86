#include "net/timeouts.h"

#include <gtest/gtest.h>

#include <functional>

namespace ovl::net {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point() + 1000h;
const Timeouts::Limits limits{.Connect = 20s, .TLSHandshake = 7s, .ResponseHeader = 45s};

TEST(TimeoutsTest, DeadlineOfEachPhase) {
  struct row {
    const char* name;
    bool https;
    std::function<void(Timeouts&)> events;
    std::optional<Clock::duration> at;  // after t0; none: no deadline
    std::string_view what;
  } rows[] = {
      {"nothing connected yet", true, [](Timeouts&) {}, 20s, "connect timeout"},
      {"attempt under way", true, [](Timeouts& t) { t.Opened(5); }, 20s, "connect timeout"},
      {"tcp up over https", true,
       [](Timeouts& t) {
         t.Opened(5);
         t.Connected(5, t0 + 3s);
       },
       10s, "TLS handshake timeout"},
      {"tcp up over http", false,
       [](Timeouts& t) {
         t.Opened(5);
         t.Connected(5, t0 + 3s);
       },
       std::nullopt, ""},
      {"request sent", true,
       [](Timeouts& t) {
         t.Opened(5);
         t.Connected(5, t0 + 3s);
         t.RequestSent(t0 + 4s);
       },
       49s, "timeout awaiting response headers"},
      {"request on a reused connection", false, [](Timeouts& t) { t.RequestSent(t0 + 1ms); }, 45s + 1ms,
       "timeout awaiting response headers"},
      {"headers in", true,
       [](Timeouts& t) {
         t.RequestSent(t0 + 1s);
         t.HeadersArrived();
       },
       std::nullopt, ""},
      // Two addresses: the first attempt wins and the second is closed afterwards.
      {"first of two attempts wins", true,
       [](Timeouts& t) {
         t.Opened(5);
         t.Opened(6);
         t.Connected(5, t0 + 2s);
         t.Closed(6);
       },
       9s, "TLS handshake timeout"},
      // The second attempt wins after the first was given up.
      {"second of two attempts wins", true,
       [](Timeouts& t) {
         t.Opened(5);
         t.Opened(6);
         t.Closed(5);
         t.Connected(6, t0 + 1s);
       },
       8s, "TLS handshake timeout"},
      // A closed attempt's number now belongs to someone else's connection, which is up: it says
      // nothing about this request.
      {"closed number reused elsewhere", true,
       [](Timeouts& t) {
         t.Opened(5);
         t.Opened(6);
         t.Closed(6);
         t.Connected(6, t0 + 1s);
       },
       20s, "connect timeout"},
      {"never opened here", true, [](Timeouts& t) { t.Connected(9, t0 + 1s); }, 20s, "connect timeout"},
      // A redirect to another host: a new handshake is under way, bounded by the connect time-out.
      {"new attempt after a connection", true,
       [](Timeouts& t) {
         t.Opened(5);
         t.Connected(5, t0 + 1s);
         t.Opened(8);
       },
       20s, "connect timeout"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Timeouts t(limits, r.https, t0);
    r.events(t);
    auto d = t.Next();
    ASSERT_EQ(d.has_value(), r.at.has_value());
    if (!d) continue;
    EXPECT_EQ(d->At - t0, *r.at);
    EXPECT_EQ(d->What, r.what);
  }
}

TEST(TimeoutsTest, OnlyOpenUnconnectedAttemptsAreAskedAbout) {
  Timeouts t(limits, true, t0);
  t.Opened(5);
  t.Opened(6);
  t.Opened(6);  // told twice
  EXPECT_EQ(std::vector<int64_t>(t.Connecting().begin(), t.Connecting().end()), (std::vector<int64_t>{5, 6}));
  t.Closed(5);
  EXPECT_EQ(std::vector<int64_t>(t.Connecting().begin(), t.Connecting().end()), (std::vector<int64_t>{6}));
  t.Connected(6, t0 + 1s);
  EXPECT_TRUE(t.Connecting().empty());
  // A later report about a number that was never this request's changes nothing.
  t.Connected(5, t0 + 2s);
  EXPECT_EQ(t.Next()->At, t0 + 8s);
}

}  // namespace
}  // namespace ovl::net
