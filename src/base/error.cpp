/*
 * Implements the error handle and the search through its causes. A handle wraps either a shared,
 * heap-made error or a sentinel, and comparison is by the address of the object, so two errors
 * with the same text differ.
 */
#include "base/error.h"

namespace ovl {
namespace {

class plainError final : public ErrorBase {
 public:
  explicit plainError(std::string m) : message_(std::move(m)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

}  // namespace

// Sentinels live for the whole program; the handle shares no ownership of them.
Error::Error(const Sentinel& s) : e_(std::shared_ptr<const ErrorBase>(), &s) {}

Error Error::New(std::string message) { return MakeError<plainError>(std::move(message)); }

std::string Error::Message() const { return e_ ? e_->Message() : std::string(); }

std::span<const Error> Error::Unwrap() const { return e_ ? e_->Unwrap() : std::span<const Error>(); }

bool is(const Error& err, const Error& target) {
  // Null matches only null.
  if (!err || !target) return !err && !target;
  if (err.get() == target.get()) return true;
  // Depth first through each cause, so an error with several causes is searched in full.
  for (const Error& c : err.Unwrap())
    if (is(c, target)) return true;
  return false;
}

}  // namespace ovl
