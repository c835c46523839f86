// The NeoForge installation against the local test world: the real installer protocol (checksum, jar,
// libraries, a Java installer process) over HTTPS, with the fake installer steered by the world.
#include "neoforge/neoforge.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/hash.h"
#include "launcher/downloader.h"
#include "launcher/hostenv.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/fakegame.h"
#include "support/tempdir.h"
#include "support/world.h"
#include "world/neoforge_side.h"
#include "world/zipwrite.h"

namespace ovl::neoforge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testbed::Fault;
using testbed::NeoForgeSide;
using testbed::ServedFile;
using testbed::World;
using testbed::ZipEntry;
using testing::ReadAll;
using testing::SharedWorld;
using testing::TempDir;
using testing::WriteAll;

// Runs whole installations against one shared test world and judges them by what they leave
// behind: request counts on the server, the number of installer processes started, and the files
// in temporary folders. Because the world outlives a single test, the NeoForgeTest fixture resets
// it and notes the run counter before a test builds its Installer from options(). Log lines and
// progress events come back through callbacks into vectors guarded by one mutex, which the
// cancelling test also waits on. Tests outside that fixture hand small jars and strings straight
// to the helper functions and need no server.
const auto* const worldEnv = ::testing::AddGlobalTestEnvironment(new testing::WorldEnvironment({"NeoForgeTest"}));

// The exact bytes expected on disk, with no trailing newline. Both the full installation and the
// direct call to ensureLauncherProfiles are compared with it.
constexpr std::string_view kLauncherProfiles = R"({"profiles":{},"settings":{},"version":3})";

// One recorded progress call. It keeps only whether a Progress pointer was given, not the pointer,
// so a test can look at it after the callback has returned.
struct event {
  std::string label;
  bool snapshot;
  double fraction;
};

// Gives a test its own game and cache folders but the shared world. Code under test may call back
// from another thread, so logs and events are touched under mu; runs() and the path helpers are
// plain lookups.
class NeoForgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world().Reset();
    side().ResetControl();
    // The baseline that runs() subtracts. Expectations are therefore about this test alone: a
    // counter standing at 7 here and at 8 later gives runs() == 1.
    runsBefore = side().Runs();
  }

  World& world() { return SharedWorld(); }
  NeoForgeSide& side() { return world().NeoForge(); }

  // Builds the options for one Installer; an empty version means the one the world serves by
  // default. Tests change the returned struct before they construct the Installer from it.
  InstallerOptions options(const std::string& version = "") {
    download::Options d = launcher::DownloaderOptions();
    // The engine's back-off is not what these tests look at.
    d.wait = [](const Context& ctx, download::Duration) { return ctx.Err(); };
    // GameDir is a subfolder that does not exist yet, so a test can tell whether an installation
    // created it. CacheDir is the temporary folder itself and starts out empty.
    InstallerOptions o{.GameDir = game / "game",
                       .CacheDir = cache.path(),
                       .Version = version.empty() ? side().Version() : version,
                       .Java = (testbed::TestRuntime() / "bin" / "java").string(),
                       .Downloader = std::make_shared<download::Downloader>(std::move(d))};
    // Captures the fixture, so an installation on another thread has to be joined before the test
    // body ends. The notify wakes the cancelling test, which waits for one particular line.
    o.Log = [this](const std::string& line) {
      std::lock_guard lk(mu);
      logs.push_back(line);
      cv.notify_all();
    };
    return o;
  }
  // Returns a callback that appends under mu. Code holding mu must release it before calling
  // Install with this callback, since std::mutex cannot be locked twice by one thread.
  ProgressFunc recorder() {
    return [this](const std::string& label, const download::Progress* p, double fraction) {
      std::lock_guard lk(mu);
      events.push_back({label, p != nullptr, fraction});
    };
  }
  // Returns a copy made under the lock, so callers can loop over it while an installation keeps
  // logging.
  std::vector<std::string> logLines() {
    std::lock_guard lk(mu);
    return logs;
  }
  // Adds one for each line that starts with the prefix, as the bool converts to 0 or 1. The prefix
  // must include the "[installer] " tag when installer output is meant.
  int countLog(std::string_view prefix) {
    int n = 0;
    for (const auto& l : logLines()) n += l.starts_with(prefix);
    return n;
  }
  int runs() { return side().Runs() - runsBefore; }
  // Path for the default version's profile ID only. Tests that add an installer of their own ask
  // the Installer for its ProfilePath() instead.
  fs::path profilePath() { return game / "game" / "versions" / side().ProfileID() / (side().ProfileID() + ".json"); }
  // Holds the installed version as text. It is one of the two files Installed() looks for; the
  // profile is the other.
  fs::path markerPath() { return game / "game" / "versions" / side().ProfileID() / ".ov-installed"; }

  TempDir game, cache;
  Context ctx;
  int runsBefore = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> logs;
  std::vector<event> events;
};

