// Errors as values: a message, an optional chain of causes, sentinels compared by identity.
// is() and as<Kind>() look along the whole chain; Errorf builds wrapped errors Go-style.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovl {

class ErrorBase;
class Sentinel;

// A nullable handle to an error; a default-constructed Error means "no error".
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> e) : e_(std::move(e)) {}
  Error(const Sentinel& s);  // NOLINT(google-explicit-constructor): sentinels convert freely

  // A new error with its own identity, like a plain message error.
  static Error New(std::string message);

  explicit operator bool() const { return e_ != nullptr; }
  std::string Message() const;
  std::span<const Error> Unwrap() const;
  const ErrorBase* get() const { return e_.get(); }

  // Identity, not message equality.
  friend bool operator==(const Error& a, const Error& b) { return a.e_ == b.e_; }

 private:
  std::shared_ptr<const ErrorBase> e_;
};

// One link of an error chain. Kinds derive from it and are found with as<Kind>().
class ErrorBase {
 public:
  constexpr ErrorBase() = default;
  virtual constexpr ~ErrorBase() = default;
  virtual std::string Message() const = 0;
  virtual std::span<const Error> Unwrap() const { return {}; }
};

// A process-wide error compared by identity (context cancellation, "insecure URL", ...).
class Sentinel final : public ErrorBase {
 public:
  explicit constexpr Sentinel(const char* message) : message_(message) {}
  std::string Message() const override { return message_; }

 private:
  const char* message_;
};

// The end of a stream, where it may end and where it may not.
inline const Sentinel ErrEOF{"EOF"};
inline const Sentinel ErrUnexpectedEOF{"unexpected EOF"};

template <class Kind, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const Kind>(std::forward<Args>(args)...));
}

// True when target (compared by identity) is err or anywhere along its causes.
bool is(const Error& err, const Error& target);

// The first link of the chain that is a Kind, or null.
template <class Kind>
const Kind* as(const Error& err) {
  if (!err) return nullptr;
  if (auto* k = dynamic_cast<const Kind*>(err.get())) return k;
  for (const Error& c : err.Unwrap())
    if (auto* k = as<Kind>(c)) return k;
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Converts a Result<void> or an Error into an Error (null when fine).
inline Error ErrOf(const Result<void>& r) { return r ? Error() : r.error(); }

}  // namespace ovl
