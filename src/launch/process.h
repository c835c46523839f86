// The game process: attached, with its output read line by line into the log file and a callback
// and a handle that reports its end; or detached, writing straight into the log file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/timer.h"
#include "launch/command.h"
#include "launch/game.h"
#include "platform/fs.h"
#include "platform/poller.h"
#include "platform/process.h"

namespace ovl::launch {

// Longest game output line kept; longer ones are cut and marked.
inline constexpr size_t kGameLineLimit = 4 << 20;

struct StartOptions {
  // Called with each output line, one call at a time, from the reader threads.
  std::function<void(const std::string&)> OnLine;
  // Created or truncated; empty for none. A log that cannot be created is done without.
  std::filesystem::path LogFile;
};

// An attached game, in a process group of its own so that a terminal's Ctrl+C reaches only the
// launcher. Destroying the handle of a running game kills it, unless it was released.
class GameProcess final : public Game {
  struct Key {
    explicit Key() = default;
  };

 public:
  GameProcess(Key, platform::Process proc, platform::File log, StartOptions opts, platform::Poller outWake,
              platform::Poller errWake);
  ~GameProcess() override;
  int PID() const override { return pid_; }
  void Wait() override;
  // Whether the game has ended, both streams have been read and the log file is closed.
  bool Done() const;
  int ExitCode() const override;
  // The result of waiting for the process; valid once done.
  Error Err() const;
  Clock::time_point Started() const override { return started_; }
  Result<void> Kill() override;
  // The readers stop at once (a line they hold in part is delivered as it is); what the game writes
  // after that reaches the log file through a copying process of its own, "cat", so that the game
  // never writes into a pipe nobody reads, whether or not the launcher is still there.
  void Release() override;

 private:
  friend Result<std::unique_ptr<GameProcess>> Start(const Command& cmd, StartOptions opts);
  void handle(std::string line);
  void run(platform::File out, platform::File err);
  void handOver(platform::File out, platform::File err);

  platform::Process proc_;  // mu_ once the waiter runs: a release hands it to a thread that only reaps
  const int pid_;
  Clock::time_point started_;
  StartOptions opts_;

  std::mutex lineMu_;  // the line handler's: the log file and OnLine
  platform::File log_;

  // Each reader waits on its own poller, which a release wakes.
  platform::Poller outWake_, errWake_;
  std::atomic<bool> released_{false};

  mutable std::mutex mu_;
  std::condition_variable doneCv_;
  bool done_ = false;
  int exitCode_ = 0;
  Error err_;

  std::thread waiter_;
};

// Starts the command with its output read as lines. Java that cannot be started gives the process
// layer's error.
Result<std::unique_ptr<GameProcess>> Start(const Command& cmd, StartOptions opts);

// Starts the command in a process group of its own with both output streams in the log file, so
// that it runs on after the launcher has quit. A log that cannot be created is an error; nothing is
// started then.
Result<void> StartDetached(const Command& cmd, const std::filesystem::path& logFile);

}  // namespace ovl::launch
