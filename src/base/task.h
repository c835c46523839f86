// Coroutines for work that mostly waits (downloads): many of them share a few threads, so that
// waiting for the network costs no thread of its own and no thread switch per wait.
//
// The rule for parameters of a coroutine function: a coroutine keeps its parameters in its frame,
// but a reference parameter keeps only the reference, and the caller's temporary or local may be
// gone when the coroutine resumes after a suspension. So a coroutine takes Context, strings,
// errors and other values by value (a Context copy is cheap and shares the cancellation). A
// reference is right only for what the awaiting caller owns and keeps until the task ends: its
// out-parameters, and state of an owner that outlives every task it starts (the same holds for
// `this` of a member coroutine). Awaitables follow it too: they copy what they keep.
#pragma once

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"

namespace ovl {

// A fixed set of threads resuming posted coroutines in turn. A post wakes a thread only when
// one is idle; busy ones take the queue's next without sleeping. With no threads of its own, the
// caller lends one through Run.
class ThreadPool {
 public:
  // Each thread runs start first (naming it, setting its priority).
  explicit ThreadPool(size_t threads, std::function<void()> start = {});
  // Stops and joins the threads; nothing may be posted any more.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  void Post(std::coroutine_handle<> h);
  // Resumes posted coroutines on the calling thread until Stop and an empty queue.
  void Run();
  // Ends every Run, and the threads, once the queue is empty.
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::coroutine_handle<>> queue_;
  size_t idle_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// A lazily started coroutine returning T. Awaited by another task it runs on that task's
// pool; at the top it is started with Start.
template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type;
  using handle = std::coroutine_handle<promise_type>;

  struct promise_type {
    std::optional<T> value;
    std::coroutine_handle<> continuation;
    ThreadPool* executor = nullptr;  // where it continues after a wait
    std::function<void()> onDone;

    Task get_return_object() { return Task(handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct finalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(handle h) noexcept {
        promise_type& p = h.promise();
        if (p.continuation) return p.continuation;
        // The owner may destroy the frame as soon as it hears: nothing of it is touched after.
        auto done = std::move(p.onDone);
        if (done) done();
        return std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    finalAwaiter final_suspend() noexcept { return {}; }
    void return_value(T v) { value = std::move(v); }
    void unhandled_exception() { std::terminate(); }
  };

  Task(Task&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> caller) noexcept {
    h_.promise().continuation = caller;
    h_.promise().executor = caller.promise().executor;
    return h_;
  }
  T await_resume() { return std::move(*h_.promise().value); }

  // Runs the task on pool; done is called on its last thread when it has finished.
  void Start(ThreadPool& pool, std::function<void()> done) {
    h_.promise().executor = &pool;
    h_.promise().onDone = std::move(done);
    pool.Post(h_);
  }
  // The result of a finished task.
  T Get() { return std::move(*h_.promise().value); }

 private:
  explicit Task(handle h) : h_(h) {}
  handle h_;
};

// Runs the task on the calling thread and returns its result.
template <class T>
T RunHere(Task<T> task) {
  ThreadPool here(0);
  task.Start(here, [&here] { here.Stop(); });
  here.Run();
  return task.Get();
}

// Suspends until the given arm function's callback is called: arm(resume) returns false when
// there is nothing to wait for, else true and calls resume once, later, from any thread.
template <class Arm>
class WhenReady {
 public:
  explicit WhenReady(Arm arm) : arm_(std::move(arm)) {}
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    ThreadPool* ex = h.promise().executor;
    return arm_([ex, h] { ex->Post(h); });
  }
  void await_resume() const noexcept {}

 private:
  Arm arm_;
};

// Waits for d or the end of ctx, whichever comes first, and returns ctx's error.
class SleepFor {
 public:
  SleepFor(Context ctx, Clock::duration d) : ctx_(std::move(ctx)), d_(d) {}
  bool await_ready() const { return d_ <= Clock::duration::zero() || ctx_.Done(); }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    auto st = std::make_shared<state>();
    st_ = st;
    ThreadPool* ex = h.promise().executor;
    auto fire = [st, ex, h] {
      if (!st->fired.exchange(true)) ex->Post(h);
    };
    // Held while arming: the coroutine may continue on another thread before this returns.
    std::lock_guard lk(st->mu);
    st->timer = AfterFunc(d_, fire);
    st->reg = ctx_.OnCancel(fire);
    return true;
  }
  Error await_resume() {
    if (auto st = st_) {
      std::lock_guard lk(st->mu);
      StopTimer(st->timer);
      st->reg.Release();
    }
    return ctx_.Err();
  }

 private:
  struct state {
    std::atomic<bool> fired{false};
    std::mutex mu;
    uint64_t timer = 0;
    CancelRegistration reg;
  };
  Context ctx_;
  Clock::duration d_;
  std::shared_ptr<state> st_;
};

}  // namespace ovl
