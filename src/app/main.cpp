#include <string>
#include <vector>

#include "app/app.h"
#include "app/bind.h"
#include "app/entry.h"
#include "shell/gtk/window.h"

namespace {

using namespace ovl;

Result<void> showWindow(std::shared_ptr<app::App> a) {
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
      .DisableZoom = true,
      .PageConsoleToStderr = true,  // a player who starts it from a terminal can report what the page said
      .BuildType = "production",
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
