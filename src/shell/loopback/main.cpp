// orvessa-loopback [--port=N] [--page-dir=DIR]: the launcher with its page served on 127.0.0.1 for a browser. The
// page's address is the first line of standard output; it runs until quit, SIGINT or SIGTERM.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/bind.h"
#include "app/entry.h"
#include "base/context.h"
#include "platform/stopsignal.h"
#include "shell/loopback/loopback.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: orvessa-loopback [--port=N] [--page-dir=DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ovl;
  shell::loopback::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--page-dir=") && a.size() > 11) {
      options.PageDir = std::string(a.substr(11));
      continue;
    }
    if (!a.starts_with("--port=")) return usage();
    auto v = a.substr(7);
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), options.Port);
    if (ec != std::errc() || end != v.data() + v.size() || options.Port < 0 || options.Port > 65535) return usage();
  }

  // Before any thread starts, so that every thread leaves the stop signals to the waiter.
  auto stop = platform::StopWaiter::Make();
  if (!stop) {
    app::logError(stop.error().Message());
    return 1;
  }
  auto made = app::NewApp("");
  if (!made) {
    app::logError(made.error().Message());
    return 1;
  }
  std::shared_ptr<app::App> a(std::move(*made));

  options.OnQuit = [&stop] { stop->Stop(); };
  auto listening = shell::loopback::LoopbackShell::Listen(options);
  if (!listening) {
    app::logError(listening.error().Message());
    return 1;
  }
  auto sh = *listening;
  auto [ctx, cancel] = WithCancel(Context());
  a->startup(ctx, sh);
  sh->Start(app::Bindings(*a));
  std::printf("%s\n", sh->PageURL().c_str());
  std::fflush(stdout);

  auto why = stop->Wait();
  if (!why.empty()) app::logError("Stopping on " + why);
  sh->Stop();
  cancel();
  a.reset();
  return 0;
}
