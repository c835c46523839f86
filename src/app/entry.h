// The process entry: the command-line installer and uninstaller, the hand-over after an update or
// an installation, and the start of the launcher.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace ovl::app {

// The whole command line without the program name; the process's exit status.
int Main(std::span<const std::string> args);

// Handles "--install" and "--uninstall" (with "--quiet" and "--desktop"); the exit status when the
// arguments were an install command, nothing when the launcher should start normally.
std::optional<int> installCommand(std::span<const std::string> args);

// Writes "2006/01/02 15:04:05 message" to standard error.
void logError(const std::string& message);

}  // namespace ovl::app
