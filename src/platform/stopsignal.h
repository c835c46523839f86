// Waiting for the end of a windowless run: a request from inside the process, or a terminal's
// Ctrl+C, a hang-up or a termination request.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace ovl::platform {

// Takes SIGINT, SIGTERM and SIGHUP away from their default action for the calling thread and the
// threads it starts later. A program whose libraries start threads before main calls it before
// they run, since one such thread with the signals open would let Ctrl+C end the process outright.
Result<void> BlockStopSignals();

class StopWaiter {
 public:
  // Blocks the stop signals (BlockStopSignals) and receives them from then on; call it before any
  // thread starts, unless they were blocked earlier.
  static Result<StopWaiter> Make();
  StopWaiter(StopWaiter&&) noexcept;
  StopWaiter& operator=(StopWaiter&&) noexcept;
  ~StopWaiter();

  // Ends Wait; safe from any thread.
  void Stop();
  // Blocks until Stop or one of the signals; "" after Stop, else the signal's name. Each Stop ends
  // one Wait.
  std::string Wait();

 private:
  struct State;
  explicit StopWaiter(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ovl::platform
