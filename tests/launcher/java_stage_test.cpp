// The Java stage of the pipeline: the player's Java checked by its version, else a managed runtime
// for the version document's component when its major version is the one needed.
#include <gtest/gtest.h>

#include <mutex>

#include "launcher/downloader.h"
#include "launcher/launcher.h"
#include "launcher/product_stages.h"
#include "loopback/server.h"
#include "support/tempdir.h"
#include "world/java/java_side.h"

namespace ovl::launcher {
namespace {

namespace fs = std::filesystem;
using testbed::JavaSide;
using testing::TempDir;
using testing::WriteAll;
using testing::WriteScript;

// Collects what the launcher reports, both lists under one lock. The hooks hold a pointer to the
// recorder, so it must outlive the Launcher they are given to; the tests declare it first. The
// third hook stays empty. The tests read the lists without the lock, after ensureJava has
// returned.
struct recorder {
  std::mutex mu;
  std::vector<Event> events;
  std::vector<std::string> logs;
  Hooks hooks() {
    return Hooks{[this](const Event& e) {
                   std::lock_guard lk(mu);
                   events.push_back(e);
                 },
                 [this](const std::string& l) {
                   std::lock_guard lk(mu);
                   logs.push_back(l);
                 },
                 {}};
  }
};

TEST(JavaStage, ConfiguredJava) {
  TempDir d;
  // The scripts stand for Java installations. Like a real java, they write the version to stderr,
  // so a reader of stdout alone would find nothing.
  WriteScript(d / "java25", "echo 'openjdk version \"25\" 2025-09-16' >&2\n");
  WriteScript(d / "java21", "echo 'openjdk version \"21.0.5\" 2024-10-15' >&2\n");
  WriteScript(d / "java17", "echo 'openjdk version \"17.0.15\" 2025-04-15' >&2\n");
  // Prints no version and fails, so the error has to come from the exit status.
  WriteScript(d / "broken", "exit 2\n");
  // The version needed is 21. 25 and 21 pass, so newer is accepted and the bound itself is
  // included; 17 is refused with both numbers in the message. "21.0.5" is reduced to its major
  // version, 21, in the label.
  struct {
    std::string java;
    std::string err;    // empty: accepted
    std::string label;  // of the finished event
  } cases[] = {
      {"java25", "", "Using your Java 25"},
      {"java21", "", "Using your Java 21"},
      {"java17", "configured Java " + (d / "java17").string() + " is version 17; Minecraft needs 21 or newer", ""},
      {"broken",
       "configured Java " + (d / "broken").string() + ": " + (d / "broken").string() + " -version: exit status 2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.java);
    config::Settings s = config::DefaultSettings();
    s.GameDir = (d / "game").string();
    s.JavaPath = (d / c.java).string();
    recorder r;
    // No downloader is given, since a configured Java is only run and judged.
    Launcher l(s, nullptr, r.hooks());
    mojang::Version v;
    // The document names a component for the very version needed, so a managed runtime would be an
    // option here. The configured path still has to win, or fail by itself.
    v.JavaVersion = mojang::JavaVersion{"java-runtime-delta", 21};
    auto got = ProductStages().ensureJava(l, Context(), v, 21);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      // The path comes back as it was configured.
      EXPECT_EQ(*got, s.JavaPath);
      ASSERT_EQ(r.events.size(), 1u);
      EXPECT_EQ(r.events[0].Stage, "java");
      EXPECT_EQ(r.events[0].Label, c.label);
      EXPECT_EQ(r.events[0].Fraction, 1);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      // A refused Java reports nothing as finished; the error is the whole answer.
      EXPECT_TRUE(r.events.empty());
    }
    // No managed runtime is ever tried for a configured Java.
    EXPECT_FALSE(fs::exists(d / "game" / "runtime"));
  }
}

// What the stage does with managed runtimes, against the Java side over HTTPS; runs in a fresh
// process, since the endpoints are read once per process.
void managedRuntimes() {
  // In the child process a failed gtest expectation would not reach the parent, which looks at the
  // exit status. So a failed check prints its reason and exits with 1, and the lines after a check
  // may rely on it.
  auto check = [](bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
  };
  TempDir d;
  testbed::Server server(testbed::Server::Options{.TLS = true});
  auto side = JavaSide::Add(server, {.Runtime = OVL_TEST_RUNTIME, .Scratch = d / "scratch"});
  // The server's certificate is signed by its own authority, so the endpoints file names that CA
  // file as well as the two addresses.
  WriteAll(d / "endpoints.json", R"({"mojangRuntimeIndex": ")" + server.URL(JavaSide::IndexPath()) +
                                     R"(", "adoptiumAPI": ")" + server.URL("/adoptium") + R"(", "caBundle": ")" +
                                     server.CAFile() + R"("})");
  // Has to be set before the first NewDownloader or ensureJava call, because later changes to the
  // endpoints would not be seen.
  testing::ScopedEnv env("OVL_ENDPOINTS", (d / "endpoints.json").c_str());
  // The expectations are built from the test runtime's own major version, so they follow it when
  // that runtime is replaced. With 21, the three blocks below ask for 25, 21 and 26.
  const int m = side->Major();
  mojang::Version v;
  v.JavaVersion = mojang::JavaVersion{JavaSide::kComponent, m};
  config::Settings s = config::DefaultSettings();
  s.GameDir = (d / "game").string();
  // An empty path is what leads the stage to managed runtimes.
  s.JavaPath.clear();

