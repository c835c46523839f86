// The consumer's side of a transfer: waiting for the answer, then taking the body pieces that the
// network thread has buffered.
#include <cstring>

#include "net/http.h"
#include "net/loop.h"

namespace ovl::net {

using detail::errClientClosed;
using detail::errResponseClosed;
using detail::op;
using detail::transfer;

namespace detail {
namespace {
// One per thread, so takeSpare and keepSpare need no lock. It carries capacity from one body to a
// later one, not contents.
thread_local std::string spareBuffer;
}  // namespace

std::string takeSpare() { return std::move(spareBuffer); }

// Keeps the larger capacity: offered 4 KB while 512 KB is kept, it changes nothing.
void keepSpare(std::string&& buf) {
  if (buf.capacity() <= spareBuffer.capacity()) return;
  spareBuffer = std::move(buf);
  spareBuffer.clear();
}
}  // namespace detail

// Tests and stores under the lock that the network thread also takes, so an answer cannot slip in
// between and leave fn waiting. False means fn was not stored.
bool Call::WhenReady(std::function<void()> fn) {
  if (!r_.t_) return false;
  transfer& t = *r_.t_;
  std::lock_guard lk(t.mu);
  if (t.answered()) return false;
  t.onReady = std::move(fn);
  return true;
}

Result<Response> Call::Take() {
  auto t = r_.t_;
  if (!t) return Fail(errResponseClosed);
  std::unique_lock lk(t->mu);
  t->cv.wait(lk, [&] { return t->answered(); });
  // Tested before the headers, so a canceled call fails even when its headers had arrived.
  if (t->canceled) {
    lk.unlock();
    return Fail(t->ctx.Err() ? t->ctx.Err() : Error(errResponseClosed));
  }
  if (!t->headersDone) {
    Error err = t->err ? t->err : Error(errClientClosed);
    return Fail(err);
  }
  // The network thread is done with these once the headers are out.
  r_.Code = t->code;
  r_.Status = std::move(t->status);
  r_.Header = std::move(t->header);
  r_.URL = std::move(t->finalURL);
  lk.unlock();
  // The transfer moves out with the rest, so a second Take fails with errResponseClosed.
  return std::move(r_);
}

Response::Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    Close();
    Code = o.Code;
    Status = std::move(o.Status);
    Header = std::move(o.Header);
    URL = std::move(o.URL);
    t_ = std::move(o.t_);
    buf_ = std::move(o.buf_);
    offset_ = o.offset_;
  }
  return *this;
}
Response::~Response() { Close(); }

void Response::Close() {
  if (!t_) return;
  bool abort = false;
  {
    std::lock_guard lk(t_->mu);
    if (!t_->finished && !t_->canceled) {
      t_->canceled = true;
      abort = true;
    }
  }
  if (abort) t_->lp->post(op::abort, t_);
  t_->reg.Release();
  t_.reset();
  detail::keepSpare(std::move(buf_));
  buf_ = std::string();
  offset_ = 0;
}

bool Response::WhenReady(std::function<void()> fn) {
  if (!t_) return false;
  std::lock_guard lk(t_->mu);
  if (!t_->buf.empty() || t_->finished || t_->canceled) return false;
  t_->onReady = std::move(fn);
  return true;
}

Result<std::string_view> Response::Next() {
  if (!t_) return Fail(errResponseClosed);
  buf_.clear();
  offset_ = 0;
  transfer& t = *t_;
  std::unique_lock lk(t.mu);
  for (;;) {
    // Buffered bytes come before cancellation and errors, so what arrived ahead of a failure is
    // still delivered and the failure shows on a following call.
    if (!t.buf.empty()) {
      // Hands the emptied buf_ to the network thread and takes the full one without copying. The
      // returned view points into buf_, so it lasts until the next call of Next or Close.
      std::swap(t.buf, buf_);
      bool unpause = std::exchange(t.paused, false);
      lk.unlock();
      if (unpause) t.lp->post(op::unpause, t_);
      return std::string_view(buf_);
    }
    if (t.canceled) return Fail(t.ctx.Err() ? t.ctx.Err() : Error(errResponseClosed));
    if (t.finished) {
      if (t.err) return Fail(t.err);
      return std::string_view();
    }
    t.cv.wait(lk);
  }
}

Result<size_t> Response::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (offset_ >= buf_.size()) {
    auto piece = Next();
    if (!piece) return Fail(piece.error());
    if (piece->empty()) return size_t{0};
  }
  size_t n = std::min(buf.size(), buf_.size() - offset_);
  std::memcpy(buf.data(), buf_.data() + offset_, n);
  offset_ += n;
  return n;
}

// Bytes left over from Read count first. With a limit of 10 and pieces of 6 and 6, the second
// gives 4 and the transfer is closed; a body that ends sooner returns without Close.
Result<std::string> Response::ReadAll(size_t limit) {
  std::string out;
  if (offset_ < buf_.size()) {
    out.assign(buf_, offset_, std::min(limit, buf_.size() - offset_));
    offset_ = buf_.size();
  }
  while (out.size() < limit) {
    auto piece = Next();
    if (!piece) return Fail(piece.error());
    if (piece->empty()) return out;
    out.append(piece->substr(0, limit - out.size()));
  }
  Close();
  return out;
}

}  // namespace ovl::net
