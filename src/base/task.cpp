#include "base/task.h"

namespace ovl {

ThreadPool::ThreadPool(size_t threads, std::function<void()> start) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this, start] {
      if (start) start();
      Run();
    });
}

ThreadPool::~ThreadPool() {
  Stop();
  for (auto& t : threads_) t.join();
}

// Notified under the lock: the coroutine may be taken, run to its end and the pool destroyed
// as soon as the lock is let go.
void ThreadPool::Post(std::coroutine_handle<> h) {
  std::lock_guard lk(mu_);
  queue_.push_back(h);
  if (idle_ > 0) cv_.notify_one();
}

void ThreadPool::Stop() {
  std::lock_guard lk(mu_);
  stop_ = true;
  cv_.notify_all();
}

void ThreadPool::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    while (queue_.empty() && !stop_) {
      ++idle_;
      cv_.wait(lk);
      --idle_;
    }
    if (queue_.empty()) return;
    auto h = queue_.front();
    queue_.pop_front();
    lk.unlock();
    h.resume();
    lk.lock();
  }
}

}  // namespace ovl
