// The runtime's executable, its version, and the Adoptium and Mojang addresses for this build.
#include "java/java.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "base/context.h"
#include "java/runtime.h"
#include "platform/host.h"
#include "platform/process.h"
#include "support/tempdir.h"

namespace ovl::java {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteAll;
using testing::WriteScript;

// The test runtime's major version, from its own release file.
int runtimeMajor() {
  // The capture stops at the first character that is not a digit, so JAVA_VERSION="21.0.5" gives
  // 21. A function returning int cannot use ASSERT_TRUE, so a missing match runs on to std::stoi,
  // which throws on the empty capture and fails the test that called.
  std::string release = testing::ReadAll(fs::path(OVL_TEST_RUNTIME) / "release");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(release, m, std::regex("JAVA_VERSION=\"([0-9]+)")));
  return std::stoi(m[1].str());
}

// Both the test runtime's own executable and the bare command java have to start and report the
// same major, so the machine's java must match the one under OVL_TEST_RUNTIME.
TEST(ParseMajor, MachinesOwnJava) {
  for (const fs::path& exe : {fs::path(OVL_TEST_RUNTIME) / "bin" / "java", fs::path("java")}) {
    // Java prints its -version text on standard error, so the combined output is what gets parsed;
    // standard output alone would normally be empty.
    auto run = platform::RunCombined(Context(), {.Program = exe, .Args = {"-version"}});
    ASSERT_TRUE(run) << run.error().Message();
    ASSERT_TRUE(run->Status.Success()) << run->Output;
    auto major = ParseMajor(run->Output);
    ASSERT_TRUE(major) << major.error().Message();
    EXPECT_EQ(*major, runtimeMajor()) << run->Output;
  }
}

// The major is the first number of the quoted text after the word version, except that a leading
// 1. is skipped: "1.8.0_392" gives 8 and "1.10" gives 10. Quotes elsewhere do not count, as the
// JAVA_TOOL_OPTIONS row shows with its earlier "y". No quoted version and a quoted one without a
// usable number are separate errors, and the second repeats the text it could not read.
TEST(ParseMajor, Table) {
  struct {
    std::string output;
    int major;
    std::string err;
  } cases[] = {
      {"java version \"1.8.0_392\"\nJava(TM) SE Runtime Environment (build 1.8.0_392-b08)\n", 8, ""},
      {"openjdk version \"21.0.5\" 2024-10-15\nOpenJDK Runtime Environment Temurin-21.0.5+11\n", 21, ""},
      {"openjdk version \"17-ea\" 2021-09-14\n", 17, ""},
      {"Picked up JAVA_TOOL_OPTIONS: -Dx=\"y\"\nopenjdk version \"25\" 2025-09-16\n", 25, ""},
      {"openjdk version \"1.10\"\n", 10, ""},
      {"no quoted version here\n", 0, "no version in java -version output"},
      {"openjdk version 21.0.5\n", 0, "no version in java -version output"},
      {"", 0, "no version in java -version output"},
      {"openjdk version \"ea-21\"\n", 0, "bad java version \"ea-21\""},
      {"java version \"1.x\"\n", 0, "bad java version \"1.x\""},
  };
  for (const auto& c : cases) {
    auto got = ParseMajor(c.output);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.output << ": " << got.error().Message();
      EXPECT_EQ(*got, c.major) << c.output;
    } else {
      ASSERT_FALSE(got) << c.output;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// The executable directly under the folder wins, then jre.bundle/Contents/Home, then
// Contents/Home. The rows holding two files pin that order, and the lib row shows that other
// subfolders are not searched.
TEST(Executable, LayoutsInOrder) {
  const std::string exe = platform::ThisHost().JavaExecutable;
  struct {
    std::vector<std::string> files;  // made as scripts
    std::vector<std::string> dirs;
    std::string want;  // relative; empty: none found
  } cases[] = {
      {{exe}, {}, exe},
      {{"jre.bundle/Contents/Home/" + exe}, {}, "jre.bundle/Contents/Home/" + exe},
      {{"Contents/Home/" + exe}, {}, "Contents/Home/" + exe},
      {{"Contents/Home/" + exe, "jre.bundle/Contents/Home/" + exe}, {}, "jre.bundle/Contents/Home/" + exe},
      {{"Contents/Home/" + exe, exe}, {}, exe},
      {{"Contents/Home/" + exe}, {exe}, "Contents/Home/" + exe},  // a folder named like it does not count
      {{"lib/" + exe}, {}, ""},
  };
  for (const auto& c : cases) {
    // A new folder for each row, since a file left by an earlier row could satisfy a later one.
    TempDir d;
    for (const auto& f : c.files) WriteScript(d / f, "exit 0\n");
    for (const auto& f : c.dirs) fs::create_directories(d / f);
    auto got = Executable(d.path());
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "no java executable under " + d.path().string());
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, d / c.want);
    }
  }
}