// Follows a clean installation through its files, requests, log lines and progress, then repeats
// it with a new Installer, so whatever makes the second one stop early has to come from the disk.
TEST_F(NeoForgeTest, FirstInstallRunsTheInstallerOnceAndTheSecondDoesNothing) {
  Installer inst(options());
  EXPECT_FALSE(inst.Installed());
  auto r = inst.Install(ctx, recorder());
  ASSERT_TRUE(r) << r.error().Message();

  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(inst.Installed());
  EXPECT_EQ(inst.ProfilePath(), profilePath());
  EXPECT_EQ(ReadAll(markerPath()), side().Version());
  // Masking with perms::all leaves the nine rwx bits, which must read 0644.
  EXPECT_EQ(fs::status(markerPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(ReadAll(profilePath()), side().Profile());
  EXPECT_EQ(ReadAll(game / "game" / "launcher_profiles.json"), kLauncherProfiles);
  EXPECT_EQ(kLauncherProfiles.size(), 41u);

  auto profile = inst.LoadProfile();
  ASSERT_TRUE(profile) << profile.error().Message();
  EXPECT_EQ(profile->ID, side().ProfileID());
  EXPECT_EQ(profile->InheritsFrom, world().VersionID());
  EXPECT_EQ(profile->MainClass, NeoForgeSide::kMainClass);

  // The installer and its checksum once, every library with a URL once (the one both profiles list
  // too), and nothing else: the library without a URL was left to the installer, which built it.
  const ServedFile installer = side().Installer();
  EXPECT_EQ(world().HTTPS().Hits(installer.Route), 1);
  EXPECT_EQ(world().HTTPS().Hits(installer.Route + ".sha1"), 1);
  const auto files = side().Files();
  for (const ServedFile& f : files) EXPECT_EQ(world().HTTPS().Hits(f.Route), 1) << f.Route;
  // The routes above were each hit once, so a total of two plus the number of library files leaves
  // no room for any further request.
  EXPECT_EQ(world().TotalHits(), 2 + static_cast<int>(files.size()));
  int shared = 0, urlless = 0;
  for (const auto& lib : side().Libraries()) {
    // Counts the libraries listed in both documents. The fetch has to merge those, otherwise their
    // route would show two hits.
    shared += lib.InInstallProfile && lib.InVersion;
    if (lib.File.URL.empty()) {
      ++urlless;
      // Without a URL there is no download to compare with, so only the file's existence is
      // checked; for the others the bytes must match the published digest.
      EXPECT_TRUE(fs::exists(game / "game" / "libraries" / lib.Path)) << lib.Name;
    } else {
      EXPECT_EQ(HashHex(HashAlgo::SHA1, ReadAll(game / "game" / "libraries" / lib.Path)), lib.File.SHA1) << lib.Name;
    }
  }
  EXPECT_EQ(shared, 1);
  EXPECT_EQ(urlless, 1);
  EXPECT_EQ(countLog("Fetching " + std::to_string(files.size()) + " NeoForge libraries before running the installer"),
            1);
  EXPECT_EQ(countLog("Running NeoForge " + side().Version() + " installer"), 1);
  EXPECT_EQ(ReadAll(cache / ("neoforge-" + side().Version() + "-installer.jar")).size(),
            static_cast<size_t>(installer.Size));

  // The three labels in order, fractions inside their bands and never moving back.
  std::vector<std::string> labels;
  double last = 0;
  {
    // The inner block frees mu before the second Install, whose log and progress callbacks take
    // the same mutex.
    std::lock_guard lk(mu);
    ASSERT_FALSE(events.empty());
    for (const event& e : events) {
      // Collapses only neighbouring repeats: A A B gives A B, while A B A stays as it is. A phase
      // that came back later would therefore break the comparison with the three labels.
      if (labels.empty() || labels.back() != e.label) labels.push_back(e.label);
      EXPECT_GE(e.fraction, last) << e.label;
      last = e.fraction;
      if (e.label == "Downloading the NeoForge installer") {
        EXPECT_TRUE(e.snapshot);
        EXPECT_LE(e.fraction, 0.15);
      } else if (e.label == "Downloading NeoForge libraries") {
        EXPECT_TRUE(e.snapshot);
        EXPECT_GE(e.fraction, 0.15);
        EXPECT_LE(e.fraction, 0.6);
      }
    }
    EXPECT_EQ(events.back().label, "Running the NeoForge installer");
    EXPECT_FALSE(events.back().snapshot);
    // The run reports no progress of its own, so the bar stays where the library band ended: 0 to
    // 0.15 for the installer, 0.15 to 0.6 for the libraries, then exactly 0.6.
    EXPECT_EQ(events.back().fraction, 0.6);
    events.clear();
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Downloading the NeoForge installer", "Downloading NeoForge libraries",
                                              "Running the NeoForge installer"}));

  // Clears the hit counts so that the next total speaks for the second installation alone. The run
  // counter is not cleared by this, which is why runs() is still expected to be 1.
  world().Reset();
  r = Installer(options()).Install(ctx, recorder());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(world().TotalHits(), 0);
  EXPECT_EQ(runs(), 1);
  std::lock_guard lk(mu);
  EXPECT_TRUE(events.empty());
}

