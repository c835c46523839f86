// The launcher executable itself: its command-line installer and uninstaller, the hand-over after an
// update, a whole self-update from one launcher process to the next, and its end on Ctrl+C, run as
// real processes in their own configuration, data and home folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "platform/process.h"
#include "support/fakegame.h"
#include "support/procfiles.h"
#include "support/tempdir.h"
#include "support/world.h"
#include "world/login_side.h"
#include "world/pack_side.h"

namespace ovl::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovl::testing::ReadAll;
using ovl::testing::SharedWorld;
using ovl::testing::TempDir;
using ovl::testing::UnnamedFileSize;
using ovl::testing::WaitUntil;
using ovl::testing::WriteAll;

const auto* const worldEnv =
    ::testing::AddGlobalTestEnvironment(new ovl::testing::WorldEnvironment({"SelfUpdateProcessTest", "CtrlCGameTest"}));

// The arguments of a running process; empty when it is gone.
std::vector<std::string> argsOf(int pid) {
  std::string raw = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  auto close = all.rfind(')');
  return close == std::string::npos || all.substr(close + 2, 1) == "Z";
}

// Live processes started from exe (not our children, so found by their command lines).
std::vector<int> processesOf(const fs::path& exe) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    auto args = argsOf(pid);
    if (!args.empty() && args[0] == exe.string() && !gone(pid)) out.push_back(pid);
  }
  return out;
}

void killAll(const fs::path& exe) {
  for (int pid : processesOf(exe)) ::kill(pid, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return processesOf(exe).empty(); }, 30s));
}

// A launcher process with its three standard streams in pipes; with ownGroup, it leads a process
// group of its own, as a command started from a terminal does, which Ctrl+C signals as a whole.
class LauncherRun {
 public:
  LauncherRun(const fs::path& exe, std::vector<std::string> args, std::vector<std::string> env, bool ownGroup = false) {
    auto p = platform::Process::Start({.Program = exe,
                                       .Args = std::move(args),
                                       .Dir = exe.parent_path(),
                                       .Stdin = platform::Stdio::Pipe(),
                                       .Stdout = platform::Stdio::Pipe(),
                                       .Stderr = platform::Stdio::Pipe(),
                                       .NewProcessGroup = ownGroup,
                                       .Env = std::move(env)});
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return;
    }
    proc_.emplace(std::move(*p));
    in_ = proc_->TakeStdin();
    readers_.emplace_back(&LauncherRun::drain, this, proc_->TakeStdout(), &out_);
    readers_.emplace_back(&LauncherRun::drain, this, proc_->TakeStderr(), &err_);
    waiter_ = std::thread([this] {
      auto s = proc_->Wait();
      std::lock_guard lk(mu_);
      status_ = s ? *s : platform::ExitStatus{};
      cv_.notify_all();
    });
  }
  ~LauncherRun() {
    if (proc_) (void)proc_->Kill();
    if (waiter_.joinable()) waiter_.join();
    for (auto& t : readers_) t.join();
  }

  int Pid() const { return proc_ ? proc_->Pid() : -1; }
  void Send(const std::string& line) { ASSERT_TRUE(in_.WriteAll(line + "\n")); }
  std::string Out() {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lk(mu_);
    return err_;
  }
  // Waits for standard output, or standard error, to show text.
  bool WaitOut(const std::string& text, std::chrono::seconds limit = 60s) { return wait(out_, text, limit); }
  bool WaitErr(const std::string& text, std::chrono::seconds limit = 60s) { return wait(err_, text, limit); }
  // The JSON answer of the operation name, sent now.
  json::Json Call(const std::string& name) {
    Send(name);
    const std::string mark = "= " + name + " ";
    if (!WaitOut(mark)) {
      ADD_FAILURE() << name << " got no answer; output:\n" << Out() << "\nerrors:\n" << Err();
      return {};
    }
    auto o = Out();
    auto at = o.find(mark) + mark.size();
    auto doc = json::Parse(o.substr(at, o.find('\n', at) - at));
    return doc ? *doc : json::Json{};
  }
  std::optional<platform::ExitStatus> Exit(std::chrono::seconds limit = 60s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return status_.has_value(); })) return std::nullopt;
    return status_;
  }
  void Signal(int sig) {
    if (proc_) ::kill(proc_->Pid(), sig);
  }
  // What a terminal does on Ctrl+C: the signal to the whole foreground process group.
  void SignalGroup(int sig) {
    if (proc_) ::kill(-proc_->Pid(), sig);
  }

 private:
  bool wait(const std::string& in, const std::string& text, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return in.find(text) != std::string::npos; });
  }

  void drain(platform::File f, std::string* into) {
    char buf[4096];
    for (;;) {
      auto n = f.Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      std::lock_guard lk(mu_);
      into->append(buf, *n);
      cv_.notify_all();
    }
  }

  std::optional<platform::Process> proc_;
  platform::File in_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::optional<platform::ExitStatus> status_;
  std::vector<std::thread> readers_;
  std::thread waiter_;
};

class LauncherProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = tmp / "app" / "orvessa-launcher";
    fs::create_directories(exe.parent_path());
    fs::copy_file(OVL_LAUNCHER_BIN, exe);
  }
  void TearDown() override {
    killAll(exe);
    killAll(installedExe());
  }
  // The child's folders are all inside tmp: its settings, installation, menu and desktop. Without a
  // display it runs in the terminal, where the tests drive it.
  std::vector<std::string> env() const {
    return {"OVL_CONFIG_DIR=" + (tmp / "cfg").string(),
            "HOME=" + (tmp / "home").string(),
            "XDG_DATA_HOME=" + (tmp / "data").string(),
            "XDG_CONFIG_HOME=" + (tmp / "config").string(),
            "DISPLAY",
            "WAYLAND_DISPLAY"};
  }
  fs::path installedExe() const { return tmp / "data" / "orvessa-launcher" / "orvessa-launcher"; }
  fs::path entryFile() const { return tmp / "data" / "orvessa-installed-apps" / "orvessa-launcher.json"; }
  std::unique_ptr<LauncherRun> start(std::vector<std::string> args, const fs::path& program = {}) {
    return std::make_unique<LauncherRun>(program.empty() ? exe : program, std::move(args), env());
  }
  // What the sanitizers say when the launcher crashes or misbehaves on its way out.
  static void expectNoSanitizerReport(const std::string& err) {
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  }

  TempDir tmp;
  fs::path exe;
};

using InstallCommandTest = LauncherProcessTest;

TEST_F(InstallCommandTest, QuietInstallThenUninstallWinningOverInstall) {
  auto install = start({"--install", "--quiet"});
  auto st = install->Exit();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << install->Err();
  EXPECT_EQ(ReadAll(installedExe()).size(), fs::file_size(exe));
  EXPECT_TRUE(fs::exists(entryFile()));
  EXPECT_TRUE(fs::exists(tmp / "data" / "applications" / "orvessa-launcher.desktop"));
  EXPECT_FALSE(fs::exists(tmp / "home" / "Desktop" / "orvessa-launcher.desktop"));
  // No window and no installed copy started.
  EXPECT_EQ(install->Out(), "");
  EXPECT_TRUE(processesOf(installedExe()).empty());

  auto both = start({"--install", "--uninstall", "--quiet"});
  st = both->Exit();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << both->Err();
  EXPECT_EQ(both->Err(), "The Orvessa launcher has been removed.\n");
  EXPECT_FALSE(fs::exists(installedExe()));
  EXPECT_FALSE(fs::exists(entryFile()));
}

TEST_F(InstallCommandTest, DesktopOptionAddsTheDesktopShortcut) {
  auto run = start({"--quiet", "--desktop", "--install"});
  auto st = run->Exit();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << run->Err();
  EXPECT_TRUE(fs::exists(tmp / "home" / "Desktop" / "orvessa-launcher.desktop"));
}

