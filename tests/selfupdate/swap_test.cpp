// Swapping, rolling back and clearing up on real files, and a launcher that still starts after the
// updating process is killed at any moment of staging, verifying and swapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "download/download.h"
#include "loopback/server.h"
#include "net/http.h"
#include "platform/fileinfo.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "selfupdate/selfupdate.h"
#include "support/tempdir.h"

namespace ovl::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadAll;
using testing::Names;
using testing::TempDir;
using testing::WriteAll;

fs::path plus(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

TEST(Glob, EscapeAndMatch) {
  EXPECT_EQ(globEscape("/a/b[1]/c*d?e.exe"), "/a/b[[]1]/c[*]d[?]e.exe");
  EXPECT_EQ(globEscape("plain\\path"), "plain\\path");
  EXPECT_EQ(globEscape(""), "");

  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"a.old*", "a.old", true},
      {"a.old*", "a.old.1700000000000000000", true},
      {"a.old*", "a.ol", false},
      {"a.old*", "b.old", false},
      {"x[[]1].old*", "x[1].old", true},
      {"x[[]1].old*", "x1.old", false},
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"[?]", "?", true},
      {"[?]", "x", false},
      {"?", "x", true},
      {"?", "", false},
      {"*", "", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"a\\b", "a\\b", true},  // backslash is an ordinary character
      {"[", "[", false},       // malformed class
      {"[]a]", "]", false},
      {"[a-]", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(globMatch(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;

  // Folders with meta characters of their own, matched literally once escaped.
  TempDir d;
  const fs::path odd = d / "b[1]*?";
  fs::create_directories(odd);
  fs::create_directories(d / "b1");
  WriteAll(odd / "l.old", "");
  WriteAll(d / "b1" / "l.old", "");
  WriteAll(odd / "l.old.5", "");
  WriteAll(odd / "l.older", "");
  WriteAll(odd / "l.new", "");
  EXPECT_EQ(glob(globEscape(odd.string()) + "/l.old*"),
            (std::vector<fs::path>{odd / "l.old", odd / "l.old.5", odd / "l.older"}));
  EXPECT_EQ(glob(globEscape(d.path().string()) + "/b*/l.old"),
            (std::vector<fs::path>{d / "b1" / "l.old", odd / "l.old"}));
  EXPECT_EQ(glob(globEscape(d.path().string()) + "/b[[]1]*?/l.new"), std::vector<fs::path>{odd / "l.new"});
  EXPECT_TRUE(glob((d / "missing" / "*").string()).empty());
}

class SwapTest : public ::testing::Test {
 protected:
  SwapTest() {
    fs::create_directories(bin);
    WriteAll(exe, previous);
    WriteAll(staged, next);
  }
  TempDir dir;
  const fs::path bin = dir / "bin";
  const fs::path exe = bin / "orvessa-launcher";
  const fs::path staged = plus(exe, ".new");
  const std::string previous = "previous build " + testbed::Pattern(4096, 1);
  const std::string next = "next build " + testbed::Pattern(5000, 2);
};

TEST_F(SwapTest, SwapPutsTheNewBuildInPlaceAndTheRunningOneAside) {
  // A second name of the running file: what lies aside must be that very file, not a copy.
  fs::create_hard_link(exe, dir / "running-image");
  auto aside = Swap(exe, staged);
  ASSERT_TRUE(aside) << aside.error().Message();
  EXPECT_EQ(*aside, plus(exe, ".old"));
  EXPECT_EQ(ReadAll(exe), next);
  EXPECT_EQ(ReadAll(*aside), previous);
  EXPECT_TRUE(platform::SameFile(*aside, dir / "running-image"));
  EXPECT_EQ(Names(bin), (std::vector<std::string>{"orvessa-launcher", "orvessa-launcher.old"}));

  ASSERT_TRUE(Rollback(exe, *aside));
  EXPECT_EQ(ReadAll(exe), previous);
  EXPECT_TRUE(platform::SameFile(exe, dir / "running-image"));
  EXPECT_EQ(ReadAll(plus(exe, ".failed")), next);
  EXPECT_EQ(Names(bin), (std::vector<std::string>{"orvessa-launcher", "orvessa-launcher.failed"}));

  EXPECT_TRUE(Cleanup(exe, 0ms).empty());
  EXPECT_EQ(Names(bin), std::vector<std::string>{"orvessa-launcher"});
  EXPECT_EQ(ReadAll(exe), previous);
}

TEST_F(SwapTest, ExecutableNameNeverStandsEmpty) {
  // A watcher looks the executable up as fast as it can while builds are swapped in and rolled back.
  std::atomic<bool> stop{false};
  std::atomic<int> looks{0}, missing{0};
  std::thread watcher([&] {
    while (!stop) {
      if (!platform::Stat(exe)) ++missing;
      ++looks;
    }
  });
  for (int i = 0; i < 300; ++i) {
    WriteAll(staged, i % 2 ? previous : next);
    auto aside = Swap(exe, staged);
    ASSERT_TRUE(aside) << aside.error().Message();
    if (i % 3 == 0) {
      ASSERT_TRUE(Rollback(exe, *aside));
    }
  }
  stop = true;
  watcher.join();
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(missing.load(), 0);
}

TEST_F(SwapTest, StaleOldFileIsReplaced) {
  WriteAll(plus(exe, ".old"), "stale");
  auto aside = Swap(exe, staged);
  ASSERT_TRUE(aside) << aside.error().Message();
  EXPECT_EQ(*aside, plus(exe, ".old"));
  EXPECT_EQ(ReadAll(*aside), previous);
}

TEST_F(SwapTest, UndeletableOldFileGivesANumberedName) {
  // A non-empty folder under the ".old" name cannot be deleted, as a locked file could not be.
  const fs::path stale = plus(exe, ".old");
  fs::create_directories(stale);
  WriteAll(stale / "inside", "x");
  const auto before = std::chrono::system_clock::now();
  auto aside = Swap(exe, staged);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(aside) << aside.error().Message();
  const std::string name = aside->filename().string();
  ASSERT_TRUE(name.starts_with("orvessa-launcher.old.")) << name;
  auto ns = ParseInt(name.substr(std::string("orvessa-launcher.old.").size()));
  ASSERT_TRUE(ns);
  auto since = [](auto t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(*ns, since(before));
  EXPECT_LE(*ns, since(after));
  EXPECT_EQ(ReadAll(*aside), previous);
  EXPECT_EQ(ReadAll(exe), next);

  // Cleanup finds the numbered one through the pattern; the folder stays while it cannot go.
  const auto t0 = std::chrono::steady_clock::now();
  auto stayed = Cleanup(exe, 450ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 450ms);
  EXPECT_EQ(stayed, std::vector<fs::path>{stale});
  EXPECT_FALSE(fs::exists(*aside));
  fs::remove_all(stale);
  EXPECT_TRUE(Cleanup(exe, 0ms).empty());
  EXPECT_EQ(Names(bin), std::vector<std::string>{"orvessa-launcher"});
}

TEST_F(SwapTest, CleanupTakesThePathLiterally) {
  const fs::path odd = dir / "x[1]" / "orvessa-launcher";
  fs::create_directories(odd.parent_path());
  WriteAll(odd, "exe");
  WriteAll(plus(odd, ".old"), "");
  WriteAll(plus(odd, ".old.17"), "");
  WriteAll(plus(odd, ".failed"), "");
  // Would match an unescaped "x[1]" pattern ("x1"), must not be touched.
  fs::create_directories(dir / "x1");
  WriteAll(dir / "x1" / "orvessa-launcher.old", "other");
  EXPECT_TRUE(Cleanup(odd, 0ms).empty());
  EXPECT_EQ(Names(odd.parent_path()), std::vector<std::string>{"orvessa-launcher"});
  EXPECT_TRUE(fs::exists(dir / "x1" / "orvessa-launcher.old"));
}

TEST_F(SwapTest, CleanupWaitsForALeftoverThatGoesLater) {
  const fs::path stale = plus(exe, ".old");
  fs::create_directories(stale);
  WriteAll(stale / "inside", "x");
  std::thread freer([&] {
    std::this_thread::sleep_for(300ms);
    fs::remove(stale / "inside");
  });
  auto stayed = Cleanup(exe, 5s);
  freer.join();
  EXPECT_TRUE(stayed.empty());
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(SwapTest, FailuresLeaveThePreviousBuildInPlace) {
  // Nothing staged: the lookup's error, nothing changed.
  fs::remove(staged);
  auto r = Swap(exe, staged);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), platform::ErrNotExist));
  EXPECT_EQ(Names(bin), std::vector<std::string>{"orvessa-launcher"});

  // No running file to move aside.
  WriteAll(staged, next);
  const fs::path ghost = bin / "ghost";
  r = Swap(ghost, staged);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("move the running launcher aside: ")) << r.error().Message();
  EXPECT_TRUE(is(r.error(), platform::ErrNotExist));
  EXPECT_EQ(ReadAll(staged), next);

  // The staged file cannot take the executable's name (a non-empty folder holds it): after the
  // retries the previous build is still there and no second name of it stays.
  const fs::path folderExe = bin / "folder-exe";
  fs::create_directories(folderExe);
  WriteAll(folderExe / "inside", "x");
  r = Swap(folderExe, staged);
  ASSERT_FALSE(r);
  // Folders take no second name: the failure is the moving aside.
  EXPECT_TRUE(r.error().Message().starts_with("move the running launcher aside: ")) << r.error().Message();
  EXPECT_FALSE(fs::exists(plus(folderExe, ".old")));
  EXPECT_EQ(ReadAll(staged), next);
}