// Compares two destinations of the same output: the file in the cache folder gets the installer's
// lines unfiltered, while the Log callback gets a selection tagged "[installer] ".
TEST_F(NeoForgeTest, OutputGoesToTheLogFileWholeAndToTheConsoleFiltered) {
  auto r = Installer(options()).Install(ctx);
  ASSERT_TRUE(r) << r.error().Message();
  const std::string log = ReadAll(cache / "neoforge-installer.log");
  // The leading newline in each pattern ties it to the start of a line, so the indentation of the
  // extraction lines must have survived in the file.
  for (std::string_view line : {"\n  Extracting: ", "\n\tExtracted: ", "\nFile exists: Checksum validated: ",
                                "\nCan't Find Class ", "\nTarget Directory: ", "\nSuccessfully installed client"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_TRUE(log.ends_with("Successfully installed client into launcher.\n"));

  std::set<std::string> console;
  // Twelve is the length of "[installer] " with its space, so what remains is the line as the
  // filter passed it.
  for (const auto& l : logLines())
    if (l.starts_with("[installer] ")) console.insert(l.substr(12));
  EXPECT_TRUE(console.contains("Target Directory: " + (game / "game").string()));
  EXPECT_TRUE(console.contains("Successfully installed client into launcher."));
  for (const auto& l : console) {
    EXPECT_FALSE(l.empty());
    EXPECT_FALSE(l.starts_with(" ") || l.starts_with("\t") || l.starts_with("File ") ||
                 l.starts_with("Can't Find Class"))
        << l;
  }
}

// Shows that the written profile is usable: its classpath, main class and JVM arguments are merged
// into the fake game's command and a real Java process is started with it.
TEST_F(NeoForgeTest, TheInstalledProfileStartsTheGameThroughItsMainClass) {
  Installer inst(options());
  auto r = inst.Install(ctx);
  ASSERT_TRUE(r) << r.error().Message();
  auto profile = inst.LoadProfile();
  ASSERT_TRUE(profile) << profile.error().Message();
  const mojang::Env env = launcher::HostEnv();
  auto cp = profile->Classpath((game / "game" / "libraries").string(), env);
  ASSERT_TRUE(cp) << cp.error().Message();

  const fs::path gameDir = game / "game";
  launch::Command cmd = testing::FakeGameCommand(gameDir, profile->GameArgs(env, {}));
  std::string classpath;
  // Leaves a ":" after the last jar too, so the command's own classpath can be appended directly.
  for (const auto& jar : *cp) classpath += jar + ":";
  // Positions 1 and 2 hold the classpath and the main class of the fake game's command. Both must
  // be replaced before the JVM arguments go in at the front, because that insertion shifts the
  // positions.
  cmd.Args[1] = classpath + cmd.Args[1];
  cmd.Args[2] = profile->MainClass;
  const auto jvm = mojang::Expand(profile->Arguments->JVM, {}, env);
  cmd.Args.insert(cmd.Args.begin(), jvm.begin(), jvm.end());
  auto out = platform::RunCombined(
      ctx, {.Program = testbed::TestRuntime() / "bin" / "java", .Args = cmd.Args, .Dir = cmd.Dir, .Limit = 120s});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->Status.Success()) << out->Output;
  // Only the first line is compared, so it must be the profile's main class that started first and
  // then named the game's own main class.
  const std::string first = out->Output.substr(0, out->Output.find('\n'));
  EXPECT_EQ(first, "[neoforge-bootstrap] NeoForge " + side().Version() + " starting net.minecraft.client.main.Main");
  EXPECT_NE(out->Output.find("Stopping!"), std::string::npos) << out->Output;
  const std::string received = ReadAll(gameDir / "fakegame-received.json");
  EXPECT_NE(received.find("\"--fml.neoForgeVersion\""), std::string::npos) << received;
}

// Leaves out one of the two files at a time. A marker without a profile and a profile without a
// marker must both count as not installed and lead to a real installer run.
TEST_F(NeoForgeTest, InstalledNeedsBothMarkerAndProfile) {
  Installer inst(options());
  fs::create_directories(markerPath().parent_path());
  WriteAll(markerPath(), side().Version());
  EXPECT_FALSE(inst.Installed());
  auto r = inst.Install(ctx);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(runs(), 1);

  fs::remove(markerPath());
  EXPECT_FALSE(inst.Installed());
  // Without this reset the checksum hits of the first installation would already satisfy the last
  // check.
  world().Reset();
  r = inst.Install(ctx);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(runs(), 2);
  EXPECT_GT(world().HTTPS().Hits(side().Installer().Route + ".sha1"), 0);
}

TEST_F(NeoForgeTest, AnExistingLauncherProfilesFileIsNotTouched) {
  const fs::path lp = game / "game" / "launcher_profiles.json";
  WriteAll(lp, R"({"profiles":{"mine":{}},"version":2})");
  // Moves the file's time an hour back. A rewrite with the same content would give it a current
  // time, so the comparison below catches that as well.
  const auto old = fs::last_write_time(lp) - 1h;
  fs::last_write_time(lp, old);
  auto r = Installer(options()).Install(ctx);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(lp), R"({"profiles":{"mine":{}},"version":2})");
  EXPECT_EQ(fs::last_write_time(lp), old);
}

