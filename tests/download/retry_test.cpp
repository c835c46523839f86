#include "download/retry.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/format.h"
#include "platform/fs.h"

namespace ovl::download {
namespace {

using namespace std::chrono_literals;

RetryPolicy launcherPolicy() { return RetryPolicy{.Attempts = 6, .Base = 500ms, .Max = 15s, .Jitter = 0.5}; }

TEST(DelayTest, LauncherPolicyTable) {
  RetryPolicy p = launcherPolicy();
  struct row {
    int n;
    Duration full, half;
  } rows[] = {{1, 500ms, 250ms}, {2, 1s, 500ms}, {3, 2s, 1s}, {4, 4s, 2s}, {5, 8s, 4s}, {6, 15s, 7500ms}, {9, 15s, 7500ms}};
  for (auto [n, full, half] : rows) {
    EXPECT_EQ(p.Delay(n, 0), full) << n;
    EXPECT_EQ(p.Delay(n, 1), half) << n;
    Duration mid = p.Delay(n, 0.5);
    EXPECT_GT(mid, half);
    EXPECT_LT(mid, full);
  }
}

TEST(DelayTest, EdgeCases) {
  RetryPolicy p = launcherPolicy();
  EXPECT_EQ(p.Delay(0, 0.3), Duration::zero());
  EXPECT_EQ(p.Delay(-1, 0.3), Duration::zero());
  EXPECT_EQ(p.Delay(1, 0), p.Base);
  EXPECT_EQ((RetryPolicy{.Base = 0ms}).Delay(3, 0), Duration::zero());
  EXPECT_EQ((RetryPolicy{.Base = -5ms}).Delay(3, 0), Duration::zero());
  // Jitter above 1 acts as 1, a negative one as 0; r is clamped too.
  EXPECT_EQ((RetryPolicy{.Base = 1s, .Jitter = 3}).Delay(1, 1), Duration::zero());
  EXPECT_EQ((RetryPolicy{.Base = 1s, .Jitter = -1}).Delay(1, 1), 1s);
  EXPECT_EQ((RetryPolicy{.Base = 1s, .Jitter = 0.5}).Delay(1, 7), 500ms);
  EXPECT_EQ((RetryPolicy{.Base = 1s, .Jitter = 0.5}).Delay(1, -7), 1s);
  // No bound: doubles for ever.
  RetryPolicy unbounded{.Base = 1s};
  EXPECT_EQ(unbounded.Delay(11, 0), 1024s);
  EXPECT_EQ(unbounded.Delay(200, 0), Duration::max());
  // Truncated to whole nanoseconds.
  EXPECT_EQ((RetryPolicy{.Base = Duration(3), .Jitter = 0.5}).Delay(1, 0.5), Duration(2));
}

TEST(RetryPolicyTest, AttemptsAtLeastOne) {
  EXPECT_EQ((RetryPolicy{.Attempts = 0}).attempts(), 1);
  EXPECT_EQ((RetryPolicy{.Attempts = -3}).attempts(), 1);
  EXPECT_EQ((RetryPolicy{.Attempts = 6}).attempts(), 6);
}

const Mirrors launcherMirrors{{{"https://maven.neoforged.net/releases/", "https://maven.creeperhost.net/"}}};

TEST(CandidatesTest, LauncherTable) {
  using V = std::vector<std::string>;
  EXPECT_EQ(launcherMirrors.Candidates("https://maven.neoforged.net/releases/net/neoforged/x.jar"),
            (V{"https://maven.neoforged.net/releases/net/neoforged/x.jar", "https://maven.creeperhost.net/net/neoforged/x.jar"}));
  EXPECT_EQ(launcherMirrors.Candidates("https://maven.creeperhost.net/net/neoforged/x.jar"),
            (V{"https://maven.creeperhost.net/net/neoforged/x.jar", "https://maven.neoforged.net/releases/net/neoforged/x.jar"}));
  EXPECT_EQ(launcherMirrors.Candidates("https://libraries.minecraft.net/a.jar"), (V{"https://libraries.minecraft.net/a.jar"}));
  // The tree without its trailing slash is no match.
  EXPECT_EQ(launcherMirrors.Candidates("https://maven.neoforged.net/releases"), (V{"https://maven.neoforged.net/releases"}));
  // A prefix and nothing after it.
  EXPECT_EQ(launcherMirrors.Candidates("https://maven.neoforged.net/releases/"),
            (V{"https://maven.neoforged.net/releases/", "https://maven.creeperhost.net/"}));
}

TEST(CandidatesTest, FirstMatchingGroupOnly) {
  Mirrors m{{{"http://a/", "http://b/", "http://c/"}, {"http://b/", "http://d/"}}};
  using V = std::vector<std::string>;
  EXPECT_EQ(m.Candidates("http://b/x"), (V{"http://b/x", "http://a/x", "http://c/x"}));
  EXPECT_EQ(m.Candidates("http://d/x"), (V{"http://d/x", "http://b/x"}));
  EXPECT_EQ(Mirrors{}.Candidates("http://a/x"), (V{"http://a/x"}));
}

TEST(HostOfTest, HostAndPortAsWritten) {
  EXPECT_EQ(hostOf("https://maven.creeperhost.net/net/x.jar"), "maven.creeperhost.net");
  EXPECT_EQ(hostOf("http://127.0.0.1:8080/a/b"), "127.0.0.1:8080");
  EXPECT_EQ(hostOf("http://host"), "host");
  EXPECT_EQ(hostOf("host/path"), "host");
  EXPECT_EQ(hostOf(""), "");
  EXPECT_EQ(hostOf("https://user:secret@host:8443/x"), "host:8443");
  EXPECT_EQ(hostOf("https://host?a@b"), "host");
}

Error status(int code) { return MakeError<StatusError>("http://h/x", code, std::to_string(code)); }

TEST(ClassifyTest, Rows) {
  for (int code : {408, 425, 429, 500, 502, 503, 504, 599}) EXPECT_EQ(classify(status(code)), Class::TryAgain) << code;
  for (int code : {400, 401, 403, 404, 410, 416, 206, 301}) EXPECT_EQ(classify(status(code)), Class::DropAddress) << code;
  EXPECT_EQ(classify(Errorf("x: %w", status(404))), Class::DropAddress);
  EXPECT_EQ(classify(Errorf("x: %w", status(503))), Class::TryAgain);

  EXPECT_EQ(classify(ErrCanceled), Class::GiveUp);
  EXPECT_EQ(classify(Errorf("fetch: %w", ErrCanceled)), Class::GiveUp);
  EXPECT_EQ(classify(ErrDeadlineExceeded), Class::TryAgain);  // a time-out is no cancellation

  Error local = localErr(platform::MakePathError("open", "/x/y.part", 13));
  EXPECT_EQ(classify(local), Class::GiveUp);
  EXPECT_EQ(classify(Errorf("a: %w", local)), Class::GiveUp);

  Error mismatch = MakeError<HashMismatchError>("http://h/x", "sha1", "aa", "bb");
  EXPECT_EQ(classify(mismatch), Class::TryAgain);
  EXPECT_EQ(classify(Errorf("%w %w", local, mismatch)), Class::TryAgain);  // a local failure that is a mismatch

  EXPECT_EQ(classify(Errorf("%s: %w", "http://h/x", ErrStalled)), Class::TryAgain);
  EXPECT_EQ(classify(Error::New("resume x.part: read 1 of 2 bytes: <nil>")), Class::TryAgain);
  EXPECT_EQ(classify(MakeError<net::TransportError>("GET", "http://h/x", "Connection refused", false)), Class::TryAgain);
}

TEST(ErrorsTest, Messages) {
  StatusError s("http://h/x", 503, "503 Service Unavailable", 2s);
  EXPECT_EQ(s.Message(), "GET http://h/x: 503 Service Unavailable");
  HashMismatchError m("http://h/x", "sha512", "ab", "cd");
  EXPECT_EQ(m.Message(), "http://h/x: sha512 mismatch (want ab, got cd)");
  Error inner = platform::MakePathError("mkdir", "/x", 17);
  Error local = localErr(inner);
  EXPECT_EQ(local.Message(), inner.Message());
  EXPECT_TRUE(is(local, inner));
  EXPECT_TRUE(is(local, platform::ErrExist));
  Error stalled = Errorf("%s: %w", "http://h/x", ErrStalled);
  EXPECT_EQ(stalled.Message(), "http://h/x: download stalled");
  EXPECT_TRUE(is(stalled, ErrStalled));
  // Kinds are found along wrapping chains.
  Error wrapped = Errorf("pack: %w", MakeError<StatusError>("http://h/x", 404, "404 Not Found"));
  ASSERT_NE(as<StatusError>(wrapped), nullptr);
  EXPECT_EQ(as<StatusError>(wrapped)->Code, 404);
}

TEST(RetryAfterTest, SecondsAndDates) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  auto now = sys_days(year(1994) / November / 6) + 8h + 49min + 30s;
  struct row {
    std::string value;
    Duration want;
  } rows[] = {
      {"120", 120s},
      {"  7 ", 7s},
      {"0", 0s},
      {"+5", 5s},
      {"-5", 0s},  // not a number of 0 or more, and no date
      {"", 0s},
      {"soon", 0s},
      {"1.5", 0s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 7s},          // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:37 GMT", 7s},         // RFC 850
      {"Sun Nov  6 08:49:37 1994", 7s},               // asctime
      {"Sun Nov 6 08:49:37 1994", 7s},
      {"sun, 06 nov 1994 08:50:30 GMT", 60s},         // names in any case
      {"Sun, 06 Nov 1994 08:49:00 GMT", -30s},        // in the past: negative
      {"Sun, 31 Nov 1994 08:49:37 GMT", 0s},          // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", 0s},
      {"Sun, 6 Nov 1994 08:49:37 GMT", 0s},           // two-digit day required
      {"Sun, 06 Nov 1994 08:49:37 UTC", 0s},
      {" Sun, 06 Nov 1994 08:49:37 GMT", 0s},         // dates are not trimmed
      {"Sun, 06 Nov 1994 08:49:37 GMT junk", 0s},
      {"Monday, 01-Jan-01 00:00:00 GMT", duration_cast<Duration>(sys_days(year(2001) / January / 1) - now)},
      // Further away than nanoseconds reach: held at the bounds, not wrapped around.
      {"Sun, 06 Nov 7012 08:49:36 GMT", Duration::max()},
      {"Fri, 31 Dec 9999 23:59:59 GMT", Duration::max()},
      {"Sat Jan  1 00:00:00 0000", Duration::min()},
      {"Mon, 01 Jan 1600 00:00:00 GMT", Duration::min()},
      {"Sun, 06 Nov 2200 08:49:30 GMT",
       duration_cast<Duration>(sys_days(year(2200) / November / 6) + 8h + 49min + 30s - now)},
  };
  for (const auto& [value, want] : rows) EXPECT_EQ(parseRetryAfter(value, now), want) << "'" << value << "'";
}

TEST(RotationTest, PickPeekAndFailureStep) {
  Rotation rot({"A", "B"});
  EXPECT_EQ(*rot.peek(), "A");
  auto p = rot.pick();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->address, "A");
  EXPECT_FALSE(p->repeat);
  rot.failed(Class::TryAgain);
  EXPECT_EQ(*rot.peek(), "B");
  p = rot.pick();
  EXPECT_EQ(*p->address, "B");
  EXPECT_FALSE(p->repeat);
  rot.failed(Class::DropAddress);  // B dies
  p = rot.pick();
  EXPECT_EQ(*p->address, "A");
  EXPECT_TRUE(p->repeat);
  rot.failed(Class::TryAgain);
  p = rot.pick();
  EXPECT_EQ(*p->address, "A");  // B is dead: A again
  EXPECT_TRUE(p->repeat);
  rot.failed(Class::DropAddress);
  EXPECT_EQ(rot.peek(), nullptr);
  EXPECT_FALSE(rot.pick());
  EXPECT_EQ(rot.nextBackoff(), 1);
  EXPECT_EQ(rot.nextBackoff(), 2);
}

}  // namespace
}  // namespace ovl::download
