/*
 * Starts real child processes, mostly a fake game, and follows their output through pipes to the
 * hook and the log file. Hook records each line and notes whether two threads were ever in it
 * together; the log is then compared with those lines. Start gives a handle that can be waited
 * for, killed or released, and Wait has to come before the exit code and the complete log are
 * read. StartDetached gives no handle, so its tests poll the log file instead.
 */
#include "launch/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lines/lines.h"
#include "platform/fs.h"
#include "support/fakegame.h"
#include "support/tempdir.h"

namespace ovl::launch {
namespace {

namespace fs = std::filesystem;
using testing::FakeGameCommand;
using testing::ReadAll;
using testing::TempDir;
using testing::WaitUntil;

// What the hook saw, and whether it was ever entered by two threads at once.
struct Hook {
  // Guards lines alone. The two atomics stay outside it, because taking the lock first would make
  // callers queue up and hide the very overlap they are to detect.
  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  // The returned callback keeps a pointer to this Hook, so the Hook must outlive the game's
  // output. The tests declare it before the handle, which is therefore destroyed first.
  StartOptions options(const fs::path& log) {
    return {[this](const std::string& l) {
              // fetch_add returns the count before the addition: 0 for a caller that is alone, 1
              // or more when another has not left yet.
              if (inside.fetch_add(1) != 0) overlapped = true;
              {
                std::lock_guard lk(mu);
                lines.push_back(l);
              }
              // Widens the window in which a second caller would be seen.
              std::this_thread::yield();
              inside.fetch_sub(1);
            },
            log};
  }
  // Gives a copy made under the lock, so a test can walk through it while lines may still arrive.
  std::vector<std::string> snapshot() {
    std::lock_guard lk(mu);
    return lines;
  }
  bool has(const std::string& needle) {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

// Builds the text the log should have: a line feed after each line, the last one too.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// The lines that the fake game writes to standard output, in their order: the two streams are read
// apart, so only the order within each is given.
std::vector<std::string> stdoutLines(const std::vector<std::string>& lines) {
  // Nothing marks a line's stream, so standard error is told by its text: exception lines, stack
  // frames, /ERROR] entries and the "err " lines of the spam.
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (!l.starts_with("java.lang.") && !l.starts_with("\tat ") && l.find("/ERROR]: ") == std::string::npos &&
        !l.starts_with("err "))
      out.push_back(l);
  return out;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
    out.push_back(text.substr(pos, nl - pos));
  // Keeps a last piece without a line feed: "a\nb" gives a and b, while "a\n" gives just a.
  if (pos < text.size()) out.push_back(text.substr(pos));
  return out;
}

TEST(Start, BothStreamsReachTheHookAndTheLogWholeLineByLine) {
  TempDir dir;
  const int kLines = 60;
  Hook hook;
  auto log = dir / "logs" / "launcher-game.log";
  auto g =
      Start(FakeGameCommand(dir.path(), {"--fakeSpam", std::to_string(kLines), "--fakeExit", "7"}), hook.options(log));
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_GT((*g)->PID(), 0);
  (*g)->Wait();
  EXPECT_TRUE((*g)->Done());
  EXPECT_EQ((*g)->ExitCode(), 7);
  // An exit code other than 0 is also reported as an error; the next test sees none for 0.
  EXPECT_EQ((*g)->Err().Message(), "exit status 7");
  EXPECT_FALSE(hook.overlapped);

  auto lines = hook.snapshot();
  // The log holds exactly what the hook saw, in the same order: both were written under one lock.
  EXPECT_EQ(ReadAll(log), joined(lines));

  // 100,000 characters, more than the 65,536 bytes a Linux pipe holds by default, so each line has
  // to be put together from several reads.
  const std::string filler = [] {
    std::string f;
    for (int i = 0; i < 10'000; ++i) f += "0123456789";
    return f;
  }();
  // The number expected next on each stream. A lost, repeated, swapped or mixed line differs from
  // the text built with it and stops the test there.
  std::map<std::string, int> next = {{"out", 0}, {"err", 0}};
  bool exception = false, frame = false, warn = false, setUser = false;
  for (const auto& l : lines) {
    if (l.starts_with("out ") || l.starts_with("err ")) {
      std::string s = l.substr(0, 3);
      std::string n = std::to_string(next[s]++);
      ASSERT_EQ(l, s + " " + n + " " + filler + " end " + s + " " + n) << "line " << l.substr(0, 40) << "...";
      continue;
    }
    exception = exception || l == "java.lang.IllegalStateException: fake failure for the launcher's tests";
    frame = frame || l.starts_with("\tat net.minecraft.client.main.Main.main(");
    warn = warn || std::regex_match(l, std::regex(R"(\[\d\d:\d\d:\d\d\] \[Render thread/WARN\]: .+)"));
    setUser = setUser || std::regex_match(l, std::regex(R"(\[\d\d:\d\d:\d\d\] \[main/INFO\]: Setting user: Tester)"));
  }
  EXPECT_EQ(next["out"], kLines);
  EXPECT_EQ(next["err"], kLines);
  EXPECT_TRUE(exception && frame) << "the stack trace on standard error";
  EXPECT_TRUE(warn && setUser);
  EXPECT_TRUE(std::regex_match(stdoutLines(lines).back(),
                               std::regex(R"(\[\d\d:\d\d:\d\d\] \[Render thread/INFO\]: Stopping!)")));

  // The game saw its arguments, and led a process group of its own, out of reach of a Ctrl+C for the launcher.
  auto received = nlohmann::json::parse(ReadAll(dir / "fakegame-received.json"));
  EXPECT_EQ(received["mainClass"], "net.minecraft.client.main.Main");
  EXPECT_EQ(received["properties"]["user.dir"], dir.path().string());
  // A process whose group number equals its own pid leads that group.
  EXPECT_EQ(received["processGroup"], received["pid"]);
}

TEST(Start, LongLineIsCutAndALastLineWithoutLineFeedArrives) {
  TempDir dir;
  Hook hook;
  auto log = dir / "logs" / "launcher-game.log";
  // 5 << 20 is 5,242,880 characters in one line.
  auto g = Start(FakeGameCommand(dir.path(), {"--fakeBigLine", std::to_string(5 << 20), "--fakeNoFinalNewline"}),
                 hook.options(log));
  ASSERT_TRUE(g) << g.error().Message();
  (*g)->Wait();
  EXPECT_EQ((*g)->ExitCode(), 0);
  EXPECT_FALSE((*g)->Err());

  auto all = hook.snapshot();
  auto lines = stdoutLines(all);
  auto big = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("abcdef"); });
  ASSERT_NE(big, lines.end());
  // The mark is added on top of the limit; it does not take the place of kept characters.
  ASSERT_EQ(big->size(), kGameLineLimit + lines::kTruncated.size());
  // The letters run from a to z over and over and start again at a every 65,536 characters. At
  // 4093 the remainder by 26 is 11, an l; at 69,581 the place in the block is 4045, the remainder
  // 15, a p. A block lost or doubled in the middle would shift them.
  for (size_t i = 0; i < kGameLineLimit; i += 4093) ASSERT_EQ((*big)[i], 'a' + static_cast<char>(i % 65536 % 26)) << i;
  EXPECT_TRUE(big->ends_with(std::string(1, 'a' + static_cast<char>((kGameLineLimit - 1) % 65536 % 26)) +
                             std::string(lines::kTruncated)));
  // The rest of the long line is thrown away up to its line feed, so the next line arrives whole
  // and not as a continuation.
  ASSERT_NE(big + 1, lines.end());
  EXPECT_TRUE((big + 1)->ends_with("[Render thread/INFO]: After the big line")) << *(big + 1);
  EXPECT_TRUE(lines.back().ends_with("[Render thread/INFO]: Stopping!")) << lines.back();
  // The log ends every line with a line feed, the last one included.
  EXPECT_EQ(ReadAll(log), joined(all));
}

TEST(Start, KillEndsTheGameAndDoneComesAfterTheLogIsComplete) {
  TempDir dir;
  Hook hook;
  auto log = dir / "logs" / "launcher-game.log";
  auto g = Start(FakeGameCommand(dir.path(), {"--fakeExit", "run"}), hook.options(log));
  ASSERT_TRUE(g) << g.error().Message();
  // Waits for the game's own words, so that the kill meets a running program and not one still
  // starting.
  ASSERT_TRUE(WaitUntil([&] { return hook.has("Running until killed"); }));
  EXPECT_FALSE((*g)->Done());
  auto started = (*g)->Started();
  EXPECT_LE(started, Clock::now());

  ASSERT_TRUE((*g)->Kill());
  (*g)->Wait();
  EXPECT_TRUE((*g)->Done());
  // There is no exit code after a signal, so -1 stands in; the signal itself is in the ExitError.
  EXPECT_EQ((*g)->ExitCode(), -1);
  auto* exit = as<platform::ExitError>((*g)->Err());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->Status.Signal, 9);
  std::string text = ReadAll(log);
  // Read right after Wait without polling: once Wait returns, the last line must already be in the
  // file.
  EXPECT_EQ(text, joined(hook.snapshot()));
  EXPECT_NE(text.find("Running until killed\n"), std::string::npos);
  EXPECT_TRUE((*g)->Kill());  // an ended game: nothing to do
}

// The pid's process group from /proc; 0 when it is gone.
int processGroup(int pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // The line looks like "12 (sh) S 1 12 ...". The name in parentheses may itself contain spaces or
  // a ")", so the fields are counted from the last one; two characters further comes the state.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  int parent = 0, group = 0;
  rest >> state >> parent >> group;
  // A killed child stays in /proc as a zombie until its parent collects it, and counts as gone
  // here.
  return state == "Z" ? 0 : group;
}

TEST(Start, ReleasedGameRunsOnAndWritesOnIntoTheLog) {
  TempDir dir;
  Hook hook;
  auto log = dir / "logs" / "launcher-game.log";
  // A shell stands for the game: like most programs, and unlike java, it dies of a write into a pipe
  // that nobody reads. It writes again on both streams once the file "go" appears.
  Command cmd{.Java = "/bin/sh",
              .Args = {"-c",
                       "echo before; echo before-err >&2; while [ ! -e go ]; do sleep 0.05; done; "
                       "echo after; echo after-err >&2; : > said; exec sleep 600"},
              .Dir = dir.path().string()};
  auto g = Start(cmd, hook.options(log));
  ASSERT_TRUE(g) << g.error().Message();
  // Kept apart because the handle is given up below while the process is still looked at and
  // finally killed. The shell's exec keeps this pid for the sleep, so one kill ends it.
  const int pid = (*g)->PID();
  ASSERT_TRUE(WaitUntil([&] { return hook.has("before") && hook.has("before-err"); }));
  // Its own process group: a terminal's Ctrl+C for the launcher does not reach it.
  EXPECT_EQ(processGroup(pid), pid);

  (*g)->Release();
  // Done now means that the launcher has finished with the game, not that the game has ended.
  ASSERT_TRUE(WaitUntil([&] { return (*g)->Done(); })) << "Wait goes on waiting for the game";
  g->reset();  // the handle of a released game leaves it running
  // Comes after the release, so the second pair of lines is certain to be written without the
  // launcher reading.
  testing::WriteAll(dir / "go", "");
  EXPECT_TRUE(WaitUntil([&] {
    auto text = ReadAll(log);
    return text.find("after\n") != std::string::npos && text.find("after-err\n") != std::string::npos;
  })) << ReadAll(log);
  // The shell makes this file after both writes; had one of them killed it, the file would be
  // missing.
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(dir / "said"); }));
  EXPECT_EQ(processGroup(pid), pid) << "the game did not outlive its writes";
  auto text = ReadAll(log);
  // The streams are separate, so either first line may win.
  EXPECT_TRUE(text.starts_with("before\n") || text.starts_with("before-err\n")) << text;
  EXPECT_FALSE(hook.has("after")) << "lines after the release reached the hook";

  ::kill(pid, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return processGroup(pid) == 0; }));
}

