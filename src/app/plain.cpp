/*
 * Picks a plain sentence for an error by looking for known kinds in it. plainCause tries them in a
 * fixed order and leaves the wording to transport and start; an empty string means there is no
 * better wording, and forPlayer then uses the error's own message. Worded goes the other way and
 * puts chosen words in front of a cause.
 */
#include "app/plain.h"

#include <cctype>
#include <cerrno>

#include "base/context.h"
#include "base/format.h"
#include "base/url.h"
#include "download/retry.h"
#include "net/http.h"
#include "platform/fs.h"

namespace ovl::app {
namespace {

constexpr const char* kCheckNetwork = "check your internet connection and try again.";

// An address that does not parse or has no host is shown as it is, so the sentence still names
// something.
std::string hostIn(const std::string& address) {
  auto u = url::Parse(address);
  if (!u || u->Host.empty()) return address;
  return u->HostPort();
}

std::string transport(const net::TransportError& t) {
  using enum net::TransportError::Cause;
  const std::string host = hostIn(t.URL);
  // Tested before Why, so a timeout reads the same at whatever stage it struck.
  if (t.Timeout) return Sprintf("The server %s did not answer in time; %s", host, kCheckNetwork);
  switch (t.Why) {
    case kLookup:
      return Sprintf("The server %s could not be found; %s", host, kCheckNetwork);
    case kConnect:
      return Sprintf("The server %s could not be reached; %s", host, kCheckNetwork);
    case kSecure:
      return Sprintf("The server %s could not prove its identity; check your computer's date and time, then try again.",
                     host);
    case kDropped:
      return Sprintf("The connection to %s was cut off; %s", host, kCheckNetwork);
    case kOther:
      break;
  }
  // Reached for kOther; plainCause returns this empty text at once and tries no further kinds.
  return "";
}

std::string start(const platform::PathError& p) {
  switch (p.Code) {
    case ENOENT:
    case ENOTDIR:
      return Sprintf("There is no program at %s; check the path and try again.", p.Path);
    case EACCES:
    case EPERM:
    case ENOEXEC:
      return Sprintf("The file at %s cannot be run as a program; check that it is the right file.", p.Path);
    default:
      return "";
  }
}

class wordedError final : public ErrorBase {
 public:
  wordedError(std::string shown, Error cause) : shown_(std::move(shown)), cause_(std::move(cause)) {}
  std::string Message() const override { return shown_; }
  // The span points at the cause_ member, so it is valid only while this error exists.
  std::span<const Error> Unwrap() const override { return {&cause_, 1}; }

 private:
  std::string shown_;
  Error cause_;
};

}  // namespace

Error Worded(std::string shown, Error cause) { return MakeError<wordedError>(std::move(shown), std::move(cause)); }

std::string plainCause(const Error& err) {
  if (!err) return "";
  if (auto* t = as<net::TransportError>(err)) return transport(*t);
  // A status below 500 is not worded here: a 404 falls through to the checks below.
  if (auto* s = as<download::StatusError>(err); s && s->Code >= 500)
    return Sprintf("The server %s has a problem right now (%s); try again in a few minutes.", hostIn(s->URL),
                   s->Status);
  if (is(err, platform::ErrDiskFull)) return "The disk is full; free some space and try again.";
  // Path errors from other operations get no sentence, since the wording speaks of a program.
  if (auto* p = as<platform::PathError>(err); p && p->Op == "start") return start(*p);
  // Comes after the transport check, which can name the server; this sentence cannot.
  if (is(err, ErrDeadlineExceeded)) return Sprintf("The server did not answer in time; %s", kCheckNetwork);
  return "";
}

std::string forPlayer(const Error& err) {
  std::string plain = plainCause(err);
  return plain.empty() ? err.Message() : plain;
}

std::string forPlayer(std::string_view prefix, const Error& err) {
  std::string plain = plainCause(err);
  if (plain.empty()) return std::string(prefix) + ": " + err.Message();
  // "Update failed" with the disk sentence gives "Update failed: the disk is full; ...". The cast
  // to unsigned char is needed because tolower is undefined for negative values.
  plain[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(plain[0])));
  return std::string(prefix) + ": " + plain;
}

}  // namespace ovl::app