TEST_F(SwapTest, PutInPlaceFailureRestoresNothingNeeded) {
  // The staged path is a folder: the rename over the executable fails after the retries, and the
  // previous build keeps its place with no extra name.
  const fs::path stagedDir = bin / "staged-dir";
  fs::create_directories(stagedDir);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = Swap(exe, stagedDir);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("put the update in place: rename ")) << r.error().Message();
  EXPECT_EQ(ReadAll(exe), previous);
  EXPECT_FALSE(fs::exists(plus(exe, ".old")));
  // Eleven waits of 50 ms, 75 ms, ... 300 ms between twelve attempts.
  EXPECT_GE(took, 1925ms);
}

TEST(RenameRetry, MissingSourceFailsAtOnceOtherFailuresAreRetried) {
  TempDir d;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = renameRetry(d / "missing", d / "to");
  // Retries would take 1.9 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), platform::ErrNotExist));

  // The target is a non-empty folder until another thread clears it.
  WriteAll(d / "from", "payload");
  fs::create_directories(d / "to");
  WriteAll(d / "to" / "x", "");
  std::thread freer([&] {
    std::this_thread::sleep_for(200ms);
    fs::remove_all(d / "to");
  });
  r = renameRetry(d / "from", d / "to");
  freer.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(d / "to"), "payload");
}