TEST(Probe, RealRuntimeAndScripts) {
  auto real = Probe(Context(), fs::path(OVL_TEST_RUNTIME) / "bin" / "java");
  ASSERT_TRUE(real) << real.error().Message();
  EXPECT_EQ(*real, runtimeMajor());

  TempDir d;
  // Output on standard output only, and split over both streams: both are read.
  WriteScript(d / "stdout", "echo 'openjdk version \"25.0.1\" 2025-10-21'\n");
  WriteScript(d / "split", "printf 'openjdk vers' ; printf 'ion \"11.0.2\"\\n' >&2\n");
  auto out = Probe(Context(), d / "stdout");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, 25);

  // The script prints a perfectly readable version and then exits with 3. The exit status has to
  // win, so 21 must not come back.
  WriteScript(d / "fails", "echo 'openjdk version \"21\"' >&2\nexit 3\n");
  auto failed = Probe(Context(), d / "fails");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), (d / "fails").string() + " -version: exit status 3");

  // Only the start of the message is compared, because the reason for a failed start is worded
  // elsewhere.
  auto missing = Probe(Context(), d / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with((d / "absent").string() + " -version: "))
      << missing.error().Message();

  // A clean exit without a version gives the parser's own message, with no program path in front,
  // unlike the two failures above.
  WriteScript(d / "silent", "echo 'hello'\n");
  auto silent = Probe(Context(), d / "silent");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Message(), "no version in java -version output");
}