  // Another major version than the document's: Temurin directly, Mojang's index never asked.
  {
    recorder r;
    Launcher l(s, NewDownloader(), r.hooks());
    auto got = ProductStages().ensureJava(l, Context(), v, m + 4);
    // The message is built before check runs, and a successful result has no error to read, hence
    // the choice. The same form is used for the next result.
    check(got.has_value(), got ? "" : got.error().Message());
    check(fs::path(*got) == d / "game" / "runtime" / ("temurin-" + std::to_string(m + 4)) / "bin" / "java",
          "temurin path " + *got);
    // Hits are counted over the whole function: none here, and exactly one after the next block.
    check(server.Hits(JavaSide::IndexPath()) == 0, "index asked");
    // A line with this start would mean that Mojang had been tried and given up, not passed over.
    for (const auto& line : r.logs) check(!line.starts_with("Mojang runtime unavailable"), line);
    // The number of progress events depends on the download, so one matching event is enough. The
    // last event is fixed and is checked by itself.
    bool downloading = false;
    for (const auto& e : r.events)
      downloading = downloading || (e.Stage == "java" && e.Label == Sprintf("Downloading Java %d", m + 4));
    check(downloading, "no download event");
    check(r.events.back().Label == Sprintf("Java %d ready", m + 4) && r.events.back().Fraction == 1,
          "last event " + r.events.back().Label);
  }
  // The document's major version: its component from Mojang.
  {
    recorder r;
    Launcher l(s, NewDownloader(), r.hooks());
    auto got = ProductStages().ensureJava(l, Context(), v, m);
    // The log lines are added to the failure messages, as they are the only trace of why the stage
    // left Mojang's runtime.
    std::string lines;
    for (const auto& line : r.logs) lines += "\n  " + line;
    check(got.has_value(), (got ? "" : got.error().Message()) + lines);
    check(fs::path(*got) == d / "game" / "runtime" / JavaSide::kComponent / "bin" / "java",
          "mojang path " + *got + lines);
    check(server.Hits(JavaSide::IndexPath()) == 1, "index not asked once");
    // Without this check a fall back to Temurin for the same version could go unnoticed.
    check(server.Hits(JavaSide::AdoptiumPath(m)) == 0, "adoptium asked");
  }
  // A failure is the stage's.
  {
    recorder r;
    // Only the body is given for this fault: an empty JSON list, which is a well-formed answer
    // offering no runtime. m + 5 is a version not installed by the blocks above.
    server.SetFault(JavaSide::AdoptiumPath(m + 5), testbed::Fault{.Body = std::string("[]")});
    Launcher l(s, NewDownloader(), r.hooks());
    auto got = ProductStages().ensureJava(l, Context(), v, m + 5);
    check(!got, "no failure");
    // The stage puts "java runtime: " before the error of the source and keeps the rest.
    check(got.error().Message() == Sprintf("java runtime: adoptium: no Java %d JRE for this platform", m + 5),
          got.error().Message());
  }
  server.Stop();
}

TEST(JavaStageDeathTest, ManagedRuntimes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit with 0 is reached only when all checks have passed, because a failed one exits with 1
  // before it.
  EXPECT_EXIT(
      {
        managedRuntimes();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ovl::launcher
