#include "app/terminal.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "app/bind.h"
#include "app/entry.h"
#include "base/context.h"
#include "base/format.h"
#include "platform/desktop.h"

namespace ovl::app {
namespace {

// Lines from the console thread, the operations and the events never interleave.
class Out {
 public:
  void line(const std::string& text) {
    std::lock_guard lk(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

std::string clock(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

class TerminalShell final : public shell::Shell {
 public:
  TerminalShell(std::shared_ptr<Out> out, platform::StopWaiter& stop) : out_(std::move(out)), stop_(stop) {}

  void Emit(std::string_view name, const json::Ordered& payload) override {
    if (name == "console" && payload.is_array()) {
      for (const auto& l : payload)
        out_->line(Sprintf("%s [%s] %s", clock(l.value("time", int64_t{0})), l.value("source", std::string()),
                           l.value("text", std::string())));
      return;
    }
    out_->line(Sprintf("event %s %s", name, json::Dump(payload, -1)));
  }
  // Nobody can answer: the question takes its default.
  Result<std::string> Question(const shell::QuestionDialog& d) override { return d.DefaultButton; }
  Result<std::string> ChooseDirectory(const shell::DirectoryDialog&) override { return std::string(); }
  Result<std::string> ChooseFile(const shell::FileDialog&) override { return std::string(); }
  void OpenBrowser(const std::string& url) override { (void)platform::OpenWithDesktop(url); }
  std::string BuildType() override { return "production"; }
  void Quit() override { stop_.Stop(); }

 private:
  std::shared_ptr<Out> out_;
  platform::StopWaiter& stop_;
};

// "Name" or "Name [args...]": the operation's answer as "= Name <json>", a failure as "! Name <message>".
void serve(std::weak_ptr<App> weak, std::shared_ptr<Out> out) {
  std::string line;
  for (int c;;) {
    line.clear();
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (c == EOF && line.empty()) return;
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    line.erase(0, first);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    auto space = line.find(' ');
    std::string name = line.substr(0, space);
    json::Json args = json::Json::array();
    if (space != std::string::npos) {
      auto parsed = json::Parse(std::string_view(line).substr(space + 1));
      if (!parsed || !parsed->is_array()) {
        out->line(Sprintf("! %s the arguments must be one JSON array", name));
        continue;
      }
      args = std::move(*parsed);
    }
    auto app = weak.lock();
    if (!app) return;
    auto r = CallBinding(Bindings(*app), name, args);
    out->line(r ? Sprintf("= %s %s", name, json::Dump(*r, -1)) : Sprintf("! %s %s", name, r.error().Message()));
  }
}

}  // namespace

int RunInTerminal(std::shared_ptr<App> app, platform::StopWaiter& stop) {
  auto out = std::make_shared<Out>();
  auto [ctx, cancel] = WithCancel(Context());
  logError(
      "The launcher runs in this terminal. Operations are read from standard input, one per line (for example: "
      "LoadPack); Ctrl+C ends it.");
  app->startup(ctx, std::make_shared<TerminalShell>(out, stop));
  // Blocked in a read of standard input when the launcher ends, so it is left to the process's end.
  std::thread(serve, std::weak_ptr<App>(app), out).detach();
  auto why = stop.Wait();
  if (!why.empty()) logError("Stopping on " + why);
  cancel();
  app.reset();
  return 0;
}

}  // namespace ovl::app
