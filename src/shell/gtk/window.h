// The launcher's window: GTK 3 with one WebKitGTK view showing the page carried in the executable,
// the application's operations bound for the page, and the events, dialogs and window controls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/bind.h"
#include "base/context.h"
#include "base/error.h"
#include "shell/shell.h"

namespace ovl::shell::gtk {

struct Colour {
  uint8_t R = 0, G = 0, B = 0, A = 255;
};

struct WindowOptions {
  std::string Title;
  int Width = 0, Height = 0;
  int MinWidth = 0, MinHeight = 0;
  bool Frameless = false;
  Colour Background{};
  bool DarkTheme = false;
  std::filesystem::path DataDir{};  // the web view's storage; its cache goes in "cache" below it
  // A PEM file of CAs that the page may also trust, on the hosts of these https addresses only (the
  // test world's, as the HTTP client trusts them). Empty: the system's CAs alone.
  std::string TrustedCA{};
  std::vector<std::string> TrustedServers{};
  bool DisableZoom = false;
  // The web process writes the page's console messages to standard error ("CONSOLE [<source>] <level> <text>").
  bool PageConsoleToStderr = false;
  std::string BuildType = "production";
  // The page writes "ovl: main screen live" to its console once start-up is over and the main screen
  // takes input (for timing the window from outside).
  bool AnnounceLive = false;
  // Called once, before the page loads, with the application context and the shell.
  std::function<void(const Context&, std::shared_ptr<Shell>)> OnStartup{};
  // Called when the user closes the window; true keeps it open.
  std::function<bool()> OnBeforeClose{};
  // The operations the page may call; they run on worker threads.
  std::function<std::vector<app::Binding>()> Bindings{};
};

// The window cannot open: there is no display to show it on.
inline const Sentinel ErrNoDisplay{"cannot open the window: no display"};

// Opens the window and runs until it closes or the application quits. Fails when there is no display.
Result<void> Run(const WindowOptions& o);

// Asks a running window to close without the before-close question; safe from any thread.
void RequestQuit();

}  // namespace ovl::shell::gtk
