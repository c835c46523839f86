// The console buffer: a bounded history of the launcher's, the game's and error lines, pushed to
// the page in batches (one event per 120 ms burst) so a chatty game cannot flood it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/timer.h"

namespace ovl::app {

struct LogLine {
  std::string Source;  // "launcher", "game" or "error"
  std::string Text;
  int64_t Time = 0;  // milliseconds since 1970-01-01 UTC
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

json::Ordered ToJSON(const LogLine& l);
json::Ordered ToJSON(const std::vector<LogLine>& lines);

inline constexpr size_t kConsoleHistory = 5000;
inline constexpr auto kConsoleBatch = std::chrono::milliseconds(120);

// Batches are flushed on the console's own thread: a slow page never holds up the process timer
// thread (context deadlines), and destruction waits for a flush in progress.
class Console {
 public:
  using FlushFunc = std::function<void(std::vector<LogLine>)>;
  explicit Console(FlushFunc flush);
  // Waits for a running flush; lines still pending are dropped. Must not run inside the flush.
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Records a line; never blocks on the page. Safe from any thread.
  void add(std::string source, std::string text);
  // Hands the pending batch to the flush callback, outside the lock; run by the flusher thread.
  void send();
  std::vector<LogLine> backlog() const;
  // Forgets the history; lines already pending still reach the page.
  void clear();

 private:
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LogLine> lines_;
  std::vector<LogLine> pending_;
  const FlushFunc flush_;
  std::optional<Clock::time_point> due_;  // when the pending batch goes out; none when no batch is scheduled
  bool stop_ = false;
  std::thread flusher_;  // last: started once everything above exists
};

std::unique_ptr<Console> NewConsole(Console::FlushFunc flush);

}  // namespace ovl::app