TEST_F(InstallCommandTest, FailedQuietInstallExitsWithOneAndSaysWhyOnStandardError) {
  // The data folder is a file, so the installation folder cannot be made.
  WriteAll(tmp / "data", "not a folder");
  auto run = start({"--install", "--quiet"});
  auto st = run->Exit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code, 1);
  EXPECT_TRUE(run->Err().starts_with("The launcher could not be installed: ")) << run->Err();
  EXPECT_EQ(run->Err().find("Orvessa Launcher: "), std::string::npos) << "no box when quiet";
}

TEST_F(InstallCommandTest, InstallStartsTheInstalledCopyWithoutArguments) {
  auto run = start({"--install"});
  auto st = run->Exit();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << run->Err();
  EXPECT_EQ(run->Err(), "") << "no message on success";
  ASSERT_TRUE(WaitUntil([&] { return !processesOf(installedExe()).empty(); }, 30s));
  for (int pid : processesOf(installedExe())) EXPECT_EQ(argsOf(pid), std::vector<std::string>{installedExe().string()});
}

TEST_F(InstallCommandTest, UninstallAnsweredNoKeepsEverything) {
  auto install = start({"--install", "--quiet"});
  ASSERT_TRUE(install->Exit());
  ASSERT_TRUE(fs::exists(installedExe()));
  // The settings choose another game folder; the question names the default one.
  WriteAll(tmp / "cfg" / "settings.json", R"({"gameDir": "/srv/elsewhere"})");

  // Standard input is a pipe, not a terminal: nobody can answer, which is No.
  auto run = start({"--uninstall"});
  auto st = run->Exit();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  const std::string question = "Remove the Orvessa launcher from this computer?\n\nThe game folder (" +
                               (tmp / "home" / ".orvessa-ov").string() + ") and your launcher settings are kept.";
  EXPECT_NE(run->Err().find(question), std::string::npos) << run->Err();
  EXPECT_EQ(run->Err().find("/srv/elsewhere"), std::string::npos);
  EXPECT_TRUE(fs::exists(installedExe()));
  EXPECT_TRUE(fs::exists(entryFile()));
}

TEST_F(InstallCommandTest, OnlyWholeArgumentsAreInstallOptions) {
  auto run = start({"--install=x", "--uninstall=yes", "-install"});
  // The launcher starts instead and answers operations.
  auto boot = run->Call("GetBootstrap");
  EXPECT_EQ(boot["launcherVersion"], "1.3.1");
  // Standard error has its own pipe: the line may come after the answer.
  EXPECT_TRUE(run->WaitErr("The launcher runs in this terminal.")) << run->Err();
  EXPECT_FALSE(fs::exists(tmp / "data" / "orvessa-launcher"));
  run->Signal(SIGTERM);
  auto st = run->Exit();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << run->Err();
  EXPECT_NE(run->Err().find("Stopping on SIGTERM"), std::string::npos) << run->Err();
}

using StopSignalTest = LauncherProcessTest;

