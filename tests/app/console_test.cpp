#include "app/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace ovl::app {
namespace {

using namespace std::chrono_literals;

// Collects flushed batches and lets a test wait for them.
struct sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<LogLine>> batches;
  size_t lines = 0;

  Console::FlushFunc fn() {
    return [this](std::vector<LogLine> b) {
      std::lock_guard lk(mu);
      lines += b.size();
      batches.push_back(std::move(b));
      cv.notify_all();
    };
  }
  bool waitLines(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return lines >= n; });
  }
  size_t batchCount() {
    std::lock_guard lk(mu);
    return batches.size();
  }
};

TEST(Console, BurstArrivesAsOneBatchInOrder) {
  sink s;
  auto c = NewConsole(s.fn());
  for (int i = 0; i < 200; ++i) c->add("game", "line " + std::to_string(i));
  ASSERT_TRUE(s.waitLines(200));
  ASSERT_EQ(s.batchCount(), 1u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(s.batches[0][i].Text, "line " + std::to_string(i));

  c->add("launcher", "second burst");  // a new burst after the first flush gets its own batch
  ASSERT_TRUE(s.waitLines(201));
  EXPECT_EQ(s.batchCount(), 2u);
  EXPECT_EQ(s.batches[1].size(), 1u);
}

TEST(Console, NoFlushWithNothingPending) {
  sink s;
  auto c = NewConsole(s.fn());
  c->send();
  EXPECT_EQ(s.batchCount(), 0u);
  c->add("launcher", "x");
  c->send();  // takes the batch early; the timer then has nothing to send
  EXPECT_EQ(s.batchCount(), 1u);
  c->send();
  EXPECT_EQ(s.batchCount(), 1u);
}

TEST(Console, HistoryKeepsNewest5000) {
  auto c = NewConsole(nullptr);
  EXPECT_TRUE(c->backlog().empty());
  EXPECT_EQ(json::Dump(ToJSON(c->backlog())), "[]");
  for (int i = 0; i < 5001; ++i) c->add("game", std::to_string(i));
  auto b = c->backlog();
  ASSERT_EQ(b.size(), 5000u);
  EXPECT_EQ(b.front().Text, "1");
  EXPECT_EQ(b.back().Text, "5000");
}

TEST(Console, ClearForgetsHistoryButPendingStillReachesPage) {
  sink s;
  auto c = NewConsole(s.fn());
  c->add("launcher", "before clear");
  c->clear();
  EXPECT_TRUE(c->backlog().empty());
  ASSERT_TRUE(s.waitLines(1));
  EXPECT_EQ(s.batches[0][0].Text, "before clear");
}

TEST(Console, LineRecordAndTimeInMilliseconds) {
  auto c = NewConsole(nullptr);
  auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  c->add("error", "boom");
  auto l = c->backlog().at(0);
  EXPECT_EQ(l.Source, "error");
  EXPECT_GE(l.Time, before);
  EXPECT_EQ(std::to_string(l.Time).size(), 13u);
  EXPECT_EQ(json::Dump(ToJSON(l), -1), R"({"source":"error","text":"boom","time":)" + std::to_string(l.Time) + "}");
}

TEST(Console, ConcurrentWritersKeepEachThreadsOrder) {
  sink s;
  constexpr int kThreads = 4, kLines = 1000;
  auto c = NewConsole(s.fn());
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) c->add("game", std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(s.waitLines(kThreads * kLines));

  std::vector<LogLine> flushed;
  {
    std::lock_guard lk(s.mu);
    for (auto& b : s.batches) {
      EXPECT_FALSE(b.empty());
      flushed.insert(flushed.end(), b.begin(), b.end());
    }
  }
  EXPECT_EQ(flushed, c->backlog());  // the page saw exactly the history, in the same order
  std::vector<int> next(kThreads, 0);
  for (const auto& l : flushed) {
    auto colon = l.Text.find(':');
    int t = std::stoi(l.Text.substr(0, colon)), i = std::stoi(l.Text.substr(colon + 1));
    EXPECT_EQ(i, next[t]++);
  }
}

TEST(Console, FlushRunsOutsideTheLock) {
  // A flush that calls back into the buffer would deadlock if the lock were held.
  std::mutex mu;
  std::condition_variable cv;
  size_t seen = 0;
  std::unique_ptr<Console> c;
  c = NewConsole([&](std::vector<LogLine>) {
    size_t n = c->backlog().size();
    std::lock_guard lk(mu);
    if (seen == 0) c->add("launcher", "from flush");
    seen = n;
    cv.notify_all();
  });
  c->add("game", "x");
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return seen == 2; }));  // the line added by the flush came through
}

// A flush that holds every batch until the test opens the gate, recording what it saw afterwards.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  std::vector<std::string> flushed;

  Console::FlushFunc fn() {
    return [this](std::vector<LogLine> b) {
      std::unique_lock lk(mu);
      ++entered;
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
      // Reached through the callback's own captures after the wait: freed memory if the callback died meanwhile.
      for (auto& l : b) flushed.push_back(l.Text);
    };
  }
  bool waitEntered() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return entered > 0; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Console, DestructionWaitsForARunningFlush) {
  gate g;
  auto c = NewConsole(g.fn());
  c->add("game", "first");
  ASSERT_TRUE(g.waitEntered());
  c->add("game", "second");  // schedules the next batch while the first is still out

  std::mutex mu;
  std::condition_variable cv;
  bool destroyed = false;
  std::thread destroyer([&] {
    c.reset();
    std::lock_guard lk(mu);
    destroyed = true;
    cv.notify_all();
  });
  {
    // Destruction must not finish while the flush is held; a short bounded look suffices to catch
    // a destructor that returns at once.
    std::unique_lock lk(mu);
    EXPECT_FALSE(cv.wait_for(lk, 200ms, [&] { return destroyed; }));
  }
  g.release();
  destroyer.join();
  EXPECT_TRUE(destroyed);
  std::lock_guard lk(g.mu);
  EXPECT_EQ(g.flushed, std::vector<std::string>{"first"});
}

TEST(Console, DeadlinesFireWhileAFlushIsHeld) {
  gate g;
  auto c = NewConsole(g.fn());
  c->add("game", "x");
  ASSERT_TRUE(g.waitEntered());

  auto [ctx, cancel] = WithTimeout(Context(), 10ms);
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  auto reg = ctx.OnCancel([&] {
    std::lock_guard lk(mu);
    fired = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return fired; }));
  }
  EXPECT_TRUE(is(ctx.Err(), ErrDeadlineExceeded));
  cancel();
  g.release();
}

}  // namespace
}  // namespace ovl::app
