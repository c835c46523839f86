/*
 * Stores each added line twice under mu_: in the history that backlog copies, and in the pending
 * batch. The flusher thread runs loop, sleeps until due_ and hands the batch to the callback
 * through send. due_ is both the deadline and the sign that a batch is scheduled.
 */
#include "app/console.h"

#include <chrono>
#include <utility>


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

std::unique_ptr<Console> NewConsole(Console::FlushFunc flush) { return std::make_unique<Console>(std::move(flush)); }

Console::Console(FlushFunc flush) : flush_(std::move(flush)), flusher_([this] { loop(); }) {}

Console::~Console() {
  {
    // Set under the lock, or loop could test stop_, miss the notification and sleep on while join
    // waits.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  flusher_.join();
}

void Console::add(std::string source, std::string text) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  LogLine line{std::move(source), std::move(text), now};
  std::lock_guard lk(mu_);
  lines_.push_back(line);
  if (lines_.size() > kConsoleHistory) lines_.pop_front();
  pending_.push_back(std::move(line));
  // The first line of a batch fixes the deadline: lines at 0, 50 and 100 ms leave together at 120
  // ms. Later lines do not postpone it.
  if (!due_) {
    due_ = Clock::now() + kConsoleBatch;
    cv_.notify_all();
  }
}

void Console::loop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (!due_) {
      cv_.wait(lk);
      continue;
    }
    if (Clock::time_point at = *due_; Clock::now() < at) {
      cv_.wait_until(lk, at);  // a copy: send() may take the batch meanwhile
      continue;
    }
    // send takes mu_ itself, and the mutex is not recursive.
    lk.unlock();
    send();
    lk.lock();
  }
}

void Console::send() {
  std::vector<LogLine> batch;
  {
    std::lock_guard lk(mu_);
    batch.swap(pending_);
    due_.reset();
  }
  if (!batch.empty() && flush_) flush_(std::move(batch));
}

std::vector<LogLine> Console::backlog() const {
  std::lock_guard lk(mu_);
  return {lines_.begin(), lines_.end()};
}

void Console::clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

}  // namespace ovl::app