TEST(Discard, DeletesStagedBuildAndPartialDownload) {
  TempDir d;
  const fs::path exe = d / "orvessa-launcher";
  WriteAll(exe, "exe");
  WriteAll(plus(exe, ".new"), "n");
  WriteAll(plus(exe, ".new.part"), "p");
  WriteAll(plus(exe, ".old"), "o");
  // The write probe of a staging that was killed before it removed it.
  WriteAll(d / ".ovl-write-test-0123456789abcdef", "");
  Discard(exe);
  EXPECT_EQ(Names(d.path()), (std::vector<std::string>{"orvessa-launcher", "orvessa-launcher.old"}));
  Discard(exe);  // nothing left to delete is fine
  EXPECT_EQ(ReadAll(exe), "exe");
}

// What a killed update leaves, each state as the file system shows it, and the start-up recovery
// (Discard, Cleanup) bringing it back to one runnable executable.
TEST(CrashLeftovers, RecoveryFromEveryIntermediateState) {
  struct Case {
    const char* name;
    bool part, staged, oldLink, swapped;
  } cases[] = {
      {"downloading", true, false, false, false},
      {"staged", false, true, false, false},
      {"linked aside", false, true, true, false},
      {"swapped", false, false, true, true},
  };
  for (const auto& c : cases) {
    TempDir d;
    const fs::path exe = d / "orvessa-launcher";
    testing::WriteScript(exe, "echo previous");
    const std::string prev = ReadAll(exe);
    if (c.part) WriteAll(plus(exe, ".new.part"), "#!/bin/sh\necho ne");
    if (c.staged) testing::WriteScript(plus(exe, ".new"), "echo next");
    if (c.oldLink) fs::create_hard_link(exe, plus(exe, ".old"));
    if (c.swapped) {
      testing::WriteScript(plus(exe, ".new"), "echo next");
      fs::rename(plus(exe, ".new"), exe);
    }
    Discard(exe);
    EXPECT_TRUE(Cleanup(exe, 0ms).empty()) << c.name;
    EXPECT_EQ(Names(d.path()), std::vector<std::string>{"orvessa-launcher"}) << c.name;
    auto run = platform::RunCombined(Context(), {.Program = exe});
    ASSERT_TRUE(run) << c.name << ": " << run.error().Message();
    EXPECT_EQ(run->Output, c.swapped ? "next\n" : "previous\n") << c.name;
    if (!c.swapped) {
      EXPECT_EQ(ReadAll(exe), prev) << c.name;
    }
  }
}

