// The launcher's own update and per-user installation through the application object: builds the
// test world's pack manifest announces, staged next to a launcher copy in a temporary folder, and
// real processes started from it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/app.h"
#include "base/endpoints.h"
#include "support/recording_shell.h"
#include "support/tempdir.h"
#include "support/world.h"
#include "world/pack_side.h"

namespace ovl::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovl::testing::Names;
using ovl::testing::ReadAll;
using ovl::testing::ScopedEnv;
using ovl::testing::SharedWorld;
using ovl::testing::TempDir;
using ovl::testing::WriteAll;

// The initializer registers the environment before main() runs, and nothing reads the variable.
// GoogleTest takes ownership of the pointer, so it is not deleted here.
const auto* const worldEnv = ::testing::AddGlobalTestEnvironment(
    new ovl::testing::WorldEnvironment({"LauncherUpdateTest", "InstallForUserTest"}));

const std::string kOldBuild = "#!/bin/sh\n# the running launcher\nexit 0\n";
// Stays up past the watch and says how it was started.
const std::string kNewBuild = "#!/bin/sh\necho \"$@\" > \"$0.args\"\nsleep 3\n";
const std::string kQuitsAtOnce = "#!/bin/sh\nexit 3\n";

// Without the execute bits the script could not be started as a process. fs::permissions replaces
// the whole mode by default, so the file ends up as 0750 whatever the umask gave it.
void writeProgram(const fs::path& p, const std::string& text) {
  WriteAll(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Holds one launcher copy and the App that takes it for its own executable. LauncherUpdateTest
// tests call start() themselves, so they can announce a build or change the options first.
class AppLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SharedWorld().Reset();
    exe = tmp / "bin" / "orvessa-launcher";
    writeProgram(exe, kOldBuild);
  }
  void TearDown() override {
    // A test that fails before start() leaves app null. The join comes before the reset, so work
    // still running does not see the shared world change under it.
    if (app) app->join();
    SharedWorld().Reset();
  }
  // Builds a new shell and App on the same store and folder. A second call in one test replaces
  // the first App, which is joined beforehand.
  void start(AppOptions o = {}, std::string buildType = "production") {
    // exe is read when the app asks, not now, so a test that assigns exe later changes which file
    // the running app takes for itself.
    if (!o.Executable) o.Executable = [this]() -> Result<fs::path> { return exe; };
    config::Settings s = config::DefaultSettings();
    s.GameDir = (tmp / "game").string();
    s.ManifestURL = SharedWorld().Pack().ManifestURL();
    shell = std::make_shared<RecordingShell>();
    shell->buildType = std::move(buildType);
    app = std::make_unique<App>(store, s, "", std::move(o));
    shell->app = app.get();
    app->startup(Context(), shell);
  }
  bool hasLine(const std::string& source, const std::string& text) { return HasConsoleLine(*app, source, text); }
  std::vector<std::string> updatePhases() {
    std::vector<std::string> out;
    for (const auto& e : shell->events("launcher-update")) out.push_back(e.payload["phase"].get<std::string>());
    return out;
  }
  // Waits for the update to end in an "error" event and returns its message.
  std::string failure() {
    EXPECT_TRUE(shell->waitFor([&] {
      auto p = updatePhases();
      return !p.empty() && p.back() == "error";
    }));
    // Joining after the event lets the callers check the files and the busy flag once the
    // background work has ended.
    app->join();
    auto events = shell->events("launcher-update");
    return events.empty() ? "" : events.back().payload["message"].get<std::string>();
  }

  // The order matters: store is built from tmp, and destruction runs backwards, so the App goes
  // first and the folder last.
  TempDir tmp;
  fs::path exe;
  config::Store store{tmp / "cfg"};
  std::shared_ptr<RecordingShell> shell;
  std::unique_ptr<App> app;
};

using LauncherUpdateTest = AppLauncherTest;

