#include "base/context.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/format.h"

namespace ovl {
namespace {

using namespace std::chrono_literals;

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.Sleep(1ms));
}

TEST(Context, CancellingParentCancelsChildrenAndWakesWaiters) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);

  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (const Context* c : {&parent, &child, &grandchild})
    waiters.emplace_back([c, &woke] {
      if (is(c->Sleep(1h), ErrCanceled)) ++woke;
    });
  std::atomic<bool> callback{false};
  auto reg = grandchild.OnCancel([&] { callback = true; });

  cancel();
  for (auto& t : waiters) t.join();  // would hang for an hour if a waiter were not woken
  EXPECT_EQ(woke, 3);
  EXPECT_TRUE(callback);
  EXPECT_TRUE(is(grandchild.Err(), ErrCanceled));
}

TEST(Context, CancellingChildLeavesParentAlone) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  auto [late, cancelLate] = WithCancel(child);
  EXPECT_TRUE(is(late.Err(), ErrCanceled));  // born of a cancelled parent
}

TEST(Context, DeadlineFiresAndWakesWaiter) {
  auto [ctx, cancel] = WithTimeout(Context(), 50ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnCancel([&] { fired = true; });
  Error e = ctx.Sleep(1h);
  EXPECT_TRUE(is(e, ErrDeadlineExceeded));
  EXPECT_TRUE(is(ctx.Err(), ErrDeadlineExceeded));
  // The registered callback runs from the timer thread; wait for it without sleeping blindly.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
}

TEST(Context, ChildInheritsEarlierDeadline) {
  auto [parent, cancel] = WithTimeout(Context(), 30ms);
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(is(child.Sleep(1h), ErrDeadlineExceeded));
}

TEST(Context, CauseIsReported) {
  auto [ctx, cancel] = WithCancelCause(Context());
  auto [child, cancelChild] = WithCancel(ctx);
  Error why = Error::New("window closed");
  cancel(why);
  cancel(Error::New("second cancel is ignored"));
  EXPECT_TRUE(is(ctx.Err(), ErrCanceled));
  EXPECT_EQ(ctx.Cause(), why);
  EXPECT_EQ(child.Cause(), why);
  auto [plain, cancelPlain] = WithCancel(Context());
  cancelPlain();
  EXPECT_TRUE(is(plain.Cause(), ErrCanceled));
}

TEST(Context, OnCancelRunsAtOnceWhenAlreadyDoneAndNotAfterRelease) {
  auto [ctx, cancel] = WithCancel(Context());
  int released = 0, kept = 0;
  {
    auto reg = ctx.OnCancel([&] { ++released; });
  }
  auto reg = ctx.OnCancel([&] { ++kept; });
  cancel();
  cancel();
  EXPECT_EQ(released, 0);
  EXPECT_EQ(kept, 1);
  int late = 0;
  auto lateReg = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, NoThreadOrCallbackLeaks) {
  { auto warm = WithTimeout(Context(), 1ms); }  // the shared timer thread may start once
  auto [root, cancelRoot] = WithCancel(Context());
  int before = threadCount();
  for (int i = 0; i < 2000; ++i) {
    auto [c, cancel] = WithTimeout(root, 1h);
    auto reg = c.OnCancel([] {});
    if (i % 2) cancel();
  }
  EXPECT_EQ(threadCount(), before);
  // Children dropped without being cancelled must not pile up callbacks in the parent:
  // cancelling the root afterwards runs none of theirs.
  std::atomic<int> ran{0};
  auto reg = root.OnCancel([&] { ++ran; });
  cancelRoot();
  EXPECT_EQ(ran, 1);
}

TEST(Context, ConcurrentCancelAndRegister) {
  constexpr int kThreads = 4, kRegistrations = 50;
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context());
    std::atomic<int> calls{0}, registeredAfterCancel{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, c = ctx] {
        for (int i = 0; i < kRegistrations; ++i) {
          std::atomic<int> ran{0};
          bool doneBefore = c.Done();
          auto reg = c.OnCancel([&] {
            ++ran;
            ++calls;
          });
          auto [child, cc] = WithCancel(c);
          if (doneBefore) {
            EXPECT_TRUE(child.Done());
          }
          reg.Release();  // from here on the callback neither runs nor is running
          // A callback runs at most once, and at once when the context was already cancelled.
          EXPECT_LE(ran, 1);
          if (doneBefore) {
            EXPECT_EQ(ran, 1);
            ++registeredAfterCancel;
          }
        }
      });
    ts.emplace_back([&, cancel = cancel] { cancel(); });
    for (auto& t : ts) t.join();
    EXPECT_TRUE(ctx.Done());
    EXPECT_GE(calls, registeredAfterCancel);
    EXPECT_LE(calls, kThreads * kRegistrations);
    // Every registration left, so a late one is the only one that runs now.
    int before = calls;
    auto late = ctx.OnCancel([&] { ++calls; });
    EXPECT_EQ(calls, before + 1);
  }
}

}  // namespace
}  // namespace ovl
