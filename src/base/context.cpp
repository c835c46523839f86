/*
 * Keeps one shared state per cancellable context and links the states into a tree. A child holds
 * its parent strongly, while the parent's callback, the timer and the cancel functions hold the
 * child weakly, so a context nobody uses goes away by itself. Explicit cancels, timers, parents
 * and late deadline checks all end in contextState::cancel, where the first caller wins, sleepers
 * wake and the callbacks run outside the lock.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ovl {
namespace detail {

struct contextState : std::enable_shared_from_this<contextState> {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};  // written under mu; read without it by the deadline check
  Error err, cause;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 0;
  uint64_t passed = 0;  // cancel() is done with every callback whose id is at most this
  // The thread that won cancel() and runs the callbacks; unregister compares against it so that it
  // does not wait for itself.
  std::thread::id runner;
  std::condition_variable runningCv;

  std::shared_ptr<contextState> parent;
  uint64_t parentReg = 0;
  uint64_t timer = 0;

  // Leaves the parent's callback table before the members go. The last reference can drop inside
  // the parent's own callback, on the cancelling thread; the runner check in unregister keeps that
  // from deadlocking.
  ~contextState() {
    if (timer) StopTimer(timer);
    if (parent && parentReg) parent->unregister(parentReg);
  }

  bool expired() {
    // Notices a passed deadline even when the timer has not fired yet. The cancel then happens
    // here, so a mere Done() or Err() can run callbacks on the calling thread and must not be
    // called with mu held.
    if (deadline && !done && Clock::now() >= *deadline) {
      cancel(ErrDeadlineExceeded, Error());
    }
    std::lock_guard lk(mu);
    return done;
  }

  void cancel(Error e, Error c) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      // Later cancels change nothing: the first error and cause stay.
      if (done) return;
      done = true;
      err = std::move(e);
      cause = c ? std::move(c) : err;
      // The callbacks are taken out under the lock but run without it, because they may lock mu
      // again; a child's callback does so to read err and cause.
      cbs.swap(callbacks);
      runner = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) {
      fn();
      // Destroys what the callback captured before passed moves on, so a waiting unregister
      // returns only after the captures are gone too.
      fn = nullptr;
      {
        std::lock_guard lk(mu);
        passed = id;
      }
      runningCv.notify_all();
    }
    {
      std::lock_guard lk(mu);
      // Releases waiters whose id was not in the batch, such as one already removed.
      passed = UINT64_MAX;
    }
    runningCv.notify_all();
  }

  // Returns 0 when already cancelled (the caller then runs fn itself).
  uint64_t registerCallback(std::function<void()>& fn) {
    // Checking done and inserting under one lock means a callback is either in the table that
    // cancel() takes or refused here. On refusal fn has not been moved from, so the caller can
    // still run it.
    std::lock_guard lk(mu);
    if (done) return 0;
    uint64_t id = ++nextId;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void unregister(uint64_t id) {
    std::unique_lock lk(mu);
    if (callbacks.erase(id)) return;
    // Taken out by cancel() but perhaps not run yet: wait until cancel() is past it, so the
    // callback neither runs nor is running once this returns.
    if (done && std::this_thread::get_id() != runner) runningCv.wait(lk, [&] { return passed >= id; });
  }
};

}  // namespace detail

using detail::contextState;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::Release() {
  if (state_ && id_) state_->unregister(id_);
  state_.reset();
  id_ = 0;
}

bool Context::Done() const { return state_ && state_->expired(); }

Error Context::Err() const {
  if (!Done()) return {};
  std::lock_guard lk(state_->mu);
  return state_->err;
}

Error Context::Cause() const {
  if (!Done()) return {};
  std::lock_guard lk(state_->mu);
  return state_->cause;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_ ? state_->deadline : std::nullopt; }

Error Context::Sleep(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

Error Context::WaitUntil(Clock::time_point t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return {};
  }
  {
    std::unique_lock lk(state_->mu);
    // Wakes at the earlier of the two times: with t in 10 s and a deadline in 4 s it sleeps 4 s,
    // and Err() below then reports the deadline without needing the timer.
    auto until = state_->deadline && *state_->deadline < t ? *state_->deadline : t;
    state_->cv.wait_until(lk, until, [&] { return state_->done.load(); });
  }
  if (Error e = Err()) return e;
  // A deadline earlier than t ends the wait above; the context is then expired.
  return {};
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return {};
  if (Done()) {
    fn();
    return {};
  }
  uint64_t id = state_->registerCallback(fn);
  // The context was cancelled between the Done() check and the registration.
  if (id == 0) {
    fn();
    return {};
  }
  return CancelRegistration(state_, id);
}

struct ContextFactory {
  static std::shared_ptr<contextState> child(const Context& parent, std::optional<Clock::time_point> deadline) {
    auto s = std::make_shared<contextState>();
    auto p = parent.state_;
    // A child never outlasts its parent's deadline: a parent with 5 s left and a requested 30 s
    // give 5 s.
    if (p && p->deadline && (!deadline || *p->deadline < *deadline)) deadline = p->deadline;
    s->deadline = deadline;
    if (p) {
      std::weak_ptr<contextState> weak = s;
      // The raw parent pointer is valid here because this function runs only from the parent's own
      // cancel().
      std::function<void()> fn = [weak, p = p.get()] {
        if (auto c = weak.lock()) {
          Error e, cause;
          {
            std::lock_guard lk(p->mu);
            e = p->err;
            cause = p->cause;
          }
          c->cancel(e, cause);
        }
      };
      uint64_t id = p->registerCallback(fn);
      if (id == 0) {
        fn = nullptr;
        // The parent is already cancelled, so the child is born finished, with no registration and
        // no timer. Its own mu is not needed, as no other thread can see it yet.
        std::lock_guard lk(p->mu);
        s->done = true;
        s->err = p->err;
        s->cause = p->cause;
      } else {
        s->parent = p;
        s->parentReg = id;
      }
    }
    if (deadline && !s->done) {
      std::weak_ptr<contextState> weak = s;
      s->timer = AfterFunc(*deadline - Clock::now(), [weak] {
        if (auto c = weak.lock()) c->cancel(ErrDeadlineExceeded, Error());
      });
    }
    return s;
  }
  static Context make(std::shared_ptr<contextState> s) { return Context(std::move(s)); }
};

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = ContextFactory::child(parent, std::nullopt);
  std::weak_ptr<contextState> weak = s;
  return {ContextFactory::make(s), [weak](Error cause) {
            if (auto c = weak.lock()) c->cancel(ErrCanceled, std::move(cause));
          }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  std::optional<Clock::time_point> d;
  // time_point::max() stands for no deadline, which is how WithCancel gets a context without a
  // timer unless the parent has a deadline.
  if (deadline != Clock::time_point::max()) d = deadline;
  auto s = ContextFactory::child(parent, d);
  std::weak_ptr<contextState> weak = s;
  return {ContextFactory::make(s), [weak] {
            if (auto c = weak.lock()) c->cancel(ErrCanceled, Error());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace ovl
