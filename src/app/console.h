// The console buffer: a bounded history of the launcher's, the game's and error lines, pushed to
// the page in batches (one event per 120 ms burst) so a chatty game cannot flood it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"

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

class console {
 public:
  using FlushFunc = std::function<void(std::vector<LogLine>)>;
  explicit console(FlushFunc flush) : flush_(std::move(flush)) {}
  ~console();
  console(const console&) = delete;
  console& operator=(const console&) = delete;

  // Records a line; never blocks on the page. Safe from any thread.
  void add(std::string source, std::string text);
  // Hands the pending batch to the flush callback, outside the lock; run by the batch timer.
  void send();
  std::vector<LogLine> backlog() const;
  // Forgets the history; lines already pending still reach the page.
  void clear();

 private:
  mutable std::mutex mu_;
  std::deque<LogLine> lines_;
  std::vector<LogLine> pending_;
  const FlushFunc flush_;
  uint64_t timer_ = 0;      // the pending batch timer, 0 when none
  uint64_t lastTimer_ = 0;  // the newest timer ever started, waited for on destruction
};

std::unique_ptr<console> newConsole(console::FlushFunc flush);

}  // namespace ovl::app
