#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/bind.h"
#include "app/entry.h"
#include "base/endpoints.h"
#include "platform/stopsignal.h"
#include "shell/gtk/window.h"

namespace {

using namespace ovl;

// The window's libraries (the web engine's among them) start threads from their initialisers,
// before main, and a thread inherits the signal mask of the one that starts it: the stop signals
// are blocked before any library's initialiser runs. A failure shows when Main's waiter blocks them.
void blockStopSignals(int, char**, char**) { (void)platform::BlockStopSignals(); }
using Initialiser = void (*)(int, char**, char**);
[[gnu::used, gnu::section(".preinit_array")]] const Initialiser preinitBlockStopSignals = blockStopSignals;

Result<void> showWindow(std::shared_ptr<app::App> a) {
  // The endpoints file of a test world may name its CA: the page trusts it where the HTTP client does.
  const Endpoints& e = GetEndpoints();
  shell::gtk::WindowOptions o{
      .Title = "Orvessa",
      .Width = 1280,
      .Height = 780,
      .MinWidth = 1080,
      .MinHeight = 680,
      .Frameless = true,  // the page draws its own title bar
      .Background = {7, 6, 11, 255},
      .DarkTheme = true,
      .DataDir = a->webviewDataDir(),
      .TrustedCA = e.caBundle,
      .TrustedServers = {e.mojangManifest, e.mojangLibraries, e.mojangResources, e.mojangRuntimeIndex, e.adoptiumAPI,
                         e.neoforgedMaven, e.neoforgedMavenMirror, e.authlibArtifacts, e.githubAPI, e.packManifest,
                         e.loginServer},
      .DisableZoom = true,
      .PageConsoleToStderr = true,  // a player who starts it from a terminal can report what the page said
      .BuildType = "production",
      .AnnounceLive = std::getenv("OVL_ANNOUNCE_LIVE") != nullptr,  // bench/run times the window with it
      .OnStartup = [a](const Context& ctx, std::shared_ptr<shell::Shell> s) { a->startup(ctx, std::move(s)); },
      .OnBeforeClose = [a] { return a->beforeClose(); },
      .Bindings = [a] { return app::Bindings(*a); },
  };
  return shell::gtk::Run(o);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return app::Main(args, {.Run = showWindow,
                          .NoDisplay = [](const Error& e) { return is(e, shell::gtk::ErrNoDisplay); },
                          .Quit = shell::gtk::RequestQuit});
}
