// Shortcuts as freedesktop desktop entries: the same file serves the applications menu and, with
// the executable bit that file managers ask for, the desktop.
#include <string>
#include <string_view>

#include "install/install.h"
#include "platform/files.h"
#include "platform/fs.h"

namespace ovl::install {

namespace {

// A value of type string or localestring: backslash escapes for the characters a line cannot hold.
std::string escapeValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  // A leading space would be taken for padding around "=".
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

// One Exec argument: always double-quoted, with the characters that quoting leaves special
// escaped, and "%" doubled so that it is not read as a field code.
std::string quoteExecArg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string desktopEntry(const std::filesystem::path& target, const std::filesystem::path& folder,
                         const std::string& description) {
  std::string icon = target.string() + ".png";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.4\n"
         "Name=" +
         escapeValue(kDisplayName) + "\nComment=" + escapeValue(description) +
         "\nExec=" + escapeValue(quoteExecArg(target.string())) + "\nPath=" + escapeValue(folder.string()) +
         "\nIcon=" + escapeValue(icon) + "\nTerminal=false\nCategories=Game;\n";
}

}  // namespace

Result<void> createShortcut(const std::filesystem::path& link, const std::filesystem::path& target,
                            const std::filesystem::path& folder, const std::string& description) {
  if (auto r = platform::MkdirAll(link.parent_path(), 0755); !r) return r;
  return platform::WriteFileAtomic(link, desktopEntry(target, folder, description), 0755);
}

}  // namespace ovl::install