// Two runs fail with a network error and the third succeeds. The limit of three is the default, as
// options() leaves Runs unset.
TEST_F(NeoForgeTest, NetworkFailuresAreRetriedUpToTheThirdRun) {
  side().FailRuns(2, true);
  InstallerOptions o = options();
  o.Retry = download::RetryPolicy{.Base = 1ms, .Max = 2ms, .Jitter = 0.3};
  auto r = Installer(o).Install(ctx);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(runs(), 3);
  EXPECT_TRUE(fs::exists(markerPath()));
  // The delays here are 1 to 2 ms, which the message shows as 0s. It names the run about to start,
  // so the first failure announces run 2 and the second announces run 3.
  const std::string retry = "The NeoForge installer could not reach a download server; trying again in 0s (run ";
  EXPECT_EQ(countLog(retry + "2 of 3)"), 1);
  EXPECT_EQ(countLog(retry + "3 of 3)"), 1);
  EXPECT_EQ(countLog("Running NeoForge " + side().Version() + " installer"), 3);
}

// With Runs at 2 and two failing runs there is one wait between them and none after the last,
// hence two exception lines in the log but a single retry message.
TEST_F(NeoForgeTest, TheLastAllowedRunEndsTheRetries) {
  side().FailRuns(2, true);
  InstallerOptions o = options();
  o.Runs = 2;
  o.Retry = download::RetryPolicy{.Base = 1ms};
  auto r = Installer(o).Install(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(runs(), 2);
  EXPECT_TRUE(r.error().Message().starts_with("neoforge installer failed: exit status 1\n")) << r.error().Message();
  // The tail keeps the indented lines that the console does not get.
  EXPECT_NE(r.error().Message().find("\n\tat java.base/java.net.InetAddress"), std::string::npos);
  EXPECT_EQ(countLog("[installer] \tat"), 0);
  EXPECT_EQ(countLog("[installer] java.net.UnknownHostException: maven.neoforged.net"), 2);
  EXPECT_EQ(countLog("The NeoForge installer could not reach a download server"), 1);
  EXPECT_FALSE(fs::exists(markerPath()));
}

// Here the failing run prints no network marker, so a second attempt would be pointless: the error
// must come back after one run, carrying the end of the output.
TEST_F(NeoForgeTest, AFailureWithoutNetworkMarkersIsNotRepeatedAndCarriesTheLastThirtyLines) {
  side().FailRuns(1, false);
  Installer inst(options());
  auto r = inst.Install(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(runs(), 1);
  std::string tail;
  for (int i = 12; i <= 40; ++i) tail += "Processor output line " + std::to_string(i) + "\n";
  tail += "There was an error during installation";
  EXPECT_EQ(r.error().Message(), "neoforge installer failed: exit status 1\n" + tail);
  EXPECT_NE(ReadAll(cache / "neoforge-installer.log").find("Processor output line 1\n"), std::string::npos);
  EXPECT_FALSE(inst.Installed());
  EXPECT_FALSE(fs::exists(markerPath()));
}

TEST_F(NeoForgeTest, ThePrimaryAnswering503MakesTheMirrorServe) {
  const ServedFile installer = side().Installer();
  world().HTTPS().SetFault(installer.Route, Fault{.Status = 503});
  world().HTTPS().SetFault(installer.Route + ".sha1", Fault{.Status = 503});
  for (const ServedFile& f : side().Files()) world().HTTPS().SetFault(f.Route, Fault{.Status = 503});
  auto r = Installer(options()).Install(ctx);
  ASSERT_TRUE(r) << r.error().Message();
  // At least one, because the primary may be asked again before the mirror takes over; the mirror
  // answers properly and so is expected to be asked exactly once.
  EXPECT_GE(world().HTTPS().Hits(installer.Route), 1);
  EXPECT_EQ(world().HTTPS().Hits(NeoForgeSide::MirrorRoute(installer.Route)), 1);
  EXPECT_EQ(world().HTTPS().Hits(NeoForgeSide::MirrorRoute(installer.Route) + ".sha1"), 1);
  for (const ServedFile& f : side().Files())
    EXPECT_EQ(world().HTTPS().Hits(NeoForgeSide::MirrorRoute(f.Route)), 1) << f.Route;
  EXPECT_EQ(HashHex(HashAlgo::SHA1, ReadAll(cache / ("neoforge-" + side().Version() + "-installer.jar"))),
            installer.SHA1);
}

// Cancels while the child process is alive. Install runs on its own thread because it blocks until
// the installer ends, and its result is read only after the join.
TEST_F(NeoForgeTest, CancellingKillsTheRunningInstaller) {
  side().Hang(true);
  auto [cctx, cancel] = WithCancel(ctx);
  Result<void> r;
  std::thread t([&, c = cctx] { r = Installer(options()).Install(c); });
  {
    std::unique_lock lk(mu);
    // wait_for gives up mu while it sleeps, so the Log callback can append the line being waited
    // for. Cancelling before that line appears might hit the downloads instead of the running
    // installer.
    const bool hanging = cv.wait_for(lk, 120s, [&] {
      for (const auto& l : logs)
        if (l == "[installer] Waiting for the network") return true;
      return false;
    });
    EXPECT_TRUE(hanging);
  }
  const long pid = side().LastPid();
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only reports whether the process exists.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
  cancel();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().Message();
  // Install has waited for the child, so its process id is gone.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
  // ESRCH means there is no such process. A child that was killed but never waited for would
  // remain as a zombie, and kill would still succeed on it.
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(runs(), 1);
  EXPECT_FALSE(fs::exists(markerPath()));
}

// Cancels from inside the Log callback, at the moment the one hour wait is announced. If the wait
// ignored the context, this test would sit there for that hour.
TEST_F(NeoForgeTest, CancellingBetweenRunsEndsTheWaitAtOnce) {
  side().FailRuns(1, true);
  InstallerOptions o = options();
  o.Retry = download::RetryPolicy{.Base = 1h, .Max = 1h};
  auto [cctx, cancel] = WithCancel(ctx);
  // Replaces the callback from options(), so it has to store the lines itself. It cancels before
  // taking mu, keeping whatever the cancellation triggers outside the lock.
  o.Log = [this, c = cancel](const std::string& line) {
    if (line.starts_with("The NeoForge installer could not reach a download server; trying again in 3600s")) c();
    std::lock_guard lk(mu);
    logs.push_back(line);
  };
  auto r = Installer(o).Install(cctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().Message();
  EXPECT_EQ(runs(), 1);
}

TEST_F(NeoForgeTest, TheChecksumIsTheFirstWordOfFortyCharacters) {
  const ServedFile installer = side().Installer();
  const std::string sha1 = installer.SHA1;
  struct tc {
    std::string body;
    std::string error;  // empty: accepted
  };
  // The first word decides, so text after a full digest is accepted, while 39 or 41 characters are
  // refused. The error quotes the whole body with its outer whitespace trimmed: the trailing
  // newline of the fourth case is missing from its message, and "file.jar" in the fifth is still
  // there.
  const std::vector<tc> cases = {
      {sha1 + "\n", ""},
      {sha1 + "  neoforge-" + side().Version() + "-installer.jar\n", ""},
      {"\n " + sha1 + "\r\n", ""},
      {sha1.substr(1) + "\n", "neoforge installer checksum \"" + sha1.substr(1) + "\" is not a sha1"},
      {sha1 + "0 file.jar", "neoforge installer checksum \"" + sha1 + "0 file.jar\" is not a sha1"},
      {"  \n", "neoforge installer checksum \"\" is not a sha1"},
      {std::string(40, '0') + "\n", "neoforge installer: "},  // a well-formed but wrong digest
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.body);
    world().Reset();
    world().HTTPS().SetFault(installer.Route + ".sha1", Fault{.Body = c.body});
    // New folders for each case. In shared ones the first accepted case would leave an
    // installation behind, and the later cases would return early without reading their checksum.
    TempDir gameDir, cacheDir;
    InstallerOptions o = options();
    o.GameDir = gameDir.path();
    o.CacheDir = cacheDir.path();
    auto r = Installer(o).Install(ctx);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    for (const ServedFile& f : side().Files()) EXPECT_EQ(world().HTTPS().Hits(f.Route), 0) << f.Route;
  }
  // Only the three accepted bodies get as far as starting the installer; the four refused ones add
  // nothing.
  EXPECT_EQ(runs(), 3);
}

// Both the primary and the mirror must answer 404, since one alone would be covered by the other.
// The jar is not requested at all, which shows that the checksum comes first.
TEST_F(NeoForgeTest, AnUnreachableChecksumFails) {
  world().HTTPS().SetFault(side().Installer().Route + ".sha1", Fault{.Status = 404});
  world().HTTPS().SetFault(NeoForgeSide::MirrorRoute(side().Installer().Route) + ".sha1", Fault{.Status = 404});
  auto r = Installer(options()).Install(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("neoforge installer checksum: ")) << r.error().Message();
  EXPECT_EQ(world().HTTPS().Hits(side().Installer().Route), 0);
}

// The version names folders, files and the installer's address: one that could climb out of them or
// change the address is refused before anything is written or asked.
TEST_F(NeoForgeTest, AVersionThatIsNoVersionIsRefusedBeforeAnything) {
  // Covers slashes after a plausible start, a bare parent folder, backslashes, the query and
  // fragment characters of a URL, and a leading space.
  for (const char* version : {"1/../../../../outside", "..", "21.1.252\\..\\x", "21.1.252?x=1#", " 21.1.252"}) {
    SCOPED_TRACE(version);
    auto r = Installer(options(version)).Install(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "neoforge: unusable version " + Quote(version));
    EXPECT_EQ(world().TotalHits(), 0);
    EXPECT_EQ(runs(), 0);
    // The folders are shared by all the versions in the loop, so anything one of them wrote would
    // still be seen in the following rounds.
    EXPECT_FALSE(fs::exists(game / "game"));
    EXPECT_TRUE(fs::is_empty(cache.path()));
  }
}

// An install profile naming one library, under the default installer's version document.
std::string profileWith(const std::string& controlFrom, const nlohmann::json& library) {
  // Appends to the libraries already in the document, so the valid ones stay in front. One bad
  // entry at the end must still stop the whole installation.
  auto p = nlohmann::json::parse(controlFrom);
  p["libraries"].push_back(library);
  return p.dump();
}

TEST_F(NeoForgeTest, AnUnsafeLibraryPathIsRefusedBeforeAnythingIsFetched) {
  const std::string version = "99.0.1-climb";
  // Carries a URL the world really serves, so that a fetch would succeed and show up in the hit
  // counts. The path is the only thing wrong with its form.
  nlohmann::json evil = {{"name", "net.evil:evil:1"},
                         {"downloads",
                          {{"artifact",
                            {{"path", "../../evil.jar"},
                             {"url", side().Files().front().URL},
                             {"sha1", std::string(40, 'a')},
                             {"size", 4}}}}}};
  const ServedFile installer =
      side().AddInstaller(version, profileWith(side().InstallProfile(), evil), side().Profile());
  auto r = Installer(options(version)).Install(ctx);
  ASSERT_FALSE(r);
  const fs::path jar = cache / ("neoforge-" + version + "-installer.jar");
  EXPECT_EQ(r.error().Message(),
            "neoforge installer " + jar.string() + ": library net.evil:evil:1 has an unsafe path \"../../evil.jar\"");
  EXPECT_EQ(world().HTTPS().Hits(installer.Route), 1);
  EXPECT_EQ(world().TotalHits(), 2);  // the checksum and the jar
  EXPECT_EQ(runs(), 0);
  // From game/game/libraries two steps up lead to the temporary folder itself, so this is where
  // "../../evil.jar" would have landed.
  EXPECT_FALSE(fs::exists(game / "evil.jar"));
}

// Matching ignores case and finds a marker anywhere in the line. Mentioning a download is not
// enough: "Downloading libraries" must stay false, or ordinary failures would be retried.
TEST(NeoForgeFunctions, NetworkFailureMarkers) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"java.net.SocketTimeoutException: Read timed out", true},
      {"java.net.ConnectException: Connection refused", true},
      {"java.net.UnknownHostException: maven.neoforged.net", true},
      {"JAVA.NET.UNKNOWNHOSTEXCEPTION", true},
      {"java.net.NoRouteToHostException: No route to host", true},
      {"javax.net.ssl.SSLException: closed", true},
      {"javax.net.ssl.SSLHandshakeException: PKIX path building failed", true},
      {"java.net.SocketException: Broken pipe", true},
      {"Connection Reset by peer", true},
      {"the operation timed out", true},
      {"Failed to download net/neoforged/bus", true},
      {"These libraries failed to download. Try again.", true},
      {"Could not download the file", true},
      {"Processor failed, invalid outputs:", false},
      {"There was an error during installation", false},
      {"Downloading libraries", false},
      {"", false},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(NetworkFailure(line), want) << line;
}