// Whether the process's first thread has SIGINT blocked; no program can take a signal that comes
// before its own code runs, while the system is still loading its libraries.
bool interruptBlocked(int pid) {
  std::string status = ReadAll("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("SigBlk:\t");
  if (at == std::string::npos) return false;
  unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  return (mask >> (SIGINT - 1)) & 1;
}

// A library that starts a thread from its initialiser, before main, as the web engine's libraries
// do; built with the machine's C compiler. Empty when there is none.
fs::path earlyThreadLibrary(const fs::path& dir) {
  WriteAll(dir / "early.c",
           "#include <pthread.h>\n#include <unistd.h>\n"
           "static void* idle(void* a) { (void)a; for (;;) pause(); return 0; }\n"
           "__attribute__((constructor)) static void start(void) { pthread_t t; pthread_create(&t, 0, idle, 0); }\n");
  auto built = platform::RunCombined(Context(), {.Program = "cc",
                                                 .Args = {"-shared", "-fPIC", "-o", (dir / "early.so").string(),
                                                          (dir / "early.c").string(), "-lpthread"},
                                                 .Limit = 120s});
  if (!built || !built->Status.Success()) return {};
  return dir / "early.so";
}

TEST_F(StopSignalTest, CtrlCWhileTheLauncherStartsStopsItInOrder) {
  const fs::path early = earlyThreadLibrary(tmp.path());
  if (early.empty()) GTEST_SKIP() << "no C compiler to build a library that starts a thread before main";
  auto e = env();
  e.push_back("LD_PRELOAD=" + early.string());
  // The sanitizer's run-time library must otherwise come first of all.
  const char* asan = std::getenv("ASAN_OPTIONS");
  e.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
  // A thread that a library starts before main would take the signal with its default action.
  for (auto after : {1000ms, 2500ms}) {
    SCOPED_TRACE(::testing::Message() << "Ctrl+C " << after.count() << " ms after the start");
    auto run = std::make_unique<LauncherRun>(exe, std::vector<std::string>{}, e, true);
    const auto started = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return interruptBlocked(run->Pid()); }, 30s)) << run->Err();
    // The moment of the signal is the case itself: the launcher is somewhere in its start.
    std::this_thread::sleep_until(started + after);
    run->SignalGroup(SIGINT);
    auto st = run->Exit();
    ASSERT_TRUE(st) << "the launcher did not end; errors:\n" << run->Err();
    EXPECT_EQ(st->Signal, 0) << "ended by the signal itself; errors:\n" << run->Err();
    EXPECT_EQ(st->Code, 0) << run->Err();
    EXPECT_NE(run->Err().find("Stopping on SIGINT"), std::string::npos) << run->Err();
    expectNoSanitizerReport(run->Err());
  }
}

using HandOverTest = LauncherProcessTest;

TEST_F(HandOverTest, UpdatedFromIsReportedInTheConsoleAndTheBootstrap) {
  auto run = start({"--updated-from=1.2.0"});
  EXPECT_TRUE(run->WaitOut("[launcher] Updated from 1.2.0\n")) << run->Out() << run->Err();
  EXPECT_EQ(run->Call("GetBootstrap")["updatedFrom"], "1.2.0");
}

TEST_F(HandOverTest, StartWaitsForThePreviousProcess) {
  auto previous = platform::Process::Start({.Program = "sleep", .Args = {"60"}});
  ASSERT_TRUE(previous);
  auto run = start({"--wait-pid=" + std::to_string(previous->Pid())});
  EXPECT_FALSE(run->WaitOut("Orvessa launcher 1.3.1", 2s)) << "started before the previous process ended";
  ASSERT_TRUE(previous->Kill());
  ASSERT_TRUE(previous->Wait());
  EXPECT_TRUE(run->WaitOut("Orvessa launcher 1.3.1")) << run->Err();

  // A process id that is already gone does not hold the start up.
  auto next = start({"--wait-pid=" + std::to_string(previous->Pid())});
  EXPECT_TRUE(next->WaitOut("Orvessa launcher 1.3.1", 15s)) << next->Err();
}

class SelfUpdateProcessTest : public LauncherProcessTest {
 protected:
  void SetUp() override {
    LauncherProcessTest::SetUp();
    SharedWorld().Reset();
    original = ReadAll(exe);
  }
  void TearDown() override {
    LauncherProcessTest::TearDown();
    SharedWorld().Reset();
  }
  std::vector<std::string> env() const {
    auto e = LauncherProcessTest::env();
    e.push_back("OVL_ENDPOINTS=" + SharedWorld().EndpointsFile().string());
    return e;
  }
  std::unique_ptr<LauncherRun> startOld() {
    return std::make_unique<LauncherRun>(exe, std::vector<std::string>{}, env());
  }
  fs::path sibling(const std::string& suffix) const { return exe.parent_path() / (exe.filename().string() + suffix); }
  // The executable in the folder starts and answers.
  void expectLauncherStarts() {
    ASSERT_TRUE(fs::exists(exe));
    LauncherRun check(exe, {}, env());
    EXPECT_EQ(check.Call("GetBootstrap")["launcherVersion"], "1.3.1") << check.Err();
    check.Signal(SIGTERM);
    auto st = check.Exit();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Success()) << check.Err();
  }

  std::string original;
};

