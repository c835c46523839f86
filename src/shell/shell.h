// What the application object needs of the desktop shell: events to the page, dialogs, quit.
// The GTK window, the loopback shell and the tests' recording shell implement it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ovl::shell {

struct QuestionDialog {
  std::string Title;
  std::string Message;
  std::vector<std::string> Buttons;
  std::string DefaultButton;
};

struct DirectoryDialog {
  std::string Title;
  std::string Directory;  // where it starts; the shell's default when empty
  bool CanCreateDirectories = false;
};

struct FileFilter {
  std::string Name;
  std::string Pattern;  // ";"-separated, "java.exe;javaw.exe"
};

struct FileDialog {
  std::string Title;
  std::string Directory;  // where it starts; the shell's default when empty
  std::vector<FileFilter> Filters;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends a named event with one JSON payload to the page. Safe from any thread.
  virtual void Emit(std::string_view name, const json::Ordered& payload) = 0;
  // Shows a question and returns the label of the button pressed.
  virtual Result<std::string> Question(const QuestionDialog& d) = 0;
  // The chosen folder or file; empty when the dialog was cancelled.
  virtual Result<std::string> ChooseDirectory(const DirectoryDialog& d) = 0;
  virtual Result<std::string> ChooseFile(const FileDialog& d) = 0;
  // Opens url in the user's browser.
  virtual void OpenBrowser(const std::string& url) = 0;
  // "dev" or "production".
  virtual std::string BuildType() = 0;
  // Asks the window to close and the process to end.
  virtual void Quit() = 0;
};

}  // namespace ovl::shell