// Lines are joined with newlines and none follows the last one. An empty line counts as a line and
// keeps its place, as "a\n\nb" shows.
TEST(NeoForgeFunctions, TailBufferKeepsTheLastLines) {
  tailBuffer t(30);
  EXPECT_EQ(t.String(), "");
  t.add("a");
  t.add("");
  t.add("b");
  EXPECT_EQ(t.String(), "a\n\nb");
  std::string want;
  for (int i = 0; i < 40; ++i) {
    t.add(std::to_string(i));
    // With the three lines above, 43 are added and 30 fit, so what remains is 10 to 39.
    if (i >= 10) want += (want.empty() ? "" : "\n") + std::to_string(i);
  }
  EXPECT_EQ(t.String(), want);
}

TEST(NeoForgeFunctions, LauncherProfilesWrittenOnlyWhenMissing) {
  TempDir dir;
  // Neither folder level exists yet, so the function has to create both before it can write.
  const fs::path game = dir / "a" / "b";
  auto r = ensureLauncherProfiles(game);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(game / "launcher_profiles.json"), kLauncherProfiles);
  EXPECT_EQ(fs::status(game / "launcher_profiles.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  WriteAll(game / "launcher_profiles.json", "{}");
  ASSERT_TRUE(ensureLauncherProfiles(game));
  EXPECT_EQ(ReadAll(game / "launcher_profiles.json"), "{}");
}

// Builds one library entry in the form both documents use. Empty strings stay in the entry as
// empty values, which differs from an entry with no downloads at all.
nlohmann::json lib(const std::string& name, const std::string& path, const std::string& url, const std::string& sha1,
                   int64_t size = 10) {
  return {{"name", name},
          {"downloads", {{"artifact", {{"path", path}, {"url", url}, {"sha1", sha1}, {"size", size}}}}}};
}

// Writes small installer jars that hold nothing but the JSON documents, so reading the libraries
// can be tested without a server or a Java process.
class InstallerLibrariesTest : public ::testing::Test {
 protected:
  // Without a version the jar has no version.json entry at all, which is not the same as an empty
  // one. The counter gives each jar a new name, so one test can build several.
  fs::path jar(const std::string& profile, const std::optional<std::string>& version) {
    std::vector<ZipEntry> entries = {{"install_profile.json", profile}};
    if (version) entries.push_back({"version.json", *version});
    const fs::path p = dir / ("installer" + std::to_string(n++) + ".jar");
    testbed::WriteZip(p, entries);
    return p;
  }
  TempDir dir;
  int n = 0;
  // Two different digests of valid length; which one comes back tells which document an entry was
  // taken from.
  const std::string a = std::string(40, 'a'), b = std::string(40, 'b');
};

TEST_F(InstallerLibrariesTest, TakesEachPathOnceWithURLAndDigest) {
  // Only the first of the five qualifies. The others lack, in order, a URL, a path, a digest of
  // full length and the downloads object, and they are skipped without an error.
  nlohmann::json profile = {
      {"json", "/version.json"},
      {"libraries",
       {lib("g:one:1", "g/one/1/one-1.jar", "https://m/g/one/1/one-1.jar", a, 11),
        lib("g:built:1", "g/built/1/built-1.jar", "", a), lib("g:nopath:1", "", "https://m/x.jar", a),
        lib("g:short:1", "g/short/1/short-1.jar", "https://m/s.jar", "abc"),
        nlohmann::json{{"name", "g:nodownloads:1"}}}}};
  // Repeats the path of g:one with another URL and digest. The install profile is read first and
  // wins, so only g:two is added and the result has two entries.
  nlohmann::json version = {{"id", "neoforge-1"},
                            {"libraries",
                             {lib("g:one:1", "g/one/1/one-1.jar", "https://other/one.jar", b),
                              lib("g:two:1", "g/two/1/two-1.jar", "https://m/g/two/1/two-1.jar", b, 22)}}};
  auto libs = InstallerLibraries(jar(profile.dump(), version.dump()));
  ASSERT_TRUE(libs) << libs.error().Message();
  ASSERT_EQ(libs->size(), 2u);
  EXPECT_EQ((*libs)[0].Name, "g:one:1");
  EXPECT_EQ((*libs)[0].URL, "https://m/g/one/1/one-1.jar");
  EXPECT_EQ((*libs)[0].SHA1, a);
  EXPECT_EQ((*libs)[0].Size, 11);
  EXPECT_EQ((*libs)[1].Path, "g/two/1/two-1.jar");
  EXPECT_EQ((*libs)[1].Size, 22);

  // Without a version document only the install profile counts; a name without "/" works too.
  profile["json"] = "";
  libs = InstallerLibraries(jar(profile.dump(), std::nullopt));
  ASSERT_TRUE(libs) << libs.error().Message();
  EXPECT_EQ(libs->size(), 1u);
  profile["json"] = "version.json";
  libs = InstallerLibraries(jar(profile.dump(), version.dump()));
  ASSERT_TRUE(libs) << libs.error().Message();
  EXPECT_EQ(libs->size(), 2u);
}

TEST_F(InstallerLibrariesTest, RefusesPathsThatCouldLeaveTheLibrariesFolder) {
  // The form of the path is judged, not where it ends up: "a/../b.jar" would stay inside the
  // folder and is refused all the same. Drive letters, backslashes and the device name CON are
  // refused on every platform.
  for (const std::string path : {"../evil.jar", "a/../../evil.jar", "a/../b.jar", "/etc/evil.jar", "a/./b.jar",
                                 "a//b.jar", "a/b/", "C:/evil.jar", "a\\..\\..\\evil.jar", "CON/evil.jar", ".."}) {
    SCOPED_TRACE(path);
    nlohmann::json profile = {
        {"libraries",
         {lib("g:ok:1", "g/ok.jar", "https://m/ok.jar", a), lib("g:evil:1", path, "https://m/evil.jar", a)}}};
    auto libs = InstallerLibraries(jar(profile.dump(), std::nullopt));
    ASSERT_FALSE(libs);
    // The path is quoted as JSON, so a backslash in it appears doubled in the message.
    EXPECT_EQ(libs.error().Message(), "library g:evil:1 has an unsafe path " + nlohmann::json(path).dump());
  }
  // In the version document as well, even with a digest that would have it skipped otherwise.
  nlohmann::json version = {{"libraries", {lib("g:evil:1", "../x.jar", "https://m/x.jar", "short")}}};
  auto libs = InstallerLibraries(jar(R"({"json": "/version.json"})", version.dump()));
  ASSERT_FALSE(libs);
  EXPECT_EQ(libs.error().Message(), "library g:evil:1 has an unsafe path \"../x.jar\"");
}

// Covers broken syntax, values of the wrong type and a named entry that is not in the jar. The
// prefix tells which of the documents is at fault.
TEST_F(InstallerLibrariesTest, DamagedDocumentsNameTheEntry) {
  struct tc {
    std::string profile;
    std::optional<std::string> version;
    std::string prefix;
  };
  const std::vector<tc> cases = {
      {"{not json", std::nullopt, "install_profile.json: "},
      {R"({"libraries": "none"})", std::nullopt, "install_profile.json: "},
      {R"({"json": 5})", std::nullopt, "install_profile.json: "},
      {R"({"json": "/version.json"})", "[1,", "version.json: "},
      {R"({"json": "/version.json"})", R"({"libraries": [{"downloads": {"artifact": {"size": "big"}}}]})",
       "version.json: "},
      {R"({"json": "/missing.json"})", std::nullopt, "open missing.json: "},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.profile);
    auto libs = InstallerLibraries(jar(c.profile, c.version));
    ASSERT_FALSE(libs);
    EXPECT_TRUE(libs.error().Message().starts_with(c.prefix)) << libs.error().Message();
  }
  auto libs = InstallerLibraries(dir / "absent.jar");
  EXPECT_FALSE(libs);
}

