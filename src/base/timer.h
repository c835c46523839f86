// One process-wide timer thread for short callbacks such as context deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace ovl {

using Clock = std::chrono::steady_clock;

// Runs fn once on the timer thread after d. Callbacks must not block: every deadline waits behind them.
uint64_t AfterFunc(Clock::duration d, std::function<void()> fn);

// Stops a timer; true when it had not started running. If its callback is running on
// another thread, waits for it to finish, so the callback's captures may be released afterwards.
bool StopTimer(uint64_t id);

}  // namespace ovl