TEST(Probe, EndsWithItsContext) {
  TempDir d;
  // The marker file takes its name from $0, the script's path, and so becomes hangs.started. With
  // exec the sleep replaces the shell, so ending the child ends the sleep too, and no grandchild
  // is left holding the output open.
  WriteScript(d / "hangs", "touch \"$0.started\"\nexec sleep 600\n");
  auto [ctx, cancel] = WithCancel(Context());
  // Probe blocks until its child ends, so the cancel has to come from a second thread. The
  // explicit capture copies cancel, a structured binding, which some compilers refuse to capture
  // by reference.
  std::thread canceller([&, cancel = cancel] {
    // Cancel once the child runs; the bound only keeps a broken test from hanging.
    for (int i = 0; i < 6000 && !fs::exists(d / "hangs.started"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Reached after at most 6000 waits of 10 ms, about a minute, even if the child never started;
    // the check for the marker then fails the test.
    cancel();
  });
  auto got = Probe(ctx, d / "hangs");
  // Join before any ASSERT: returning early with the thread still joinable would terminate the
  // whole test program.
  canceller.join();
  EXPECT_TRUE(fs::exists(d / "hangs.started"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrCanceled)) << got.error().Message();
  EXPECT_TRUE(got.error().Message().starts_with((d / "hangs").string() + " -version: ")) << got.error().Message();
}

TEST(ProbeCached, RunsOnlyWhatChanged) {
  TempDir d;
  const fs::path java = d / "bin" / "java", cache = d / "state" / "java-versions.json", runs = d / "runs";
  auto script = [&](std::string_view version) {
    // Each run appends the four bytes "run" and a newline to the runs file, which is how the test
    // sees whether the executable was really started.
    WriteScript(java, "echo run >> '" + runs.string() + "'\necho 'openjdk version \"" + std::string(version) +
                          "\" 2024-10-15' >&2\n");
  };
  auto count = [&] {
    std::error_code ec;
    // Four bytes a run, so a file of 12 bytes means three runs; no file yet means none.
    return fs::exists(runs, ec) ? testing::ReadAll(runs).size() / 4 : 0;
  };
  fs::create_directories(java.parent_path());
  script("21.0.5");
  auto first = ProbeCached(Context(), java, cache);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, 21);
  EXPECT_EQ(count(), 1u);
  auto second = ProbeCached(Context(), java, cache);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 21);
  EXPECT_EQ(count(), 1u) << "an unchanged executable is not run again";

  // Through a link: the same executable, already known.
  fs::create_symlink(java, d / "java-link");
  // The count stays at 1, so the cache has to recognise the file behind the link and not just the
  // path it was given.
  auto linked = ProbeCached(Context(), d / "java-link", cache);
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, 21);
  EXPECT_EQ(count(), 1u);

  // Another executable in the same place (another size, another time): asked again.
  script("25");
  fs::last_write_time(java, fs::last_write_time(java) + std::chrono::seconds(5));
  auto updated = ProbeCached(Context(), java, cache);
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 25);
  EXPECT_EQ(count(), 2u);

  // A damaged cache, or none at all, only costs a run.
  WriteAll(cache, "{not json");
  // value_or(0) turns a failed probe into 0, which then differs from 25. This run also replaces
  // the damaged cache, which is why the next call leaves the count at 3.
  EXPECT_EQ(ProbeCached(Context(), java, cache).value_or(0), 25);
  EXPECT_EQ(count(), 3u);
  EXPECT_EQ(ProbeCached(Context(), java, cache).value_or(0), 25);
  EXPECT_EQ(count(), 3u);
  EXPECT_EQ(ProbeCached(Context(), java, "").value_or(0), 25);
  EXPECT_EQ(count(), 4u);

  // A failing executable is not remembered.
  WriteScript(java, "echo run >> '" + runs.string() + "'\nexit 3\n");
  // The cache still holds 25 from the earlier script, yet neither call may return it. Both calls
  // start the executable, taking the count from 4 to 6.
  EXPECT_FALSE(ProbeCached(Context(), java, cache));
  EXPECT_FALSE(ProbeCached(Context(), java, cache));
  EXPECT_EQ(count(), 6u);
}

// The architecture is not simply appended: amd64 becomes x64 on Windows but is left out on Linux
// and macOS. A pair without a key is an error naming both parts, even when the system is known, as
// with linux/arm64.
TEST(RuntimeKey, Table) {
  struct {
    std::string os, arch, key;
  } cases[] = {
      {"windows", "amd64", "windows-x64"},
      {"windows", "386", "windows-x86"},
      {"windows", "arm64", "windows-arm64"},
      {"linux", "amd64", "linux"},
      {"linux", "386", "linux-i386"},
      {"darwin", "amd64", "mac-os"},
      {"darwin", "arm64", "mac-os-arm64"},
      {"linux", "arm64", ""},
      {"freebsd", "amd64", ""},
  };
  for (const auto& c : cases) {
    auto got = RuntimeKey(c.os, c.arch);
    if (c.key.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "no Mojang runtime for " + c.os + "/" + c.arch);
    } else {
      ASSERT_TRUE(got) << c.os << "/" << c.arch;
      EXPECT_EQ(*got, c.key);
    }
  }
  // This build's own names give the key that its platform table names.
  std::string p = platform::ThisHost().Platform;
  // Platform has the form os/arch and is cut at its first slash.
  EXPECT_EQ(RuntimeKey(p.substr(0, p.find('/')), p.substr(p.find('/') + 1)).value(),
            platform::ThisHost().MojangRuntimeKey);
}