TEST_F(SelfUpdateProcessTest, NewLauncherTakesOverFromTheOldOne) {
  // The announced build is this launcher itself, with different bytes after its end so that the
  // swap can be seen.
  const std::string build = original + std::string("\0\0new build", 11);
  SharedWorld().Pack().AnnounceLauncher("1.4.0", build);
  auto old = startOld();
  auto check = old->Call("CheckLauncherUpdate");
  EXPECT_EQ(check["version"], "1.4.0");
  ASSERT_EQ(check["canApply"], true) << check.dump();
  EXPECT_TRUE(old->Call("UpdateLauncher").is_null());

  auto st = old->Exit(120s);
  ASSERT_TRUE(st) << "the old launcher did not quit; output:\n" << old->Out() << old->Err();
  EXPECT_TRUE(st->Success()) << old->Err();
  EXPECT_NE(old->Out().find("[launcher] Restarting into the new launcher"), std::string::npos) << old->Out();
  EXPECT_NE(old->Out().find(R"("phase":"restarting")"), std::string::npos);

  // The new one runs from the same path with the hand-over arguments, outlives the old one and
  // clears the old build away.
  std::vector<int> next;
  ASSERT_TRUE(WaitUntil([&] { return !(next = processesOf(exe)).empty(); }, 30s));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(argsOf(next[0]), (std::vector<std::string>{exe.string(), "--wait-pid=" + std::to_string(old->Pid()),
                                                       "--updated-from=1.3.1"}));
  EXPECT_TRUE(ReadAll(exe) == build);
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(sibling(".old")); }, 60s));
  EXPECT_EQ(ovl::testing::Names(exe.parent_path()), std::vector<std::string>{"orvessa-launcher"});
  EXPECT_FALSE(gone(next[0]));
}

TEST_F(SelfUpdateProcessTest, BuildThatQuitsAtOnceIsRolledBackByteForByte) {
  SharedWorld().Pack().AnnounceLauncher("1.4.1", "#!/bin/sh\nexit 3\n");
  auto old = startOld();
  ASSERT_EQ(old->Call("CheckLauncherUpdate")["canApply"], true);
  old->Send("UpdateLauncher");
  ASSERT_TRUE(old->WaitOut(R"("phase":"error")", 120s)) << old->Out() << old->Err();
  EXPECT_NE(old->Out().find("the new launcher did not start: exit status 3; the previous launcher was kept"),
            std::string::npos)
      << old->Out();
  EXPECT_TRUE(ReadAll(exe) == original);
  // The old launcher is still running and answering.
  EXPECT_EQ(old->Call("GetBootstrap")["launcherVersion"], "1.3.1");
}

TEST_F(SelfUpdateProcessTest, KillDuringTheUpdateLeavesALauncherThatStarts) {
  const std::string build = original + std::string("\0\0new build", 11);
  SharedWorld().Pack().AnnounceLauncher("1.4.2", build);
  struct Point {
    const char* name;
    std::function<bool(LauncherRun&)> reached;
  };
  auto has = [&](const char* suffix) { return fs::exists(sibling(suffix)); };
  const std::vector<Point> points = {
      {"as the update starts", [](LauncherRun&) { return true; }},
      {"while downloading",
       [&](LauncherRun& r) { return has(".new.part") || UnnamedFileSize(r.Pid(), exe.parent_path()) > 0; }},
      {"while verifying the staged build", [&](LauncherRun&) { return has(".new"); }},
      {"before the swap", [](LauncherRun& r) { return r.Out().find(R"("phase":"installing")") != std::string::npos; }},
      {"during or right after the swap", [&](LauncherRun&) { return has(".old"); }},
      {"while restarting", [](LauncherRun& r) { return r.Out().find(R"("phase":"restarting")") != std::string::npos; }},
  };
  for (const auto& p : points) {
    SCOPED_TRACE(p.name);
    auto old = startOld();
    ASSERT_EQ(old->Call("CheckLauncherUpdate")["canApply"], true);
    old->Send("UpdateLauncher");
    EXPECT_TRUE(WaitUntil([&] { return p.reached(*old); }, 120s)) << old->Out() << old->Err();
    old->Signal(SIGKILL);
    ASSERT_TRUE(old->Exit());
    killAll(exe);  // a new build started already
    auto bytes = ReadAll(exe);
    EXPECT_TRUE(bytes == original || bytes == build) << "the executable is neither build";
    expectLauncherStarts();
    killAll(exe);
    fs::remove_all(exe.parent_path());
    fs::create_directories(exe.parent_path());
    fs::copy_file(OVL_LAUNCHER_BIN, exe);
  }
}

