// Processes that are not our children: this process's own id, and waiting for another process
// (a previous instance of this program, say) to end.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/timer.h"

namespace ovl::platform {

// The id of the calling process.
int CurrentProcessID();

// Another process, held by a handle of its own so that a later reuse of its id is not mistaken
// for it.
class OtherProcess {
 public:
  // Fails when no process has that id ("no such process") or it cannot be opened.
  static Result<OtherProcess> Open(int pid);

  OtherProcess(OtherProcess&&) noexcept;
  OtherProcess& operator=(OtherProcess&&) noexcept;
  ~OtherProcess();

  // Waits until the process has ended or limit has passed; true when it ended.
  bool WaitExit(Clock::duration limit);

 private:
  struct State;
  explicit OtherProcess(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace ovl::platform
