/*
 * Decides how a download goes on after a failed attempt: how long to wait, which address comes
 * next and whether another try makes sense. Mirrors::Candidates turns one address into the list
 * that a Rotation walks, statusError turns a bad response into an error, and classify maps errors
 * to the Class that Rotation::failed takes. Retry-After values are read as seconds first, then by
 * a small scanner in three date layouts. A Rotation changes as it is used and has no lock, so it
 * must not be shared between threads.
 */
#include "download/retry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/context.h"
#include "base/strings.h"

namespace ovl::download {

// Works in double so that a large n cannot overflow an integer. With Base 1 s, Max 5 s and Jitter
// 0.5, n = 4 gives 8 s, cut to 5 s, and r = 0.5 takes a quarter off: 3.75 s.
Duration RetryPolicy::Delay(int n, double r) const {
  if (n < 1 || Base <= Duration::zero()) return Duration::zero();
  double d = static_cast<double>(Base.count()) * std::pow(2.0, n - 1);
  if (Max > Duration::zero() && d > static_cast<double>(Max.count())) d = static_cast<double>(Max.count());
  double j = std::clamp(Jitter, 0.0, 1.0);
  r = std::clamp(r, 0.0, 1.0);
  double out = (1 - j * r) * d;
  // The int64_t maximum rounds up to 2^63 as a double, so >= also catches the first value that the
  // cast below could not hold.
  if (out >= static_cast<double>(std::numeric_limits<int64_t>::max())) return Duration::max();
  return Duration(static_cast<int64_t>(out));
}

std::vector<std::string> Mirrors::Candidates(std::string_view address) const {
  std::vector<std::string> out{std::string(address)};
  for (const auto& group : Groups) {
    for (const std::string& p : group) {
      if (!address.starts_with(p)) continue;
      std::string_view rest = address.substr(p.size());
      for (const std::string& q : group)
        if (q != p) out.push_back(q + std::string(rest));
      return out;
    }
  }
  return out;
}

Class classify(const Error& err) {
  if (is(err, ErrCanceled)) return Class::GiveUp;
  if (auto* s = as<StatusError>(err)) {
    if (s->Code < 500 && s->Code != 408 && s->Code != 425 && s->Code != 429) return Class::DropAddress;
    return Class::TryAgain;
  }
  // A localError that wraps a hash mismatch is not a failure of the machine, so it falls through
  // to another attempt.
  if (as<localError>(err) && !as<HashMismatchError>(err)) return Class::GiveUp;
  return Class::TryAgain;
}

std::string_view hostOf(std::string_view address) {
  if (auto i = address.find("://"); i != std::string_view::npos) address.remove_prefix(i + 3);
  address = address.substr(0, address.find_first_of("/?#"));
  if (auto at = address.rfind('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
  return address;
}

namespace {

// A small scanner for the three HTTP-date layouts, with the checks of a strict date parser.
struct scanner {
  std::string_view s;
  // Once false it stays false and later steps consume nothing, so a parser runs all its steps and
  // tests ok once at the end.
  bool ok = true;

  bool lit(std::string_view l) {
    if (ok && s.starts_with(l)) {
      s.remove_prefix(l.size());
      return true;
    }
    return ok = false;
  }
  // Exactly `width` digits, or 1 to 2 when width is 0.
  int num(int width) {
    if (!ok) return 0;
    size_t n = 0;
    while (n < s.size() && n < (width ? size_t(width) : 2) && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || (width && n != size_t(width))) {
      ok = false;
      return 0;
    }
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
    s.remove_prefix(n);
    return v;
  }
  // The index of the name (ASCII case ignored) that s starts with.
  template <size_t N>
  int name(const std::array<std::string_view, N>& names) {
    if (!ok) return -1;
    for (size_t i = 0; i < N; ++i) {
      std::string_view nm = names[i];
      if (s.size() >= nm.size() && EqualFold(s.substr(0, nm.size()), nm)) {
        s.remove_prefix(nm.size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return -1;
  }
  // A time-zone abbreviation: three to five capital letters. Taken as UTC.
  void zone() {
    size_t n = 0;
    while (n < s.size() && s[n] >= 'A' && s[n] <= 'Z') ++n;
    if (n < 3 || n > 5) ok = false;
    if (ok) s.remove_prefix(n);
  }
};

constexpr std::array<std::string_view, 7> kShortDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct civil {
  int year, month, day, hour, minute, second;
};

// Refuses times out of range, a leap second's 60 included, and days the calendar lacks, such as 30
// February. The weekday is not compared with the date.
std::optional<std::chrono::sys_seconds> toTime(const civil& c) {
  using namespace std::chrono;
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  year_month_day ymd{year(c.year), month(static_cast<unsigned>(c.month)), day(static_cast<unsigned>(c.day))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + hours(c.hour) + minutes(c.minute) + seconds(c.second);
}

void timeOfDay(scanner& sc, civil& c) {
  c.hour = sc.num(0);
  sc.lit(":");
  c.minute = sc.num(2);
  sc.lit(":");
  c.second = sc.num(2);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::chrono::sys_seconds> imfFixdate(std::string_view v) {
  scanner sc{v};
  civil c{};
  sc.name(kShortDays);
  sc.lit(", ");
  c.day = sc.num(2);
  sc.lit(" ");
  // An unknown name gives -1 and so month 0, but ok is then false and toTime is not reached.
  c.month = sc.name(kMonths) + 1;
  sc.lit(" ");
  c.year = sc.num(4);
  sc.lit(" ");
  timeOfDay(sc, c);
  sc.lit(" GMT");
  if (!sc.ok || !sc.s.empty()) return std::nullopt;
  return toTime(c);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::chrono::sys_seconds> rfc850(std::string_view v) {
  scanner sc{v};
  civil c{};
  sc.name(kLongDays);
  sc.lit(", ");
  c.day = sc.num(2);
  sc.lit("-");
  c.month = sc.name(kMonths) + 1;
  sc.lit("-");
  int yy = sc.num(2);
  // Two-digit years turn at 69: 94 is 1994, 69 is 1969 and 68 is 2068.
  c.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  sc.lit(" ");
  timeOfDay(sc, c);
  sc.lit(" ");
  sc.zone();
  if (!sc.ok || !sc.s.empty()) return std::nullopt;
  return toTime(c);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::chrono::sys_seconds> asctimeDate(std::string_view v) {
  scanner sc{v};
  civil c{};
  sc.name(kShortDays);
  sc.lit(" ");
  c.month = sc.name(kMonths) + 1;
  sc.lit(" ");
  // This layout pads a one-digit day with a second space, which is skipped here; num(0) then takes
  // one digit or two.
  if (sc.ok && sc.s.starts_with(' ')) sc.s.remove_prefix(1);
  c.day = sc.num(0);
  sc.lit(" ");
  timeOfDay(sc, c);
  sc.lit(" ");
  c.year = sc.num(4);
  if (!sc.ok || !sc.s.empty()) return std::nullopt;
  return toTime(c);
}

// The time from now until t, held at Duration's bounds: a four-digit year can lie further away than
// nanoseconds reach (about 292 years), and neither date is converted to them whole.
Duration until(std::chrono::sys_seconds t, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const sys_seconds whole = floor<seconds>(now);
  const seconds left = t - whole;
  // The spare second leaves room for the fraction of now that is subtracted at the end.
  constexpr seconds limit = duration_cast<seconds>(Duration::max()) - seconds(1);
  if (left > limit) return Duration::max();
  if (left < -limit) return Duration::min();
  // For a date at second 37 and now at 30.25, left is 7 s and the result 6.75 s.
  return duration_cast<Duration>(left) - duration_cast<Duration>(now - whole);
}

}  // namespace

Duration parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  if (value.empty()) return Duration::zero();
  if (auto n = ParseInt(TrimSpace(value)); n && *n >= 0) {
    // Compared as seconds, because the conversion to nanoseconds would overflow for larger values.
    if (*n > std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count()) return Duration::max();
    return std::chrono::seconds(*n);
  }
  for (auto parse : {imfFixdate, rfc850, asctimeDate})
    if (auto t = parse(value)) return until(*t, now);
  return Duration::zero();
}

Error statusError(std::string_view address, const net::Response& resp) {
  Duration after = parseRetryAfter(net::GetHeader(resp.Header, "Retry-After"), std::chrono::system_clock::now());
  return MakeError<StatusError>(std::string(address), resp.Code, resp.Status, after);
}

Rotation::Rotation(std::vector<std::string> candidates) {
  c_.reserve(candidates.size());
  for (auto& a : candidates) c_.push_back(candidate{std::move(a)});
}

// Looks at each candidate at most once, starting with the current one. With no candidates the loop
// does not run, so the modulo by zero is not reached.
std::optional<size_t> Rotation::next() const {
  for (size_t k = 0; k < c_.size(); ++k) {
    size_t i = (pos_ + k) % c_.size();
    if (!c_[i].dead) return i;
  }
  return std::nullopt;
}

// The address returned points into c_, which keeps its size after construction, so it is valid
// only while this Rotation lives.
std::optional<Rotation::Pick> Rotation::pick() {
  auto i = next();
  if (!i) return std::nullopt;
  pos_ = *i;
  bool repeat = std::exchange(c_[*i].tried, true);
  return Pick{&c_[*i].address, repeat};
}

const std::string* Rotation::peek() const {
  auto i = next();
  return i ? &c_[*i].address : nullptr;
}

// Acts on the candidate of the last pick, so it belongs after one. With a, b and c: a fails and b
// is next; b is dropped and c is next; after c comes a again, as a repeat.
void Rotation::failed(Class c) {
  if (c_.empty()) return;
  if (c == Class::DropAddress) c_[pos_].dead = true;
  pos_ = (pos_ + 1) % c_.size();
}

}  // namespace ovl::download