TEST_F(LauncherUpdateTest, AnnouncedBuildIsStagedSwappedAndStartedWithTheHandOverArguments) {
  auto& w = SharedWorld();
  w.Pack().AnnounceLauncher("9.0.0", kNewBuild);
  start();
  LauncherUpdate u = app->CheckLauncherUpdate();
  EXPECT_EQ(u.Error, "");
  EXPECT_TRUE(u.Available);
  EXPECT_TRUE(u.CanApply);
  EXPECT_EQ(u.Current, kLauncherVersion);
  EXPECT_EQ(u.Version, "9.0.0");
  EXPECT_EQ(u.Size, static_cast<int64_t>(kNewBuild.size()));
  EXPECT_EQ(u.URL, w.HTTPS().URL(testbed::PackSide::kLauncherRoute));

  // Success only means the update has begun. How it ends shows up as launcher-update events and,
  // when it works, a request to quit.
  ASSERT_TRUE(app->UpdateLauncher());
  ASSERT_TRUE(shell->waitQuit());
  app->join();
  EXPECT_EQ(ReadAll(exe), kNewBuild);
  const fs::path args = exe.string() + ".args";
  // The script's redirection creates the .args file before echo writes to it, so existing is not
  // enough; the wait also asks for content.
  ASSERT_TRUE(shell->waitFor([&] { return fs::exists(args) && !ReadAll(args).empty(); }));
  // The App runs inside the test process, so the pid is the test's own. echo joins the arguments
  // with single spaces and ends the line, which gives this exact text.
  EXPECT_EQ(ReadAll(args), "--wait-pid=" + std::to_string(::getpid()) + " --updated-from=" + kLauncherVersion + "\n");

  auto phases = updatePhases();
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.front(), "downloading");
  EXPECT_EQ(shell->events("launcher-update").front().payload["fraction"].get<double>(), 0);
  EXPECT_EQ(phases[phases.size() - 2], "installing");
  EXPECT_EQ(phases.back(), "restarting");
  EXPECT_TRUE(
      hasLine("launcher", "Updating the launcher " + std::string(kLauncherVersion) + " to 9.0.0 from " + u.URL));
  EXPECT_TRUE(hasLine("launcher", "Restarting into the new launcher"));
  EXPECT_EQ(shell->lockViolations, 0);
}

TEST_F(LauncherUpdateTest, BuildThatQuitsAtOnceIsRolledBack) {
  SharedWorld().Pack().AnnounceLauncher("9.0.1", kQuitsAtOnce);
  start();
  ASSERT_TRUE(app->CheckLauncherUpdate().CanApply);
  ASSERT_TRUE(app->UpdateLauncher());
  // This build arrives intact and fails only once started. The text between the checked start and
  // end is the reason and is left open.
  const std::string msg = failure();
  EXPECT_TRUE(msg.starts_with("the new launcher did not start: ")) << msg;
  EXPECT_TRUE(msg.ends_with("; the previous launcher was kept")) << msg;
  EXPECT_EQ(ReadAll(exe), kOldBuild);
  EXPECT_TRUE(hasLine("error", "Launcher update failed: " + msg));
  EXPECT_FALSE(AppPeer::busy(*app));
  EXPECT_FALSE(shell->quitAt.has_value());
}

TEST_F(LauncherUpdateTest, CorruptBuildLeavesTheFolderAsItWas) {
  // The check goes by the announcement, not the build, so it still offers this one; the damage
  // comes out during UpdateLauncher().
  SharedWorld().Pack().AnnounceLauncher("9.0.2", kNewBuild, /*corrupt=*/true);
  start();
  ASSERT_TRUE(app->CheckLauncherUpdate().CanApply);
  ASSERT_TRUE(app->UpdateLauncher());
  const std::string msg = failure();
  EXPECT_FALSE(msg.empty());
  EXPECT_EQ(ReadAll(exe), kOldBuild);
  // One name in the folder shows that no .new file or other leftover stays beside the launcher.
  EXPECT_EQ(Names(exe.parent_path()), std::vector<std::string>{"orvessa-launcher"});
  EXPECT_FALSE(AppPeer::busy(*app));
}

TEST_F(LauncherUpdateTest, TheCheckDecidesWhatUpdateLauncherMayApply) {
  auto& w = SharedWorld();
  start();
  // Nothing announced: nothing to apply, and a build staged by an interrupted update goes.
  WriteAll(exe.string() + ".new", "half a build");
  LauncherUpdate none = app->CheckLauncherUpdate();
  EXPECT_FALSE(none.Available);
  EXPECT_EQ(none.Error, "");
  EXPECT_EQ(none.Current, kLauncherVersion);
  EXPECT_FALSE(fs::exists(exe.string() + ".new"));
  EXPECT_EQ(app->UpdateLauncher().error().Message(), "No launcher update is known; check again.");

  // A failed check keeps what the last good one found.
  w.Pack().AnnounceLauncher("9.1.0", kNewBuild);
  ASSERT_TRUE(app->CheckLauncherUpdate().Available);
  w.HTTPS().SetFault(testbed::PackSide::kManifestRoute, testbed::Fault{.Status = 404});
  LauncherUpdate failed = app->CheckLauncherUpdate();
  EXPECT_NE(failed.Error, "");
  EXPECT_FALSE(failed.Available);
  // Busy makes the call refuse rather than start updating to 9.1.0. The refusal differs from the
  // one for an unknown update above, which shows that the failed check forgot nothing.
  AppPeer::setBusy(*app, true);
  EXPECT_EQ(app->UpdateLauncher().error().Message(),
            "Finish the install or close the game before updating the launcher.");

  // A check that finds nothing newer forgets it, but leaves a staged build alone while busy.
  w.HTTPS().Reset();
  // Both resets are needed: with the 404 still in place the check would fail and 9.1.0 would stay
  // known.
  w.Pack().Restore();
  WriteAll(exe.string() + ".new", "staged");
  EXPECT_FALSE(app->CheckLauncherUpdate().Available);
  EXPECT_TRUE(fs::exists(exe.string() + ".new"));
  // Cleared so that the refusal below is about the missing update and not about being busy.
  AppPeer::setBusy(*app, false);
  EXPECT_EQ(app->UpdateLauncher().error().Message(), "No launcher update is known; check again.");
}

