// Handing over to a new launcher process: starting it in a process group of its own and watching
// it for a moment, the hand-over arguments, and the new process waiting for the old one to end.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovl::selfupdate {

// A started launcher process. A background task waits for it and keeps the result; the process
// outlives this handle (and this process).
class Restart {
 public:
  struct Exit {
    bool Exited = false;
    Error Err;  // why it ended; set whenever Exited is
  };

  int Pid() const { return pid_; }
  // Waits up to d for the process to end. Any end counts as a failed start: the wait's error, or
  // "exited with code %d".
  Exit ExitedWithin(std::chrono::milliseconds d) const;

 private:
  friend Result<Restart> Start(const std::filesystem::path& exe, std::vector<std::string> args);
  struct Done;
  Restart(int pid, std::shared_ptr<Done> done) : pid_(pid), done_(std::move(done)) {}
  int pid_ = 0;
  std::shared_ptr<Done> done_;
};

// Starts exe with args in exe's folder, leading a new process group.
Result<Restart> Start(const std::filesystem::path& exe, std::vector<std::string> args);

// "--wait-pid=<this process>" and "--updated-from=<previous>".
std::vector<std::string> RestartArgs(std::string_view previous);

struct HandOver {
  int WaitPid = 0;            // 0: nothing to wait for
  std::string UpdatedFrom{};  // the version this one replaced; empty when it was no update
  std::vector<std::string> Rest{};
};
// Takes the hand-over arguments out of the command line (without the program name).
HandOver ParseArgs(std::span<const std::string> args);

// Whether the process pid is gone, waiting up to limit for it to end. Ids that are not positive and
// this process's own id count as gone.
bool WaitForExit(int pid, std::chrono::milliseconds limit);

}  // namespace ovl::selfupdate