TEST(Start, WithoutALogFileTheGameStillRuns) {
  TempDir dir;
  // A plain file in the folder's place makes the log impossible to create, whatever rights the
  // test runs with.
  testing::WriteAll(dir / "logs", "a file where the log folder should be");
  Hook hook;
  auto g = Start(FakeGameCommand(dir.path(), {"--fakeExit", "0"}), hook.options(dir / "logs" / "launcher-game.log"));
  ASSERT_TRUE(g) << g.error().Message();
  (*g)->Wait();
  EXPECT_EQ((*g)->ExitCode(), 0);
  // The lines still reach the hook, so the pipes are read even when there is nowhere to log them.
  EXPECT_TRUE(hook.has("Stopping!"));
}

TEST(Start, MissingJavaGivesTheProcessError) {
  TempDir dir;
  auto cmd = FakeGameCommand(dir.path());
  cmd.Java = (dir / "runtime" / "bin" / "java").string();
  Hook hook;
  auto g = Start(cmd, hook.options(dir / "logs" / "launcher-game.log"));
  ASSERT_FALSE(g);
  EXPECT_TRUE(is(g.error(), platform::ErrNotExist));
  // The failure comes back from Start itself with the program's path, not later as an exit status.
  EXPECT_EQ(g.error().Message(), "start " + cmd.Java + ": no such file or directory");
  EXPECT_TRUE(hook.snapshot().empty());
}

