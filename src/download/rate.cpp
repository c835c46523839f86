#include "download/rate.h"

namespace ovl::download {

void RateMeter::Add(Clock::time_point at, int64_t received) {
  samples_.push_back({at, received});
  // The oldest sample kept is the last one at or before the window's start, so the window is spanned whole.
  while (samples_.size() >= 2 && at - samples_[1].at >= window_) samples_.pop_front();
}

double RateMeter::Rate() const {
  if (samples_.size() < 2) return 0;
  const sample &from = samples_.front(), &to = samples_.back();
  const double seconds = std::chrono::duration<double>(to.at - from.at).count();
  if (seconds <= 0 || to.received <= from.received) return 0;
  return static_cast<double>(to.received - from.received) / seconds;
}

}  // namespace ovl::download
