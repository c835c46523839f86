// The launcher itself: updating the running executable to the build the pack announces, and the
// per-user installation.
#include "app/app.h"
#include "app/plain.h"
#include "base/endpoints.h"
#include "base/format.h"
#include "launcher/downloader.h"
#include "platform/exe.h"
#include "platform/procwatch.h"
#include "selfupdate/process.h"

namespace ovl::app {

json::Ordered ToJSON(const LauncherUpdate& u) {
  return json::Ordered{{"available", u.Available}, {"current", u.Current}, {"version", u.Version},
                       {"size", u.Size},           {"url", u.URL},         {"canApply", u.CanApply},
                       {"reason", u.Reason},       {"error", u.Error}};
}

json::Ordered ToJSON(const UpdateProgress& p) {
  return json::Ordered{{"phase", p.Phase},
                       {"fraction", p.Fraction},
                       {"doneBytes", p.DoneBytes},
                       {"totalBytes", p.TotalBytes},
                       {"message", p.Message}};
}

Result<std::filesystem::path> App::executable() {
  return options.Executable ? options.Executable() : platform::Executable();
}

Result<install::Layout> App::layout() { return options.Layout ? options.Layout() : install::DefaultLayout(); }

bool App::devBuild() { return shell && shell->BuildType() == "dev"; }

void App::emitUpdate(const UpdateProgress& p) { emit("launcher-update", ToJSON(p)); }

void App::quitAfter(Clock::duration delay) {
  std::thread([s = shell, delay] {
    std::this_thread::sleep_for(delay);
    if (s) s->Quit();
  }).detach();
}

LauncherUpdate App::CheckLauncherUpdate() {
  LauncherUpdate out{.Current = kLauncherVersion};
  config::Settings s;
  {
    std::lock_guard lk(mu);
    s = settings;
  }
  auto [cctx, release] = WithTimeout(ctx, kUpdateCheckTimeout);
  auto found = launcher::New(s, nullptr)->CheckLauncherUpdate(cctx);
  release();
  auto exe = executable();
  if (!found) {
    out.Error = forPlayer(found.error());
    if (out.Error != found.error().Message()) log("error", found.error().Message());
    return out;
  }
  if (*found) {
    const selfupdate::Update& u = **found;
    out.Available = true;
    out.Version = u.Version;
    out.Size = u.Size;
    out.URL = u.URL;
    if (devBuild())
      out.Reason = "Development builds do not update themselves.";
    else if (!exe)
      out.Reason = exe.error().Message();
    else
      out.CanApply = true;
    std::lock_guard lk(mu);
    update = u;
    return out;
  }
  bool running;
  {
    std::lock_guard lk(mu);
    update.reset();
    running = busy;
  }
  // A build staged by an update that did not finish.
  if (exe && !running) selfupdate::Discard(*exe);
  return out;
}

Result<void> App::UpdateLauncher() {
  selfupdate::Update u;
  {
    std::lock_guard lk(mu);
    if (!update) return Fail(Error::New("No launcher update is known; check again."));
    if (busy) return Fail(Error::New("Finish the install or close the game before updating the launcher."));
    u = *update;
    busy = true;
    if (updateThread.joinable()) updateThread.detach();  // an earlier update that failed has ended
    updateThread = std::thread([this, u] {
      auto r = applyUpdate(u);
      {
        std::lock_guard lk(mu);
        busy = false;
      }
      if (!r) {
        log("error", "Launcher update failed: " + r.error().Message());
        emitUpdate(UpdateProgress{.Phase = "error", .Message = forPlayer(r.error())});
      }
    });
  }
  return {};
}

Result<void> App::applyUpdate(const selfupdate::Update& u) {
  auto exe = executable();
  if (!exe) return Fail(exe.error());
  log("launcher", Sprintf("Updating the launcher %s to %s from %s", u.Current, u.Version, u.URL));
  emitUpdate(UpdateProgress{.Phase = "downloading", .TotalBytes = u.Size});

  auto downloader = launcher::NewDownloader([this](const std::string& line) { log("launcher", line); });
  std::mutex throttle;
  std::optional<Clock::time_point> last;
  auto progress = [&](const download::Progress& p) {
    const double fraction = p.Fraction();
    {
      std::lock_guard lk(throttle);
      const auto now = Clock::now();
      if (last && now - *last < kUpdateProgressInterval && fraction < 1) return;
      last = now;
    }
    emitUpdate(UpdateProgress{
        .Phase = "downloading", .Fraction = fraction, .DoneBytes = p.DoneBytes, .TotalBytes = p.TotalBytes});
  };
  auto staged = selfupdate::Stage(ctx, *downloader, *exe, progress, u);
  if (!staged) {
    if (is(staged.error(), selfupdate::ErrNotWritable))
      return Fail(Errorf("%v. Install the launcher for this user (Settings → Launcher) or download it again from %s",
                         staged.error(), u.URL));
    return Fail(staged.error());
  }
  emitUpdate(UpdateProgress{.Phase = "installing", .Fraction = 1, .DoneBytes = u.Size, .TotalBytes = u.Size});

  auto aside = selfupdate::Swap(*exe, *staged);
  if (!aside) return Fail(aside.error());

  Error startErr;
  auto started = selfupdate::Start(*exe, selfupdate::RestartArgs(u.Current));
  if (!started) {
    startErr = started.error();
  } else if (auto end = started->ExitedWithin(kRestartWatch); end.Exited) {
    startErr = Errorf("the new launcher did not start: %v", end.Err);
  }
  if (startErr) {
    if (auto back = selfupdate::Rollback(*exe, *aside); !back)
      return Fail(Errorf("%v; restoring the previous launcher failed: %v", startErr, back.error()));
    return Fail(Errorf("%v; the previous launcher was kept", startErr));
  }

  log("launcher", "Restarting into the new launcher");
  emitUpdate(UpdateProgress{.Phase = "restarting", .Fraction = 1, .DoneBytes = u.Size, .TotalBytes = u.Size});
  std::this_thread::sleep_for(kUpdateQuitDelay);
  if (shell) shell->Quit();
  return {};
}

install::State App::GetInstallState() {
  auto exe = executable();
  const std::filesystem::path path = exe ? *exe : std::filesystem::path();
  auto l = layout();
  if (!l) {
    install::State st;
    st.Exe = path.string();
    st.Reason = l.error().Message();
    return st;
  }
  install::State st = l->State(path);
  if (devBuild()) {
    st.Supported = false;
    st.Reason = "Development builds cannot be installed.";
  }
  return st;
}

Result<install::State> App::InstallForUser(bool desktop, bool restart) {
  auto exe = executable();
  if (!exe) return Fail(exe.error());
  auto l = layout();
  if (!l) return Fail(l.error());
  if (devBuild()) return Fail(Error::New("Development builds cannot be installed."));
  if (auto r = l->Install(*exe, desktop, kLauncherVersion); !r) return Fail(r.error());
  log("launcher", "Installed the launcher for this user in " + l->Dir.string());

  bool running;
  {
    std::lock_guard lk(mu);
    running = busy;
  }
  // From the installed copy itself, or beside a game or an update, the installation is all.
  if (restart && !install::SameFile(*exe, l->Exe()) && !running) {
    auto started = selfupdate::Start(l->Exe(), {"--wait-pid=" + std::to_string(platform::CurrentProcessID())});
    if (!started) return Fail(started.error());
    quitAfter(kInstallQuitDelay);
  }
  return l->State(*exe);
}

}  // namespace ovl::app