TEST(StartDetached, WritesOnlyTheLogFileFromAGroupOfItsOwn) {
  TempDir dir;
  auto log = dir / "logs" / "launcher-game.log";
  // Made by hand because the old log has to exist before the start.
  fs::create_directories(log.parent_path());
  testing::WriteAll(log, "an old game's log that is truncated\n");
  ASSERT_TRUE(StartDetached(FakeGameCommand(dir.path(), {"--fakeExit", "3"}), log));
  // No handle and no hook here: the file is the one place where the game's progress shows.
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(log).find("Stopping!\n") != std::string::npos; }));
  auto lines = split(ReadAll(log));
  EXPECT_NE(lines.front(), "an old game's log that is truncated");
  // This line goes to standard error, so finding it shows that both streams end up in the one
  // file.
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "java.lang.IllegalStateException: fake failure for the launcher's tests"),
      lines.end());
  auto received = nlohmann::json::parse(ReadAll(dir / "fakegame-received.json"));
  EXPECT_EQ(received["processGroup"], received["pid"]);
}

TEST(StartDetached, ALogThatCannotBeCreatedStartsNothing) {
  TempDir dir;
  testing::WriteAll(dir / "logs", "a file where the log folder should be");
  auto r = StartDetached(FakeGameCommand(dir.path(), {"--fakeExit", "0"}), dir / "logs" / "launcher-game.log");
  ASSERT_FALSE(r);
  // The fake game leaves this file when it runs. Unlike Start, which goes on without a log, a
  // detached start is refused, since the log is the sole place for its output.
  EXPECT_FALSE(fs::exists(dir / "fakegame-received.json"));

  auto missing = FakeGameCommand(dir.path());
  missing.Java = (dir / "no-java").string();
  // Another folder, which can be created, so that the missing program is what fails this time.
  auto r2 = StartDetached(missing, dir / "other" / "launcher-game.log");
  ASSERT_FALSE(r2);
  EXPECT_TRUE(is(r2.error(), platform::ErrNotExist));
}

}  // namespace
}  // namespace ovl::launch
