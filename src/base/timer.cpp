#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace ovl {
namespace {

class timerQueue {
 public:
  uint64_t add(Clock::time_point at, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    uint64_t id = ++nextId_;
    auto it = byTime_.emplace(at, entry{id, std::move(fn)});
    byId_.emplace(id, it);
    // The thread sleeps until the earliest timer: only a new earliest one needs to wake it.
    if (it == byTime_.begin()) cv_.notify_all();
    return id;
  }

  bool stop(uint64_t id) {
    std::unique_lock lk(mu_);
    if (auto it = byId_.find(id); it != byId_.end()) {
      byTime_.erase(it->second);
      byId_.erase(it);
      return true;
    }
    if (std::this_thread::get_id() != thread_.get_id()) doneCv_.wait(lk, [&] { return running_ != id; });
    return false;
  }

 private:
  struct entry {
    uint64_t id;
    std::function<void()> fn;
  };

  [[noreturn]] void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (byTime_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = byTime_.begin();
      if (Clock::time_point at = first->first; Clock::now() < at) {
        cv_.wait_until(lk, at);  // a copy: stop() may erase the entry meanwhile
        continue;
      }
      entry e = std::move(first->second);
      byId_.erase(e.id);
      byTime_.erase(first);
      running_ = e.id;
      lk.unlock();
      e.fn();
      e.fn = nullptr;  // captures are released before a waiting stop() returns
      lk.lock();
      running_ = 0;
      doneCv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, doneCv_;
  std::multimap<Clock::time_point, entry> byTime_;
  std::map<uint64_t, std::multimap<Clock::time_point, entry>::iterator> byId_;
  uint64_t nextId_ = 0, running_ = 0;
  std::thread thread_;
};

// Never destroyed: timers may be stopped by static objects during exit.
timerQueue& queue() {
  static auto* q = new timerQueue;
  return *q;
}

}  // namespace

uint64_t AfterFunc(Clock::duration d, std::function<void()> fn) { return queue().add(Clock::now() + d, std::move(fn)); }

bool StopTimer(uint64_t id) { return queue().stop(id); }

}  // namespace ovl