// Separates a profile that is absent, which must be recognisable as ErrNotExist, from one that is
// there but unusable. The second is valid JSON whose id is a number, and its error starts with the
// path.
TEST_F(NeoForgeTest, LoadProfileNamesTheDamagedFile) {
  Installer inst(options());
  auto v = inst.LoadProfile();
  ASSERT_FALSE(v);
  EXPECT_TRUE(is(v.error(), platform::ErrNotExist)) << v.error().Message();
  fs::create_directories(profilePath().parent_path());
  WriteAll(profilePath(), "{\"id\": 3}");
  v = inst.LoadProfile();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Message().starts_with(profilePath().string() + ": ")) << v.error().Message();
}

// The installer succeeds but writes its profile under the id from its own document, not where the
// Installer looks. A zero exit status is thus not enough, and the run is not repeated.
TEST_F(NeoForgeTest, AProfileMissingAfterTheRunFails) {
  const std::string version = "99.0.2-elsewhere";
  auto doc = nlohmann::json::parse(side().Profile());
  doc["id"] = "neoforge-something-else";
  side().AddInstaller(version, side().InstallProfile(), doc.dump());
  Installer inst(options(version));
  auto r = inst.Install(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "neoforge installer finished but " + inst.ProfilePath().string() + " is missing");
  EXPECT_EQ(runs(), 1);
  EXPECT_FALSE(inst.Installed());
}

}  // namespace
}  // namespace ovl::neoforge
