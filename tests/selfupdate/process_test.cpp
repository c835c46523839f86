// Handing over to a new launcher process: real short-lived processes started and watched, the
// hand-over arguments both ways, and the wait for a previous process.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/procwatch.h"
#include "selfupdate/process.h"
#include "support/tempdir.h"

namespace ovl::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteScript;

TEST(Start, QuickExitCountsAsFailedStart) {
  TempDir d;
  const fs::path exe = d / "bin" / "orvessa-launcher";
  // Records its arguments, working directory and process group, then ends with the code asked for.
  WriteScript(exe, R"(printf '%s\n' "$@" > args; pwd > cwd; cut -d' ' -f5 /proc/$$/stat > pgid; exit "$CODE")");

  // Code 0 is a case too: leaving within the watch time counts as a failed start whatever the
  // process reports, so Err is set for both.
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {{"3", "exit status 3"}, {"0", "exited with code 0"}};
  for (const auto& c : cases) {
    testing::ScopedEnv env("CODE", c.code);
    // The argument with a space must arrive as one: printf writes a line per argument, and a split
    // one would give a fourth line.
    auto r = Start(exe, {"--wait-pid=12", "--updated-from=1.3.1", "a b"});
    ASSERT_TRUE(r) << r.error().Message();
    // Waiting for the end has to come first: the script writes its files before it exits, so only
    // then are they complete for the reads below.
    auto exit = r->ExitedWithin(20s);
    EXPECT_TRUE(exit.Exited) << c.code;
    ASSERT_TRUE(exit.Err) << c.code;
    EXPECT_EQ(exit.Err.Message(), c.want);
    // The result stays for a later look.
    EXPECT_TRUE(r->ExitedWithin(0ms).Exited);
    EXPECT_EQ(ReadAll(d / "bin" / "args"), "--wait-pid=12\n--updated-from=1.3.1\na b\n");
    EXPECT_EQ(ReadAll(d / "bin" / "cwd"), (d / "bin").string() + "\n");
    // The script's $$ is its own pid and field 5 of its stat line is the group id; equal values
    // mean it leads its own group. Counting fields by spaces works since the program's name has
    // none.
    EXPECT_EQ(ReadAll(d / "bin" / "pgid"), std::to_string(r->Pid()) + "\n") << "not a group of its own";
  }
}

TEST(Start, RunningProcessIsTakenAsStarted) {
  TempDir d;
  const fs::path exe = d / "orvessa-launcher";
  // exec puts sleep in the shell's place under the same pid, so the pid watched is the one that
  // ends after a second.
  WriteScript(exe, "exec sleep 1");
  auto r = Start(exe, {});
  ASSERT_TRUE(r) << r.error().Message();
  const auto t0 = std::chrono::steady_clock::now();
  auto watch = r->ExitedWithin(150ms);
  EXPECT_FALSE(watch.Exited);
  EXPECT_FALSE(watch.Err);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  // It is still there to be waited for, and it does end.
  EXPECT_FALSE(WaitForExit(r->Pid(), 0ms));
  EXPECT_TRUE(WaitForExit(r->Pid(), 20s));
  // WaitForExit has seen the end by pid without using up the exit status, so ExitedWithin can
  // still report it.
  auto end = r->ExitedWithin(20s);
  EXPECT_TRUE(end.Exited);
  EXPECT_EQ(end.Err.Message(), "exited with code 0");
}

TEST(Start, KilledProcessAndMissingProgram) {
  TempDir d;
  const fs::path exe = d / "orvessa-launcher";
  WriteScript(exe, "kill -9 $$");
  auto r = Start(exe, {});
  ASSERT_TRUE(r) << r.error().Message();
  auto exit = r->ExitedWithin(20s);
  EXPECT_TRUE(exit.Exited);
  EXPECT_EQ(exit.Err.Message(), "signal: killed");

  auto missing = Start(d / "nothing-here", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), platform::ErrNotExist)) << missing.error().Message();
}

TEST(HandOverArgs, RestartArgsRoundTrip) {
  auto args = RestartArgs("1.3.1");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], Sprintf("--wait-pid=%d", platform::CurrentProcessID()));
  EXPECT_EQ(args[1], "--updated-from=1.3.1");
  // An argument that is not part of the hand-over goes first: it must come out in Rest, with both
  // hand-over flags taken out.
  std::vector<std::string> line = {"--minimized"};
  line.insert(line.end(), args.begin(), args.end());
  HandOver h = ParseArgs(line);
  EXPECT_EQ(h.WaitPid, platform::CurrentProcessID());
  EXPECT_EQ(h.UpdatedFrom, "1.3.1");
  EXPECT_EQ(h.Rest, std::vector<std::string>{"--minimized"});
}

// Both flags are taken out of Rest even when their value is missing or unusable: abc and
// 99999999999, too large for a 32-bit int, leave the pid at 0. The last one wins, so 5 then 6
// gives 6. Only the first = splits, so 1.0=beta stays whole. Names must match exactly, in case and
// dashes. -7 is passed on, as WaitForExit returns at once for it.
TEST(HandOverArgs, ParseArgsTable) {
  struct Case {
    std::vector<std::string> args;
    int pid;
    std::string from;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, 0, "", {}},
      {{"--wait-pid=4242", "--updated-from=1.2.0"}, 4242, "1.2.0", {}},
      {{"--wait-pid=abc"}, 0, "", {}},
      {{"--wait-pid=99999999999"}, 0, "", {}},
      {{"--wait-pid=-7"}, -7, "", {}},
      {{"--wait-pid"}, 0, "", {}},
      {{"--updated-from"}, 0, "", {}},
      {{"--updated-from=1.0=beta"}, 0, "1.0=beta", {}},
      {{"x", "--wait-pid=5", "y=z", "--wait-pid=6", "--other=1", "--updated-from="}, 6, "", {"x", "y=z", "--other=1"}},
      {{"--wait-pids=5", "-wait-pid=5", "--Updated-From=1"},
       0,
       "",
       {"--wait-pids=5", "-wait-pid=5", "--Updated-From=1"}},
  };
  for (const auto& c : cases) {
    HandOver h = ParseArgs(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(h.WaitPid, c.pid) << line;
    EXPECT_EQ(h.UpdatedFrom, c.from) << line;
    EXPECT_EQ(h.Rest, c.rest) << line;
  }
}

TEST(WaitForExit, GoneOwnAndNonPositiveIds) {
  // Ids that mean nothing to wait for.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitForExit(0, 10s));
  EXPECT_TRUE(WaitForExit(-3, 10s));
  // Waiting for the calling process itself could never succeed, so its own id counts as gone at
  // once.
  EXPECT_TRUE(WaitForExit(platform::CurrentProcessID(), 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  // A process that has ended (and was reaped) is gone.
  auto p = platform::Process::Start({.Program = "/bin/sh", .Args = {"-c", "exit 3"}});
  ASSERT_TRUE(p) << p.error().Message();
  const int pid = p->Pid();
  ASSERT_TRUE(p->Wait());
  EXPECT_TRUE(WaitForExit(pid, 10s));
}

TEST(WaitForExit, WaitsForTheEndOfAnotherProcess) {
  auto p = platform::Process::Start({.Program = "/bin/sleep", .Args = {"0.3"}});
  ASSERT_TRUE(p) << p.error().Message();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitForExit(p->Pid(), 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  // Its end is noticed before anyone reaps it.
  EXPECT_TRUE(WaitForExit(p->Pid(), 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The status is still there to collect: WaitForExit notices the end but leaves the reaping to
  // the owner of the process.
  auto st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
}

}  // namespace
}  // namespace ovl::selfupdate
