#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace ovl {
namespace {

using namespace std::chrono_literals;

// A gate opened from outside: awaiting tasks hold no thread until it opens.
class gate {
 public:
  bool arm(std::function<void()> resume) {
    std::lock_guard lk(mu_);
    if (open_) return false;
    waiters_.push_back(std::move(resume));
    return true;
  }
  void open() {
    std::vector<std::function<void()>> w;
    {
      std::lock_guard lk(mu_);
      open_ = true;
      w.swap(waiters_);
    }
    for (auto& f : w) f();
  }
  size_t waiting() {
    std::lock_guard lk(mu_);
    return waiters_.size();
  }

 private:
  std::mutex mu_;
  bool open_ = false;
  std::vector<std::function<void()>> waiters_;
};

Task<int> add(int a, int b) { co_return a + b; }

Task<int> sum(int n) {
  int s = 0;
  for (int i = 0; i < n; ++i) s += co_await add(i, 1);
  co_return s;
}

TEST(Task, NestedTasksReturnTheirValues) { EXPECT_EQ(RunHere(sum(100)), 5050); }

Task<int> waitAt(gate& g, std::atomic<int>& passed) {
  co_await WhenReady([&](auto resume) { return g.arm(std::move(resume)); });
  co_return ++passed;
}

TEST(Task, WaitingTasksHoldNoThread) {
  // Fifty tasks on two threads all reach the gate: none of them blocks a thread there.
  gate g;
  std::atomic<int> passed{0};
  std::vector<Task<int>> tasks;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  {
    ThreadPool pool(2);
    for (int i = 0; i < 50; ++i) {
      tasks.push_back(waitAt(g, passed));
      tasks.back().Start(pool, [&] {
        std::lock_guard lk(mu);
        ++done;
        cv.notify_all();
      });
    }
    for (int i = 0; i < 500 && g.waiting() < 50; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(g.waiting(), 50u);
    EXPECT_EQ(passed.load(), 0);
    g.open();
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return done == 50; }));
  }
  std::set<int> results;
  for (auto& t : tasks) results.insert(t.Get());
  EXPECT_EQ(results.size(), 50u);  // every task passed once
  EXPECT_EQ(*results.rbegin(), 50);
}

TEST(Task, ReadyAwaitContinuesAtOnce) {
  gate g;
  g.open();
  std::atomic<int> passed{0};
  EXPECT_EQ(RunHere(waitAt(g, passed)), 1);
}

TEST(Task, ThreadPoolRunsStartOnEachThread) {
  std::mutex mu;
  std::set<std::thread::id> started;
  {
    ThreadPool pool(3, [&] {
      std::lock_guard lk(mu);
      started.insert(std::this_thread::get_id());
    });
  }
  EXPECT_EQ(started.size(), 3u);
}

Task<Error> sleepTask(const Context& ctx, Clock::duration d) { co_return co_await SleepFor(ctx, d); }

TEST(Task, SleepForWaitsItsTime) {
  auto start = Clock::now();
  EXPECT_FALSE(RunHere(sleepTask(Context(), 50ms)));
  EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(Task, SleepForEndsWithTheContext) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  auto start = Clock::now();
  Error err = RunHere(sleepTask(ctx, 30s));
  canceller.join();
  EXPECT_TRUE(is(err, ErrCanceled));
  EXPECT_LT(Clock::now() - start, 5s);
  // An ended context or no time at all: no wait.
  EXPECT_TRUE(is(RunHere(sleepTask(ctx, 30s)), ErrCanceled));
  EXPECT_FALSE(RunHere(sleepTask(Context(), 0s)));
}

}  // namespace
}  // namespace ovl
