// The shell that serves the page, the application's operations and its events over HTTP on
// 127.0.0.1, for development, browser tests and benchmarks; a random token guards all but the page files.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/bind.h"
#include "base/error.h"
#include "shell/shell.h"

namespace ovl::shell::loopback {

struct Options {
  int Port = 0;         // 0: a free port
  std::string Token{};  // empty: a new random one
  int Threads = 32;     // requests served at once; every open event stream holds one
  // An event stream whose client has fallen this far behind is closed (the page reconnects).
  size_t StreamBacklog = 8 << 20;
  // Serve the page from this folder instead of the embedded copy, so that a rebuilt page is picked
  // up without relinking (page development only).
  std::string PageDir{};
  // Called once, on the thread that stops the shell (Quit, a quit request, Stop).
  std::function<void()> OnQuit{};
};

// Serves the page's transport:
//   GET /<page file>                 the embedded page, or Options::PageDir (no token needed)
//   POST /call/<Name>?token=         a JSON array of arguments; {"ok":true,"result":..} or {"ok":false,"error":..}
//   GET /events?token=               the shell's events as Server-Sent Events
//   POST /window/<op>?token=         minimise, toggleMaximise and drag are ignored; quit stops the shell
// Every request must be addressed to 127.0.0.1 or localhost with the shell's port (else 421), come
// from the shell's own origin when it names one (else 403) and keep its head small (else 431); every
// answer carries the page's content security policy and no referrer.
// Dialogs cannot be shown in a browser from here: questions take their default button and the
// folder and file choosers answer as if cancelled.
class LoopbackShell final : public Shell {
 public:
  // Binds 127.0.0.1 (and only it); nothing is answered before Start.
  static Result<std::shared_ptr<LoopbackShell>> Listen(Options options);
  ~LoopbackShell() override;
  LoopbackShell(const LoopbackShell&) = delete;
  LoopbackShell& operator=(const LoopbackShell&) = delete;

  // Starts answering, with calls dispatched through table. The objects the table refers to must
  // outlive Stop.
  void Start(std::vector<app::Binding> table);
  // Stops the server, ends the event streams and waits for the requests in progress; not from a
  // request's own thread. Idempotent.
  void Stop();
  // Blocks until the shell is asked to stop (Quit, a quit request, Stop).
  void Wait();

  int Port() const;
  const std::string& Token() const;
  // "http://127.0.0.1:<port>/?token=<token>"
  std::string PageURL() const;
  // The listening socket's own address, "127.0.0.1:<port>"; empty once stopped.
  std::string BoundAddress() const;

  void Emit(std::string_view name, const json::Ordered& payload) override;
  Result<std::string> Question(const QuestionDialog& d) override;
  Result<std::string> ChooseDirectory(const DirectoryDialog& d) override;
  Result<std::string> ChooseFile(const FileDialog& d) override;
  void OpenBrowser(const std::string& url) override;
  std::string BuildType() override;
  // Stops answering and ends the event streams; returns at once, safe from any thread.
  void Quit() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;

 public:
  explicit LoopbackShell(std::unique_ptr<Impl> impl);  // through Listen
};

}  // namespace ovl::shell::loopback
