#include "app/console.h"

#include <chrono>
#include <utility>

#include "base/timer.h"

namespace ovl::app {

json::Ordered ToJSON(const LogLine& l) {
  json::Ordered o = json::Ordered::object();
  o["source"] = l.Source;
  o["text"] = l.Text;
  o["time"] = l.Time;
  return o;
}

json::Ordered ToJSON(const std::vector<LogLine>& lines) {
  json::Ordered a = json::Ordered::array();
  for (const auto& l : lines) a.push_back(ToJSON(l));
  return a;
}

std::unique_ptr<console> newConsole(console::FlushFunc flush) { return std::make_unique<console>(std::move(flush)); }

console::~console() {
  uint64_t last;
  {
    std::lock_guard lk(mu_);
    last = lastTimer_;
  }
  // Waits for a batch being flushed right now, so the callback never outlives the buffer.
  if (last) StopTimer(last);
}

void console::add(std::string source, std::string text) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  LogLine line{std::move(source), std::move(text), now};
  std::lock_guard lk(mu_);
  lines_.push_back(line);
  if (lines_.size() > kConsoleHistory) lines_.pop_front();
  pending_.push_back(std::move(line));
  if (timer_ == 0) timer_ = lastTimer_ = AfterFunc(kConsoleBatch, [this] { send(); });
}

void console::send() {
  std::vector<LogLine> batch;
  uint64_t timer;
  {
    std::lock_guard lk(mu_);
    batch.swap(pending_);
    timer = std::exchange(timer_, 0);
  }
  // When called directly rather than by the timer, the timer has nothing left to do.
  if (timer) StopTimer(timer);
  if (!batch.empty() && flush_) flush_(std::move(batch));
}

std::vector<LogLine> console::backlog() const {
  std::lock_guard lk(mu_);
  return {lines_.begin(), lines_.end()};
}

void console::clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

}  // namespace ovl::app
