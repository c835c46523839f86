// The receiving rate of a download, smoothed over a sliding window of samples of its byte count,
// and how long the count has stood still.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "base/timer.h"

namespace ovl::download {

class RateMeter {
 public:
  explicit RateMeter(Clock::duration window = std::chrono::seconds(3)) : window_(window) {}

  // The running count of received bytes as it stood at `at`; samples come in time order.
  void Add(Clock::time_point at, int64_t received);
  // Bytes per second over the window (over what there is of it while it fills); 0 without two samples.
  double Rate() const;

 private:
  struct sample {
    Clock::time_point at;
    int64_t received;
  };
  Clock::duration window_;
  std::deque<sample> samples_;
};

}  // namespace ovl::download
