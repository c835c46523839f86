/*
 * Runs the launcher from command line to exit status. Main first takes out the hand-over
 * arguments, then lets installCommand finish the process if it was asked to install or remove.
 * Otherwise it sets up the stop waiter, waits for a previous process, creates the App and shows
 * the window, falling back to the terminal when there is no display.
 */
#include "app/entry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "app/app.h"
#include "app/terminal.h"
#include "base/endpoints.h"
#include "config/config.h"
#include "install/install.h"
#include "platform/dialog.h"
#include "platform/exe.h"
#include "platform/stopsignal.h"
#include "selfupdate/process.h"
#include "selfupdate/selfupdate.h"

namespace ovl::app {
namespace {

constexpr auto kWaitForPrevious = std::chrono::seconds(20);
constexpr auto kCleanupFor = std::chrono::seconds(30);
constexpr const char* kBoxTitle = "Orvessa Launcher";

bool has(std::span<const std::string> args, std::string_view opt) {
  return std::find(args.begin(), args.end(), opt) != args.end();
}

}  // namespace

void logError(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The stamp is 19 characters and a terminating zero for a four-digit year.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
  std::fflush(stderr);
}

std::optional<int> installCommand(std::span<const std::string> args) {
  // With both options given, uninstalling wins. "--quiet" or "--desktop" alone is no command, and
  // the launcher starts normally.
  const bool uninstall = has(args, "--uninstall");
  if (!uninstall && !has(args, "--install")) return std::nullopt;
  const bool quiet = has(args, "--quiet");
  // Quiet writes to standard error only. Otherwise a box is shown, and the text is printed too
  // unless the box itself went there.
  auto report = [quiet](const std::string& msg) {
    if (!quiet) install::MessageBox(kBoxTitle, msg, false);
    // A text box has already put the message on standard error.
    if (quiet || !platform::MessagesOnStderr()) {
      std::fprintf(stderr, "%s\n", msg.c_str());
      std::fflush(stderr);
    }
  };

  auto exe = platform::Executable();
  if (!exe) {
    report(exe.error().Message());
    return 1;
  }
  auto layout = install::DefaultLayout();
  if (!layout) {
    report(layout.error().Message());
    return 1;
  }

  if (!uninstall) {
    if (auto r = layout->Install(*exe, has(args, "--desktop"), kLauncherVersion); !r) {
      report("The launcher could not be installed: " + r.error().Message());
      return 1;
    }
    if (quiet) return 0;
    auto installed = layout->Exe();
    // The installation is already done, so a failed start is reported but the status stays 0.
    if (auto started = selfupdate::Start(installed, {}); !started)
      report("Installed in " + layout->Dir.string() + ", but it could not be started: " + started.error().Message());
    return 0;
  }

  // Quiet removes without asking. Declining is not a failure, hence status 0.
  if (!quiet && !install::MessageBox(kBoxTitle,
                                     "Remove the Orvessa launcher from this computer?\n\nThe game folder (" +
                                         config::DefaultGameDir() + ") and your launcher settings are kept.",
                                     true))
    return 0;
  if (auto r = layout->Uninstall(*exe); !r) {
    report("The launcher could not be removed completely: " + r.error().Message());
    return 1;
  }
  report("The Orvessa launcher has been removed.");
  return 0;
}

int Main(std::span<const std::string> args, const Window& window) {
  auto hand = selfupdate::ParseArgs(args);
  if (auto status = installCommand(hand.Rest)) return *status;

  // Before any thread starts, so that every thread leaves the stop signals to the waiter.
  auto stop = platform::StopWaiter::Make();
  if (!stop) {
    logError(stop.error().Message());
    return 1;
  }

  if (hand.WaitPid != 0) selfupdate::WaitForExit(hand.WaitPid, kWaitForPrevious);
  if (auto exe = platform::Executable()) {
    // The previous process may still hold the ".old" file for a moment; its result is of no use.
    std::thread([exe = *exe] { selfupdate::Cleanup(exe, kCleanupFor); }).detach();
    // A failed refresh is ignored and does not keep the launcher from starting.
    if (auto layout = install::DefaultLayout()) (void)layout->Refresh(*exe, kLauncherVersion);
  }

  auto app = NewApp(hand.UpdatedFrom);
  if (!app) {
    logError(app.error().Message());
    return 1;
  }
  // The window gets a copy of the pointer, so the App is still here for the terminal if the window
  // fails.
  std::shared_ptr<App> shared(std::move(*app));
  // Without a Run callback the launcher goes straight to the terminal.
  if (window.Run) {
    std::string why;
    std::thread watcher([&] {
      why = stop->Wait();
      if (!why.empty() && window.Quit) window.Quit();
    });
    auto shown = window.Run(shared);
    // The watcher sits in Wait; the wait has to be ended before the join. why is read only after
    // the join, so the two threads do not touch it at once.
    stop->Stop();
    watcher.join();
    if (shown) return 0;
    // Without a NoDisplay callback, every window failure ends the process with status 1.
    if (!window.NoDisplay || !window.NoDisplay(shown.error())) {
      logError(shown.error().Message());
      return 1;
    }
    // The signal came while the window was being tried, and the waiter has had it.
    if (!why.empty()) {
      logError("Stopping on " + why);
      return 0;
    }
    // Over a remote terminal or in a headless session the launcher stays usable.
    logError(shown.error().Message() + "; running in this terminal instead");
  }
  return RunInTerminal(std::move(shared), *stop);
}

}  // namespace ovl::app
