// The process entry: the command-line installer and uninstaller, the hand-over after an update or
// an installation, and the start of the launcher.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace ovl::app {

class App;

// Shows the window for app until it closes.
struct Window {
  std::function<Result<void>(std::shared_ptr<App>)> Run;
  // The failure means there is no display; the launcher then runs in the terminal.
  std::function<bool(const Error&)> NoDisplay;
  // Closes the window from another thread (Ctrl+C in the terminal it was started from).
  std::function<void()> Quit;
};

// The whole command line without the program name; the process's exit status.
int Main(std::span<const std::string> args, const Window& window);

// Handles "--install" and "--uninstall" (with "--quiet" and "--desktop"); the exit status when the
// arguments were an install command, nothing when the launcher should start normally.
std::optional<int> installCommand(std::span<const std::string> args);

// Writes "2006/01/02 15:04:05 message" to standard error.
void logError(const std::string& message);

}  // namespace ovl::app