class CtrlCGameTest : public LauncherProcessTest {
 protected:
  static constexpr const char* kUser = "ctrlc@play.test";
  static constexpr const char* kPassword = "ctrl-c-password";

  void SetUp() override {
    LauncherProcessTest::SetUp();
    SharedWorld().Reset();
    SharedWorld().Login().AddAccount(kUser, kPassword, {{"c7c70000000000000000000000000001", "Runner", true}});
    WriteAll(tmp / "cfg" / "settings.json", json::Json{{"gameDir", game.string()}}.dump());
    // The fake game runs until it is killed.
    WriteAll(game / "fakegame-args.txt", "--fakeExit\nrun\n");
  }
  void TearDown() override {
    if (gamePid > 0) {
      ::kill(gamePid, SIGKILL);
      EXPECT_TRUE(WaitUntil([&] { return gone(gamePid); }, 30s));
    }
    LauncherProcessTest::TearDown();
    SharedWorld().Reset();
  }
  std::vector<std::string> env() const {
    auto e = LauncherProcessTest::env();
    e.push_back("OVL_ENDPOINTS=" + SharedWorld().EndpointsFile().string());
    return e;
  }
  // The game's process id from what the fake game records at its start; 0 until then.
  int recordedPid() {
    auto doc = json::Parse(ReadAll(game / "fakegame-received.json"));
    if (!doc || !doc->is_object() || !doc->contains("pid")) return 0;
    return (*doc)["pid"].get<int>();
  }

  fs::path game = tmp / "game";
  int gamePid = 0;
};

TEST_F(CtrlCGameTest, StoppedWithAGameRunningTheLauncherEndsAndLeavesTheGame) {
  struct Case {
    const char* name;
    std::function<void(LauncherRun&)> stop;
    const char* said;
  } cases[] = {
      {"Ctrl+C in its terminal", [](LauncherRun& r) { r.SignalGroup(SIGINT); }, "Stopping on SIGINT"},
      {"a termination request to the launcher alone", [](LauncherRun& r) { r.Signal(SIGTERM); }, "Stopping on SIGTERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(game / "fakegame-received.json");
    LauncherRun run(exe, {}, env(), true);
    EXPECT_EQ(run.Call("LoadPack")["error"], "") << run.Err();
    run.Send(Sprintf(R"(Login ["%s", "%s"])", kUser, kPassword));
    ASSERT_TRUE(run.WaitOut("= Login ")) << run.Out() << run.Err();
    run.Send("Play");
    ASSERT_TRUE(run.WaitOut("Running until killed", 300s)) << run.Out() << run.Err();
    ASSERT_TRUE(WaitUntil([&] { return (gamePid = recordedPid()) > 0; }));

    c.stop(run);
    // Well within this bound; before, the launcher stayed until the game ended.
    auto st = run.Exit(30s);
    ASSERT_TRUE(st) << "the launcher waits for the game; output:\n" << run.Out() << run.Err();
    EXPECT_TRUE(st->Success()) << st->String() << "\n" << run.Err();
    EXPECT_NE(run.Err().find(c.said), std::string::npos) << run.Err();
    expectNoSanitizerReport(run.Err());

    EXPECT_FALSE(gone(gamePid)) << "the game ended with the launcher";
    // The game's log holds what the game said while the launcher watched.
    EXPECT_NE(ReadAll(game / "logs" / "launcher-game.log").find("Running until killed"), std::string::npos);
    ::kill(gamePid, SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return gone(gamePid); }, 30s));
  }
}

}  // namespace
}  // namespace ovl::app
