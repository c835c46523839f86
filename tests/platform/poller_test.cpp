/*
 * Drives the poller with a connected socket pair and with wake-ups from another thread. A socket
 * is watched, waited on and finally forgotten; events gather in a vector that the tests clear
 * between waits. The wake-up test measures elapsed time to tell an early return from a timeout.
 */
#include "platform/poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace ovl::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct socketPair {
  int fd[2] = {-1, -1};
  socketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
  ~socketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

TEST(Poller, ReportsWhatIsWatched) {
  auto p = Poller::New();
  ASSERT_TRUE(p) << p.error().Message();
  socketPair s;
  std::vector<Poller::Event> ev;
  p->Watch(s.fd[0], true, false);
  p->Wait(0, ev);
  EXPECT_TRUE(ev.empty());  // nothing to read yet
  ASSERT_EQ(::write(s.fd[1], "x", 1), 1);
  p->Wait(1000, ev);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].socket, s.fd[0]);
  EXPECT_TRUE(ev[0].in);
  EXPECT_FALSE(ev[0].out);
  // Watching for writing instead replaces reading.
  ev.clear();
  p->Watch(s.fd[0], false, true);
  p->Wait(1000, ev);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].out);
  EXPECT_FALSE(ev[0].in);
  ev.clear();
  // The byte is still unread and the socket still writable, so only Forget explains the silence.
  p->Forget(s.fd[0]);
  p->Wait(0, ev);
  EXPECT_TRUE(ev.empty());
}

TEST(Poller, WakeEndsAWaitOnceFromAnotherThread) {
  auto p = Poller::New();
  ASSERT_TRUE(p);
  std::vector<Poller::Event> ev;
  std::thread waker([&] {
    std::this_thread::sleep_for(30ms);
    p->Wake();
  });
  auto start = Clock::now();
  // Ten seconds is merely the upper limit; the wake-up comes after about 30 ms.
  p->Wait(10'000, ev);
  waker.join();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(ev.empty());
  // Used up: the next wait times out.
  start = Clock::now();
  p->Wait(50, ev);
  // The 10 ms of slack allows for timer rounding.
  EXPECT_GE(Clock::now() - start, 40ms);
  // A wake-up before the wait is kept for it.
  p->Wake();
  start = Clock::now();
  p->Wait(10'000, ev);
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace ovl::platform
