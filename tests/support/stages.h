// Stages that are the test's own: each records its call and does what the test says, so the
// pipeline's frame and the play run can be driven without the network.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "launcher/launcher.h"
#include "launcher/stages.h"

namespace ovl::testing {

// `extra` is pasted in raw right after the version's closing quote, so it must start with its own
// comma; neither argument is escaped. With "7" and no extra the result is {"format": 1,
// "pack_version": "7", "files": []}.
inline std::string manifestJSON(const std::string& packVersion, const std::string& extra = "") {
  return R"({"format": 1, "pack_version": ")" + packVersion + "\"" + extra + R"(, "files": []})";
}

// A game that ends when the test says so, or when it is killed.
class TestGame : public launch::Game {
 public:
  explicit TestGame(Clock::time_point started = Clock::now()) : started_(started) {}
  int PID() const override { return 4242; }
  // Returns once the game has ended or the watching was released, whichever comes first; a call
  // made after either returns at once.
  void Wait() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_ || !watched_; });
  }
  // Reads 0 until End stores a code, so after a Release the 0 does not mean that the game has
  // finished.
  int ExitCode() const override {
    std::lock_guard lk(mu_);
    return code_;
  }
  Clock::time_point Started() const override { return started_; }
  Result<void> Kill() override {
    // Set before End wakes the waiters, so a thread that this kill brings out of Wait already sees
    // the flag.
    killed = true;
    // 137 is 128 + 9, the shell's code for a process ended by SIGKILL.
    End(137);
    return {};
  }
  // The game runs on; only the watching ends.
  void Release() override {
    released = true;
    std::lock_guard lk(mu_);
    watched_ = false;
    cv_.notify_all();
  }
  void End(int code) {
    std::lock_guard lk(mu_);
    // The first end wins: End(0) followed by Kill() leaves the code at 0, though `killed` still
    // turns true.
    if (done_) return;
    code_ = code;
    done_ = true;
    cv_.notify_all();
  }
  // Atomic because the test reads both flags directly, without holding mu_.
  std::atomic<bool> killed{false};
  std::atomic<bool> released{false};

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool watched_ = true;
  int code_ = 0;
  Clock::time_point started_;
};

// What each stage does; every field has a working default.
struct Script {
  // Replaces the default manifest when set. It runs after step, so the call is already recorded
  // and `fail` has had its say.
  std::function<Result<pack::Fetched>(const Context&, const std::string&)> fetchManifest;
  // Gets only the first word of the recorded call, such as "installLibraries"; for the launch
  // stage that word is "Launch", with a capital.
  std::function<Error(const Context&, const std::string& stage)> fail;  // non-null error ends that stage
  // Held by shared_ptr, as are the call list and its mutex: copies of a Script share them, so a
  // test can end the game or read the calls through a copy it kept.
  std::shared_ptr<TestGame> game = std::make_shared<TestGame>();
  bool noGame = false;             // launch succeeds without a game even when not detached
  // 0 leaves the document without a JavaVersion at all, rather than with a major version of 0.
  int java = 0;                    // the vanilla document's Java major version
  // With the default, the plan's downloads add up to 2 x 1250000 = 2500000 bytes.
  int64_t packFileSize = 1250000;  // each of the two files the pack plan downloads
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> callsMu = std::make_shared<std::mutex>();
  // Called at the start of every stage, e.g. to check locks.
  std::function<void()> onStage;
};

// Each override builds a call string, passes it to step, and goes on to its canned result only
// when step returns no error. The recorded strings carry the arguments, so a test can compare both
// the order of the stages and what they were given.
class TestStages : public launcher::Stages {
 public:
  explicit TestStages(Script script) : script(std::move(script)) {}

  // Copies the list under the lock, so it can be read while the run is still adding calls.
  std::vector<std::string> calls() const {
    std::lock_guard lk(*script.callsMu);
    return *script.calls;
  }

  // Set before the run starts.
  Script script;

