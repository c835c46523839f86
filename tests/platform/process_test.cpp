/*
 * Starts real child processes and checks their exit status, streams, environment, folder, process
 * group and open descriptors. Most tests build a SpawnOptions, start it, take the pipe ends, read
 * them to the end and then wait for the status. The RunCombined tests cover the one-call form,
 * which gathers both output streams and can be ended by a time limit or a context. Long sleeps
 * serve as children that must be killed for the test to finish promptly.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/context.h"
#include "platform/fs.h"
#include "support/tempdir.h"

namespace ovl::platform {
namespace {

using testing::TempDir;

SpawnOptions sh(std::string script) { return {.Program = "/bin/sh", .Args = {"-c", std::move(script)}}; }

// Blocks until every writer has closed its end of the pipe. A failed read also ends the loop, and
// the text gathered so far is returned.
std::string readToEnd(File& f) {
  std::string s;
  char buf[4096];
  for (;;) {
    auto n = f.Read(buf, sizeof buf);
    if (!n || *n == 0) return s;
    s.append(buf, *n);
  }
}

TEST(Process, ExitStatuses) {
  struct Case {
    const char* script;
    int code, signal;
    const char* text;
  } cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -9 $$", -1, 9, "signal: killed"},
      {"kill -15 $$", -1, 15, "signal: terminated"},
  };
  // A child ended by a signal has code -1 and the signal's number, which keeps it distinct from
  // "exit 255". Err() is empty only for code 0 and otherwise carries the same text as String().
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = Process::Start(sh(c.script));
    ASSERT_TRUE(p) << p.error().Message();
    auto st = p->Wait();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->Code, c.code);
    EXPECT_EQ(st->Signal, c.signal);
    EXPECT_EQ(st->String(), c.text);
    EXPECT_EQ(st->Success(), c.code == 0);
    Error e = st->Err();
    EXPECT_EQ(static_cast<bool>(e), c.code != 0);
    if (e) {
      ASSERT_NE(as<ExitError>(e), nullptr);
      EXPECT_EQ(e.Message(), c.text);
    }
    // Later waits give the same status.
    auto again = p->Wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Code, c.code);
  }
}

TEST(Process, PipesKeepStreamsApartAndFeedStandardInput) {
  auto opts = sh("read line; echo \"out:$line\"; echo \"err:$line\" >&2; echo more");
  opts.Stdin = Stdio::Pipe();
  opts.Stdout = Stdio::Pipe();
  opts.Stderr = Stdio::Pipe();
  auto p = Process::Start(opts);
  ASSERT_TRUE(p) << p.error().Message();
  // Each Take hands the pipe end over to the caller, so a second call yields a File that is not
  // open.
  File in = p->TakeStdin(), out = p->TakeStdout(), err = p->TakeStderr();
  ASSERT_TRUE(in.IsOpen() && out.IsOpen() && err.IsOpen());
  EXPECT_FALSE(p->TakeStdout().IsOpen());  // taken once
  ASSERT_TRUE(in.WriteAll("hello\n"));
  ASSERT_TRUE(in.Close());
  std::string errText;
  // Both pipes are drained at the same time; reading them one after the other could leave the
  // child blocked on a full pipe.
  std::thread t([&] { errText = readToEnd(err); });
  std::string outText = readToEnd(out);
  t.join();
  EXPECT_EQ(outText, "out:hello\nmore\n");
  EXPECT_EQ(errText, "err:hello\n");
  auto st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
}

TEST(Process, NullAndFileTargets) {
  TempDir dir;
  auto f = File::Open(dir / "log", File::kWrite | File::kCreate | File::kTruncate);
  ASSERT_TRUE(f);
  auto opts = sh("echo to-out; echo to-err >&2; cat; echo done");
  // Both streams get the same open file and must share one offset. With separate offsets the
  // second line would overwrite the first, since no append flag is passed here.
  opts.Stdout = Stdio::ToFile(*f);
  opts.Stderr = Stdio::ToFile(*f);
  opts.Stdin = Stdio::Null();  // cat sees the end at once
  auto p = Process::Start(opts);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Wait());
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(testing::ReadAll(dir / "log"), "to-out\nto-err\ndone\n");

  // The exit status comes from the last command, which succeeds when standard output is not a
  // terminal.
  auto quiet = sh("echo nothing; echo nothing >&2; test ! -t 1");
  auto q = Process::Start(quiet);  // both default to /dev/null
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->Wait()->Success());
}

TEST(Process, WorkingDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir / "sub dir");
  // -P prints the path with links resolved, matching canonical() even if the temporary folder lies
  // behind a link.
  auto opts = sh("pwd -P");
  opts.Dir = dir / "sub dir";
  opts.Stdout = Stdio::Pipe();
  auto p = Process::Start(opts);
  ASSERT_TRUE(p) << p.error().Message();
  File out = p->TakeStdout();
  EXPECT_EQ(readToEnd(out), std::filesystem::canonical(dir / "sub dir").string() + "\n");
  ASSERT_TRUE(p->Wait());

  opts.Dir = dir / "absent";
  // The failed change of folder has to come back from Start as an error, not as a child that exits
  // with a failure status.
  auto missing = Process::Start(opts);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Message(), "chdir " + (dir / "absent").string() + ": no such file or directory");
}

TEST(Process, EnvironmentEntriesAddToAndReplaceOurs) {
  ASSERT_NE(std::getenv("PATH"), nullptr);
  // The variable must exist in our own environment first, or its absence in the child would prove
  // nothing.
  testing::ScopedEnv removed("OVL_TEST_REMOVED", "still here");
  auto opts = sh("printf '%s|%s|%s|%s' \"$OVL_TEST_ADDED\" \"$HOME\" \"${OVL_TEST_REMOVED-unset}\" \"$PATH\"");
  // "NAME=value" sets or replaces a variable and splits at the first "=", so the added value is "a
  // b=c". A bare name removes the variable: the script's ${...-unset} prints "unset" only when it
  // is not set at all, not when it is empty. PATH is not listed and is passed on unchanged.
  opts.Env = {"OVL_TEST_ADDED=a b=c", "HOME=/nowhere", "OVL_TEST_REMOVED"};
  opts.Stdout = Stdio::Pipe();
  auto p = Process::Start(opts);
  ASSERT_TRUE(p) << p.error().Message();
  File out = p->TakeStdout();
  EXPECT_EQ(readToEnd(out), std::string("a b=c|/nowhere|unset|") + std::getenv("PATH"));
  ASSERT_TRUE(p->Wait());
}

TEST(Process, ProgramThatCannotRun) {
  TempDir dir;
  testing::WriteAll(dir / "plain", "#!/bin/sh\necho hi\n");  // not executable
  struct Case {
    std::filesystem::path program;
    const Sentinel* kind;
  } cases[] = {
      {dir / "absent-java", &ErrNotExist},
      {"ovl-no-such-program-on-path", &ErrNotExist},
      {dir / "plain", &ErrPermission},
  };
  // A missing absolute path, a bare name found nowhere on PATH and a file without the execute bit
  // all fail in Start itself, with the program's name in the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto p = Process::Start({.Program = c.program, .Args = {"-version"}});
    ASSERT_FALSE(p);
    EXPECT_TRUE(is(p.error(), *c.kind)) << p.error().Message();
    EXPECT_TRUE(p.error().Message().starts_with("start " + c.program.string() + ": ")) << p.error().Message();
  }
}

TEST(Process, ArgumentsReachTheProgramUnchanged) {
  // No shell between us and the program: quotes, spaces and $ stay as they are.
  auto opts = SpawnOptions{
      .Program = "/usr/bin/printf", .Args = {"[%s]\\n", "a b", "$HOME", "'q'", "", "*"}, .Stdout = Stdio::Pipe()};
  // printf repeats its format for each remaining argument, so five arguments give five lines, and
  // the empty one appears as "[]". The format holds a backslash and an "n", which printf itself
  // turns into a line end.
  auto p = Process::Start(opts);
  ASSERT_TRUE(p);
  File out = p->TakeStdout();
  EXPECT_EQ(readToEnd(out), "[a b]\n[$HOME]\n['q']\n[]\n[*]\n");
  ASSERT_TRUE(p->Wait());
}

TEST(Process, KillEndsTheChild) {
  auto p = Process::Start({.Program = "/bin/sleep", .Args = {"300"}});
  ASSERT_TRUE(p);
  // Kill must work while another thread sits in Wait. Whichever call comes first, the status shows
  // signal 9.
  std::thread waiter([&] {
    auto st = p->Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Signal, 9);
  });
  ASSERT_TRUE(p->Kill());
  waiter.join();
  EXPECT_TRUE(p->Kill());  // already gone: nothing to do, no error
}

TEST(Process, DroppedHandleKillsAndReapsTheChild) {
  int pid;
  {
    auto p = Process::Start({.Program = "/bin/sleep", .Args = {"300"}});
    ASSERT_TRUE(p);
    pid = p->Pid();
    ASSERT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  }
  // A killed child that nobody has waited for keeps its /proc entry as a zombie, so a missing
  // entry shows that it was reaped too.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(Process, NewProcessGroup) {
  for (bool group : {true, false}) {
    SCOPED_TRACE(group);
    // Field 5 of /proc/<pid>/stat is the process group. A group's leader has its own pid as the
    // group id, so the two match only when a new group was made.
    auto opts = sh("echo $(cut -d' ' -f5 /proc/$$/stat)");
    opts.Stdout = Stdio::Pipe();
    opts.NewProcessGroup = group;
    auto p = Process::Start(opts);
    ASSERT_TRUE(p);
    File out = p->TakeStdout();
    std::string pgid = readToEnd(out);
    ASSERT_TRUE(p->Wait());
    EXPECT_EQ(pgid == std::to_string(p->Pid()) + "\n", group) << pgid;
  }
}

TEST(Process, NoOtherDescriptorReachesTheChild) {
  TempDir dir;
  // fopen without "e" leaves the descriptor inheritable, as a careless library would.
  std::FILE* leaky = std::fopen((dir / "leaky").c_str(), "w");
  ASSERT_NE(leaky, nullptr);
  int fd = fileno(leaky);
  // The shell looks for our descriptor number among its own, so the file has to stay open here
  // until the child has finished.
  auto opts = sh("if test -e /proc/self/fd/" + std::to_string(fd) + "; then echo leaked; else echo clean; fi");
  opts.Stdout = Stdio::Pipe();
  opts.Stderr = Stdio::Pipe();  // pipes of our own must not reach it either, beyond 0-2
  auto p = Process::Start(opts);
  ASSERT_TRUE(p);
  File out = p->TakeStdout();
  EXPECT_EQ(readToEnd(out), "clean\n");
  ASSERT_TRUE(p->Wait());
  std::fclose(leaky);

  auto count = RunCombined({}, {.Program = "/bin/ls", .Args = {"/proc/self/fd"}});
  ASSERT_TRUE(count);
  // 0, 1, 2 and the folder ls itself has open.
  EXPECT_EQ(count->Output, "0\n1\n2\n3\n");
}

TEST(RunCombined, CollectsBothStreamsInOrder) {
  auto r = RunCombined({}, {.Program = "/bin/sh", .Args = {"-c", "echo a; echo b >&2; echo c; exit 4"}});
  // A non-zero exit is not an error of RunCombined; the code is reported in Status next to the
  // output. Only a program that cannot be started, as below, gives an error.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Output, "a\nb\nc\n");
  EXPECT_EQ(r->Status.Code, 4);

  auto missing = RunCombined({}, {.Program = "/nonexistent/bin/java", .Args = {"-version"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotExist));
}

TEST(RunCombined, TimeLimitEndsTheChildAndItsChildren) {
  // A background grandchild keeps the output pipe open: only killing the group ends the read.
  auto start = Clock::now();
  auto r = RunCombined({}, {.Program = "/bin/sh",
                            .Args = {"-c", "echo started; sleep 300 & sleep 300"},
                            .Limit = std::chrono::milliseconds(300)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
  // Far below the 300-second sleeps, so a read that waited for the grandchild would fail this even
  // on a slow machine.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
}

TEST(RunCombined, CancelledContextEndsTheChild) {
  auto [ctx, cancel] = WithCancel(Context{});
  std::thread canceller;
  TempDir dir;
  // The child signals that it runs by creating a file; cancel once it exists.
  auto marker = dir / "running";
  // The init capture gives the thread its own copy of cancel. The thread also gives up waiting for
  // the marker after 60 seconds and cancels anyway, so the join below cannot hang on a child that
  // never ran.
  canceller = std::thread([&, cancel = cancel] {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(marker) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  // exec replaces the shell with sleep, so the process being ended is the direct child.
  auto r = RunCombined(ctx, {.Program = "/bin/sh", .Args = {"-c", "touch '" + marker.string() + "'; exec sleep 300"}});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().Message();

  // The context is already cancelled, so this must report it at once instead of sleeping.
  auto already = RunCombined(ctx, {.Program = "/bin/sleep", .Args = {"300"}});
  ASSERT_FALSE(already);
  EXPECT_TRUE(is(already.error(), ErrCanceled));
}

}  // namespace
}  // namespace ovl::platform
