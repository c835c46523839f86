#include "app/progress.h"

#include <utility>

namespace ovl::app {

void ProgressThrottle::Offer(const launcher::Event& e) {
  std::unique_lock lk(mu_);
  if (closed_) return;
  if (last_ && *last_ == e) {
    // Whatever was held is older than this, which the page already shows.
    held_.reset();
    return;
  }
  const auto now = now_();
  const bool newStep = !last_ || last_->Stage != e.Stage || last_->Label != e.Label;
  if (newStep || e.Fraction >= 1 || now - lastAt_ >= interval_) {
    held_.reset();
    lastAt_ = now;
    return sendLocked(lk, e);
  }
  held_ = e;
  if (timer_ == 0) timer_ = AfterFunc(interval_ - (now - lastAt_), [this] { fire(); });
}

void ProgressThrottle::fire() {
  std::unique_lock lk(mu_);
  timer_ = 0;
  if (closed_ || !held_) return;
  auto e = std::move(*held_);
  held_.reset();
  lastAt_ = now_();
  sendLocked(lk, std::move(e));
}

void ProgressThrottle::Close() {
  uint64_t timer;
  {
    std::unique_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    timer = std::exchange(timer_, 0);
    if (held_) {
      auto e = std::move(*held_);
      held_.reset();
      sendLocked(lk, std::move(e));
    }
  }
  // Outside mu_: a firing timer waits for it, and StopTimer waits for the timer.
  if (timer) StopTimer(timer);
  // A send that a timer began before the close ends before the caller goes on to its final state.
  std::lock_guard drained(sendMu_);
}

void ProgressThrottle::sendLocked(std::unique_lock<std::mutex>& lk, launcher::Event e) {
  last_ = e;
  std::lock_guard order(sendMu_);
  lk.unlock();
  send_(e);
}

}  // namespace ovl::app