  Result<pack::Fetched> fetchManifest(const launcher::Launcher&, const Context& ctx, const std::string& url,
                                      const std::string&) override {
    if (auto e = step(ctx, "fetchManifest")) return Fail(e);
    if (script.fetchManifest) return script.fetchManifest(ctx, url);
    // The manifest goes through the real parser, and the same text is returned as the raw form, so
    // the two agree.
    auto raw = manifestJSON("7");
    return pack::Fetched{pack::Parse(raw).value(), raw};
  }
  Result<mojang::Version> vanillaVersion(const launcher::Launcher&, const Context& ctx,
                                         const std::string& id) override {
    if (auto e = step(ctx, "vanillaVersion " + id)) return Fail(e);
    mojang::Version v;
    v.ID = id;
    v.MainClass = "net.minecraft.client.main.Main";
    if (script.java) v.JavaVersion = mojang::JavaVersion{"java-runtime-delta", script.java};
    return v;
  }
  Result<std::string> ensureJava(const launcher::Launcher&, const Context& ctx, const mojang::Version&,
                                 int major) override {
    if (auto e = step(ctx, Sprintf("ensureJava %d", major))) return Fail(e);
    return std::string("/java/bin/java");
  }
  Result<void> installVanilla(const launcher::Launcher& run, const Context& ctx, const mojang::Version& v,
                              const mojang::Env& env) override {
    if (auto e = step(ctx, "installVanilla " + v.ID + " " + env.OS)) return Fail(e);
    run.emit("minecraft", "Installing Minecraft " + v.ID, nullptr, 0);
    return {};
  }
  Result<void> installAssets(const launcher::Launcher&, const Context& ctx, const mojang::Version&) override {
    if (auto e = step(ctx, "installAssets")) return Fail(e);
    return {};
  }
  Result<mojang::Version> installNeoForge(const launcher::Launcher&, const Context& ctx,
                                          const launcher::NeoForgeJob& job,
                                          const launcher::NeoForgeProgress& progress) override {
    if (auto e = step(ctx, "installNeoForge " + job.Version + " " + job.Java)) return Fail(e);
    // One fixed report, enough to drive the caller's progress callback from inside this stage.
    progress("Running the NeoForge installer", nullptr, 0.6);
    mojang::Version p;
    // The id is built from the job's version, so it turns up again in the recorded calls of later
    // stages that are given this document.
    p.ID = "neoforge-" + job.Version;
    p.InheritsFrom = "1.21.1";
    p.MainClass = "cpw.mods.bootstraplauncher.BootstrapLauncher";
    return p;
  }
  Result<void> installLibraries(const launcher::Launcher& run, const Context& ctx, const mojang::Version& v,
                                const std::string& stage, const std::string& label, const mojang::Env&) override {
    if (auto e = step(ctx, "installLibraries " + v.ID + " " + stage + " " + label)) return Fail(e);
    download::Progress p{2, 4, 50, 100};
    run.progressFor(stage, label)(p);
    return {};
  }
  Result<void> placeClientJar(const launcher::Launcher&, const std::string& vanillaID,
                              const std::string& mergedID) override {
    // This stage is handed no context, so step gets a fresh one and a cancelled run is not noticed
    // here.
    if (auto e = step(Context(), "placeClientJar " + vanillaID + " " + mergedID)) return Fail(e);
    return {};
  }
  Result<std::string> ensureAuthlib(const launcher::Launcher&, const Context& ctx,
                                    const std::filesystem::path& dir) override {
    if (auto e = step(ctx, "ensureAuthlib " + dir.filename().string())) return Fail(e);
    return (dir / "authlib-injector.jar").string();
  }
  Result<pack::SyncResult> syncPack(const launcher::Launcher&, const Context& ctx, const pack::Manifest&,
                                    const std::set<std::string>& disabled, const launcher::PlanFunc& plan,
                                    const download::ProgressFunc&) override {
    std::string d;
    // The set iterates in sorted order, so the record does not depend on how it was filled:
    // disabling "b" and then "a" gives "syncPack a b".
    for (const auto& x : disabled) d += " " + x;
    if (auto e = step(ctx, "syncPack" + d)) return Fail(e);
    pack::Plan p;
    pack::File f;
    f.Size = script.packFileSize;
    p.Download = {f, f};
    p.Remove = {"mods/old.jar"};
    p.Keep = {"a", "b", "c"};
    // The callback is optional, and it sees the plan before the stage returns, as a caller that
    // shows the plan first would expect.
    if (plan) plan(p);
    // The counts 2 and 1 match the plan's two downloads and one removal.
    return pack::SyncResult{p, 2, 1, {}};
  }
  Result<std::unique_ptr<launch::Game>> launch(const launcher::Launcher&, const launcher::Prepared&,
                                               const launcher::Account& who) override {
    if (auto e = step(Context(), "Launch " + who.Name + (who.Detach ? " detached" : ""))) return Fail(e);
    // A null game is a success here, not an error. The launch has already been recorded by this
    // point.
    if (who.Detach || script.noGame) return std::unique_ptr<launch::Game>();
    // The play run owns its game through a shared handle; hand over one that forwards to the script's.
    struct forward : launch::Game {
      // Shares ownership, so destroying the forwarder leaves the script's game alive for the test
      // to inspect.
      std::shared_ptr<TestGame> g;
      int PID() const override { return g->PID(); }
      void Wait() override { g->Wait(); }
      int ExitCode() const override { return g->ExitCode(); }
      Clock::time_point Started() const override { return g->Started(); }
      Result<void> Kill() override { return g->Kill(); }
      void Release() override { g->Release(); }
    };
    auto f = std::make_unique<forward>();
    f->g = script.game;
    return std::unique_ptr<launch::Game>(std::move(f));
  }

 private:
  // The common start of every stage: hook, record, scripted failure, cancellation, in that order.
  // A stage that fails or is cancelled therefore still appears in the calls, and a scripted error
  // takes precedence over the context's own.
  Error step(const Context& ctx, const std::string& call) {
    if (script.onStage) script.onStage();
    {
      // Held only for the append. The onStage and fail callbacks run outside this lock, so they
      // may call calls() without deadlocking.
      std::lock_guard lk(*script.callsMu);
      script.calls->push_back(call);
    }
    if (script.fail)
      if (Error e = script.fail(ctx, call.substr(0, call.find(' ')))) return e;
    // With no scripted failure, a context that is already cancelled ends the stage here.
    return ctx.Err();
  }
};

}  // namespace ovl::testing