TEST_F(LauncherUpdateTest, DevelopmentBuildsAndUnknownExecutablesAreNotUpdated) {
  SharedWorld().Pack().AnnounceLauncher("9.2.0", kNewBuild);
  start({}, "dev");
  LauncherUpdate dev = app->CheckLauncherUpdate();
  EXPECT_TRUE(dev.Available);
  EXPECT_FALSE(dev.CanApply);
  EXPECT_EQ(dev.Reason, "Development builds do not update themselves.");
  app->join();

  AppOptions o;
  o.Executable = []() -> Result<fs::path> { return Fail(Error::New("no executable here")); };
  start(std::move(o));
  LauncherUpdate unknown = app->CheckLauncherUpdate();
  EXPECT_TRUE(unknown.Available);
  EXPECT_FALSE(unknown.CanApply);
  EXPECT_EQ(unknown.Reason, "no executable here");
}

class InstallForUserTest : public AppLauncherTest {
 protected:
  void SetUp() override {
    AppLauncherTest::SetUp();
    fs::create_directories(tmp / "home");
    AppOptions o;
    // The real layout with only the shortcut step turned into a no-op. A failure of
    // DefaultLayout() is passed on unchanged.
    o.Layout = []() -> Result<install::Layout> {
      auto l = install::DefaultLayout();
      if (l) l->MakeShortcut = [](auto&&...) -> Result<void> { return {}; };
      return l;
    };
    start(std::move(o));
  }
  ScopedEnv home{"HOME", (tmp / "home").c_str()};
  // By the XDG rules a value here would take the place of the folder under HOME and could lead the
  // install out of the temporary home.
  ScopedEnv data{"XDG_DATA_HOME", nullptr};
};

TEST_F(InstallForUserTest, InstallsThenRestartsIntoTheInstalledCopy) {
  install::State before = app->GetInstallState();
  EXPECT_TRUE(before.Supported);
  EXPECT_FALSE(before.Installed);
  EXPECT_EQ(before.Exe, exe.string());

  // The installed copy is this test's new build, so that its start can be seen.
  writeProgram(exe, kNewBuild);
  auto st = app->InstallForUser(false, true);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->Installed);
  EXPECT_FALSE(st->Running);
  const fs::path installed = fs::path(st->Dir) / "orvessa-launcher";
  EXPECT_EQ(ReadAll(installed), kNewBuild);
  EXPECT_TRUE(hasLine("launcher", "Installed the launcher for this user in " + st->Dir));
  ASSERT_TRUE(shell->waitQuit());
  const fs::path args = installed.string() + ".args";
  ASSERT_TRUE(shell->waitFor([&] { return fs::exists(args) && !ReadAll(args).empty(); }));
  EXPECT_EQ(ReadAll(args), "--wait-pid=" + std::to_string(::getpid()) + "\n") << "no --updated-from";
}

TEST_F(InstallForUserTest, NoRestartFromTheInstalledCopyOrBesideAGame) {
  // Beside a game: installed, not restarted, no error.
  AppPeer::setBusy(*app, true);
  auto st = app->InstallForUser(false, true);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->Installed);
  AppPeer::setBusy(*app, false);

  // From the installed copy itself: a repair, no restart.
  exe = fs::path(st->Dir) / "orvessa-launcher";
  auto again = app->InstallForUser(false, true);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Running);
  // Twice the delay gives a quit planned by either install time to arrive, so that its absence
  // means something.
  std::this_thread::sleep_for(2 * kInstallQuitDelay);
  EXPECT_FALSE(shell->quitAt.has_value());

  // The build type is looked up again after startup, so the change counts. The copy installed
  // above is still reported.
  shell->buildType = "dev";
  install::State dev = app->GetInstallState();
  EXPECT_FALSE(dev.Supported);
  EXPECT_TRUE(dev.Installed);
  EXPECT_EQ(dev.Reason, "Development builds cannot be installed.");
  EXPECT_EQ(app->InstallForUser(false, true).error().Message(), "Development builds cannot be installed.");
}

}  // namespace
}  // namespace ovl::app
