// The policy side of the download engine: delays between attempts, which failures deserve another
// attempt, the engine's error kinds, the mirror table and the candidate rotation over its addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url.h"
#include "net/http.h"

namespace ovl::download {

using Duration = std::chrono::nanoseconds;

struct RetryPolicy {
  int Attempts = 0;       // attempts of one item over all its addresses; below 1 counts as 1
  Duration Base{};        // delay before the first repeat; zero or negative: no delays at all
  Duration Max{};         // bound of every delay, a server's Retry-After included; zero or negative: none
  double Jitter = 0;      // fraction of the delay taken off at random, clamped to 0..1

  // The delay before repeat n (from 1) with the random number r in [0, 1):
  // (1 - Jitter*r) * min(Base * 2^(n-1), Max), truncated to whole nanoseconds.
  Duration Delay(int n, double r) const;
  // max(1, Attempts).
  int attempts() const { return Attempts < 1 ? 1 : Attempts; }
};

// Groups of address prefixes that serve the same files under the same relative paths.
struct Mirrors {
  std::vector<std::vector<std::string>> Groups{};

  // The address first, then the same rest under every other prefix of the first group that has a
  // prefix the address begins with.
  std::vector<std::string> Candidates(std::string_view address) const;
};

// An unexpected HTTP status: "GET %s: %s" with URL (its password redacted) and Status.
class StatusError final : public ErrorBase {
 public:
  StatusError(std::string url, int code, std::string status, Duration retryAfter = {})
      : URL(std::move(url)), Code(code), Status(std::move(status)), RetryAfter(retryAfter) {}
  std::string Message() const override { return "GET " + url::Redacted(URL) + ": " + Status; }
  std::string URL;
  int Code;
  std::string Status;   // as received: "503 Service Unavailable"
  Duration RetryAfter;  // the server's Retry-After; zero when absent or not understood
};

// A downloaded file whose digest differs: "%s: %s mismatch (want %s, got %s)".
class HashMismatchError final : public ErrorBase {
 public:
  HashMismatchError(std::string url, std::string algorithm, std::string want, std::string got)
      : URL(std::move(url)), Algorithm(std::move(algorithm)), Want(std::move(want)), Got(std::move(got)) {}
  std::string Message() const override {
    return url::Redacted(URL) + ": " + Algorithm + " mismatch (want " + Want + ", got " + Got + ")";
  }
  std::string URL;
  std::string Algorithm;  // "sha512", "sha256" or "sha1"
  std::string Want, Got;  // lower-case hex
};

// A body that does not end at the item's positive Size: "%s: body of %d bytes, expected %d", or,
// for one cut off as soon as it ran past that size, "%s: body longer than the expected %d bytes";
// for one of unknown size cut off at its cap, "%s: body longer than the limit of %d bytes".
class SizeMismatchError final : public ErrorBase {
 public:
  SizeMismatchError(std::string url, int64_t want, int64_t got, bool limit = false)
      : URL(std::move(url)), Want(want), Got(got), Limit(limit) {}
  std::string Message() const override {
    if (Limit) return url::Redacted(URL) + ": body longer than the limit of " + std::to_string(Want) + " bytes";
    if (Got < 0) return url::Redacted(URL) + ": body longer than the expected " + std::to_string(Want) + " bytes";
    return url::Redacted(URL) + ": body of " + std::to_string(Got) + " bytes, expected " + std::to_string(Want);
  }
  std::string URL;
  int64_t Want, Got;  // Got is -1 for a body cut off past Want
  bool Limit;         // Want is the cap of a body of unknown size, not its expected size
};

// A failure of the local machine (making the directory, opening, writing, closing or renaming the file):
// reads as the wrapped error and unwraps to it.
class localError final : public ErrorBase {
 public:
  explicit localError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  std::span<const Error> Unwrap() const override { return {&err_, 1}; }

 private:
  Error err_;
};
inline Error localErr(Error err) { return MakeError<localError>(std::move(err)); }

// No body byte for the stall time-out; wrapped as "<address>: download stalled".
inline const Sentinel ErrStalled{"download stalled"};

enum class Class { TryAgain, DropAddress, GiveUp };

// What a failed attempt means: cancellation gives up; a status below 500 other than 408, 425 and
// 429 drops the address, other statuses try again; other local failures give up; the rest tries again.
Class classify(const Error& err);

// Host and port of an address as written, without user information, for log lines.
std::string_view hostOf(std::string_view address);

// The StatusError of a response to a request for address, with its Retry-After understood.
Error statusError(std::string_view address, const net::Response& resp);

// A Retry-After value: whole seconds (0 or more), else an HTTP date (IMF-fixdate, RFC 850 or
// asctime) as the time left until then (may be negative); zero when neither.
Duration parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

// The walk over one item's candidate addresses: pick the next live one, drop dead ones, count
// back-offs. It belongs to one call (one item or one document).
class Rotation {
 public:
  explicit Rotation(std::vector<std::string> candidates);

  struct Pick {
    const std::string* address;
    bool repeat;  // tried before: the caller backs off first
  };
  // From the current position, cyclically, the first live candidate, which becomes current and is
  // marked tried; nullopt when every candidate is dead.
  std::optional<Pick> pick();
  // The candidate pick would choose, without changing anything; null when none is left.
  const std::string* peek() const;
  // After a failed attempt that does not end the call: drops the current candidate when c says so,
  // and moves the position one step on.
  void failed(Class c);
  // Counts one more back-off and returns the count (1 for the first).
  int nextBackoff() { return ++backoffs_; }

 private:
  struct candidate {
    std::string address;
    bool tried = false, dead = false;
  };
  std::optional<size_t> next() const;
  std::vector<candidate> c_;
  size_t pos_ = 0;
  int backoffs_ = 0;
};

}  // namespace ovl::download
