// The handle of a started game that the launcher watches: its end, exit code and start time.
#pragma once

#include "base/error.h"
#include "base/timer.h"

namespace ovl::launch {

class Game {
 public:
  virtual ~Game() = default;
  virtual int PID() const = 0;
  // Blocks until the process has ended and its output has been read to the end, or until it has
  // been released.
  virtual void Wait() = 0;
  // Valid after Wait returns; 0 when no exit status could be obtained, and after a release.
  virtual int ExitCode() const = 0;
  virtual Clock::time_point Started() const = 0;
  // Ends the process at once.
  virtual Result<void> Kill() = 0;
  // Stops watching a game that is to outlive the launcher: it runs on, its output still going into
  // the log file, and Wait returns without waiting for its end.
  virtual void Release() = 0;
};

}  // namespace ovl::launch