// The crash test's child: stages, verifies and swaps in a loop until killed. It runs only when the
// parent starts this program with a filter naming it, in a folder holding its settings.
TEST(CrashChild, DISABLED_UpdateLoop) {
  const std::string ca = ReadAll("ca-file"), base = ReadAll("base-url");
  net::Options o;
  o.CABundle = ca;
  // A few attempts: a download that a loaded machine lets time out must not end the loop before the kill.
  download::Downloader d(download::Options{.Client = std::make_shared<net::Client>(o), .Retry = {.Attempts = 3}});
  const fs::path exe = fs::current_path() / "bin" / "orvessa-launcher";
  for (int i = 0;; ++i) {
    const std::string which = i % 2 == 0 ? "b" : "a";
    const std::string body = ReadAll(which);
    Build b{"1.4." + std::to_string(i), base + "/" + which, HashHex(HashAlgo::SHA512, body),
            static_cast<int64_t>(body.size())};
    // Leftovers of the last round (or the last kill) go first, as at a start.
    Discard(exe);
    (void)Cleanup(exe, 0ms);
    auto staged = Stage(Context(), d, exe, {}, b);
    ASSERT_TRUE(staged) << staged.error().Message();
    ASSERT_TRUE(Verify(*staged, b));
    auto aside = Swap(exe, *staged);
    ASSERT_TRUE(aside) << aside.error().Message();
    if (i % 3 == 2) {
      ASSERT_TRUE(Rollback(exe, *aside));
    }
    // The first round has paid for the program's start and the first connection.
    if (i == 0) WriteAll(fs::current_path() / "ready", "");
  }
}

TEST(Crash, KilledAtAnyMomentLeavesALauncherThatStarts) {
  TempDir d;
  testbed::Server server{testbed::Server::Options{.TLS = true}};
  auto script = [](const char* word) { return "#!/bin/sh\necho " + std::string(word) + "\nexit 0\n#"; };
  const std::string a = script("a") + testbed::Pattern(400 * 1024, 3);
  const std::string b = script("b") + testbed::Pattern(400 * 1024, 4);
  server.Serve("/a", a);
  server.Serve("/b", b);
  WriteAll(d / "a", a);
  WriteAll(d / "b", b);
  WriteAll(d / "ca-file", server.CAFile());
  WriteAll(d / "base-url", server.BaseURL());
  const fs::path bin = d / "bin";
  const fs::path exe = bin / "orvessa-launcher";
  fs::create_directories(bin);
  WriteAll(exe, a);
  fs::permissions(exe, fs::perms(0755));
  const fs::path self = fs::read_symlink("/proc/self/exe");

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay(0, 150);
  for (int round = 0; round < 30; ++round) {
    fs::remove(d / "ready");
    auto log = platform::File::Open(d / "child.log",
                                    platform::File::kWrite | platform::File::kCreate | platform::File::kTruncate);
    ASSERT_TRUE(log);
    auto child = platform::Process::Start(
        {.Program = self,
         .Args = {"--gtest_filter=CrashChild.DISABLED_UpdateLoop", "--gtest_also_run_disabled_tests"},
         .Dir = d.path(),
         .Stdout = platform::Stdio::ToFile(*log),
         .Stderr = platform::Stdio::ToFile(*log)});
    ASSERT_TRUE(child) << child.error().Message();
    // The kill lands at a random moment of the loop, not of the program's start.
    const auto bound = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(d / "ready") && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    ASSERT_TRUE(child->Kill());
    auto st = child->Wait();
    ASSERT_TRUE(st);
    // The loop only ends by the kill; anything else is a failed step of it.
    ASSERT_EQ(st->Signal, 9) << "the update loop ended by itself: " << st->String() << "\n" << ReadAll(d / "child.log");

    // Whatever the moment, the executable is one of the two builds, whole, and it starts.
    const std::string now = ReadAll(exe);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": executable of " << now.size() << " bytes";
    auto run = platform::RunCombined(Context(), {.Program = exe});
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->Output, now == a ? "a\n" : "b\n");
  }
  // The recovery at a start leaves the one executable.
  Discard(exe);
  EXPECT_TRUE(Cleanup(exe, 0ms).empty());
  EXPECT_EQ(Names(bin), std::vector<std::string>{"orvessa-launcher"});
  EXPECT_GT(server.TotalHits(), 0);
  server.Stop();
}

}  // namespace
}  // namespace ovl::selfupdate