// The last argument is put unchanged in front of the path. Names are translated on the way: amd64
// to x64, arm64 to aarch64, 386 to x32 and darwin to mac. An unknown system and an unknown
// architecture give the same kind of error.
TEST(AdoptiumURL, Table) {
  struct {
    int major;
    std::string os, arch, want;
  } cases[] = {
      {21, "windows", "amd64",
       "B/v3/assets/latest/21/hotspot?architecture=x64&image_type=jre&os=windows&vendor=eclipse"},
      {17, "linux", "arm64",
       "B/v3/assets/latest/17/hotspot?architecture=aarch64&image_type=jre&os=linux&vendor=eclipse"},
      {8, "darwin", "386", "B/v3/assets/latest/8/hotspot?architecture=x32&image_type=jre&os=mac&vendor=eclipse"},
      {21, "plan9", "amd64", ""},
      {21, "linux", "riscv64", ""},
  };
  for (const auto& c : cases) {
    auto got = AdoptiumURL(c.major, c.os, c.arch, "B");
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "no Adoptium build for " + c.os + "/" + c.arch);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  std::string p = platform::ThisHost().Platform;
  auto own = AdoptiumURL(17, p.substr(0, p.find('/')), p.substr(p.find('/') + 1), "B").value();
  // The closing & makes the whole value match, so a longer name that merely begins with the
  // expected one does not pass.
  EXPECT_NE(own.find(std::string("architecture=") + platform::ThisHost().AdoptiumArch + "&"), std::string::npos);
  EXPECT_NE(own.find(std::string("&os=") + platform::ThisHost().AdoptiumOS + "&"), std::string::npos);
}

// A package name must be a plain file name: slashes, backslashes, colons, dot names and the empty
// name are refused, whatever the platform. The checksum must be exactly 64 hex digits in either
// case, so 63, 65 or a single g fails. Names are escaped in the message, which doubles the
// backslash of ..\x.zip.
TEST(CheckPackage, Table) {
  const std::string sum(64, 'a');
  struct {
    std::string name, checksum, err;
  } cases[] = {
      {"OpenJDK21U-jre_x64_windows_hotspot_21.0.5_11.zip", sum, ""},
      {"x.tar.gz", "0123456789ABCDEFabcdef0123456789abcdef0123456789abcdef0123456789", ""},
      {"dir/x.tar.gz", sum, "unexpected package name \"dir/x.tar.gz\""},
      {"..\\x.zip", sum, "unexpected package name \"..\\\\x.zip\""},
      {"C:x.zip", sum, "unexpected package name \"C:x.zip\""},
      {"..", sum, "unexpected package name \"..\""},
      {".", sum, "unexpected package name \".\""},
      {"", sum, "unexpected package name \"\""},
      {"x.zip", std::string(63, 'a'), "package x.zip has no sha256 checksum"},
      {"x.zip", std::string(65, 'a'), "package x.zip has no sha256 checksum"},
      {"x.zip", std::string(63, 'a') + "g", "package x.zip has no sha256 checksum"},
      {"x.zip", "", "package x.zip has no sha256 checksum"},
  };
  for (const auto& c : cases) {
    auto got = checkPackage(c.name, c.checksum);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// Both kinds of slash separate, leading ones are ignored, and the first folder is dropped before
// dots are resolved. Thus jdk-21/a/../b gives b, while jdk-21/a/../../../etc/passwd goes down one
// and up three and is skipped rather than cut back to etc/passwd. A name with nothing left below
// the first folder is skipped as well.
TEST(StripFirst, Table) {
  struct {
    std::string name, want;  // want empty: skipped
  } cases[] = {
      {"jdk-21/bin/java", "bin/java"},
      {"jdk-21\\bin\\java.exe", "bin/java.exe"},
      {"/jdk-21/lib/x", "lib/x"},
      {"//abs/dir/file", "dir/file"},
      {"jdk-21/a/../b", "b"},
      {"jdk-21/", ""},
      {"jdk-21", ""},
      {"NOTICE", ""},
      {"jdk-21/..", ""},
      {"jdk-21/../x", ""},
      {"jdk-21/../temurin-21x/evil", ""},
      {"jdk-21/a/../../../etc/passwd", ""},
      {"jdk-21/.", ""},
  };
  for (const auto& c : cases) {
    auto got = stripFirst(c.name);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the check fails, that is, when got does hold a
      // value, so the dereference is valid there.
      EXPECT_FALSE(got) << c.name << " -> " << *got;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace ovl::java
