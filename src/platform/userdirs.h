// The current user's folders for programs installed without administrator rights and for their
// shortcuts, the names the installation takes in them, and removing an installation folder.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace ovl::platform {

// File and entry names of the per-user installation, which follow each platform's customs.
struct InstallNames {
  const char* DirName;   // the installation folder inside the user's programs folder
  const char* LinkName;  // the shortcut file in the menu and on the desktop
  const char* EntryKey;  // the key of the installed-programs entry (see appsentry.h)
};
const InstallNames& ThisInstallNames();

// The folder for the user's own programs ("$XDG_DATA_HOME", else "~/.local/share").
Result<std::filesystem::path> UserProgramsDir();
// The folder of the user's menu entries (the Start menu's programs folder on Windows).
Result<std::filesystem::path> StartMenuDir();
// The user's desktop folder, as the desktop's own settings name it.
Result<std::filesystem::path> DesktopDir();

// Removes dir with everything in it; a missing dir is no error.
Result<void> RemoveAll(const std::filesystem::path& dir);

// Removes dir although the calling process runs a program from inside it: at once where the system
// allows that, else by a helper that waits a few seconds for the caller to exit. Not waited for.
Result<void> RemoveDirOfRunningProgram(const std::filesystem::path& dir);

}  // namespace ovl::platform
