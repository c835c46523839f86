// Installing the launcher for the current user only, without administrator rights: the executable
// copied into the user's programs folder, menu and desktop shortcuts, and an entry in the user's
// list of installed programs; removing all that again, and the state the front end shows.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace ovl::install {

inline constexpr const char* kDisplayName = "Orvessa Launcher";
inline constexpr const char* kPublisher = "Orvessa OV";
inline constexpr const char* kShortcutDescription = "Play on the Orvessa roleplay server";

// Makes a shortcut: (link path, target path, working folder, description).
using ShortcutMaker = std::function<Result<void>(const std::filesystem::path& link, const std::filesystem::path& target,
                                                 const std::filesystem::path& folder, const std::string& description)>;

// What the front end is told about the installation.
struct State {
  bool Supported = false;  // "supported"
  bool Installed = false;  // "installed"
  bool Running = false;    // "running": the running executable is the installed copy
  std::string Dir;         // "dir"
  std::string Exe;         // "exe": the running executable
  std::string Reason;      // "reason": why installation is not supported
  friend bool operator==(const State&, const State&) = default;
};
// {"supported","installed","running","dir","exe","reason"}, for the page.
json::Ordered ToJSON(const State& s);

// Where an installation lives. A plain value: tests point every path at their own folders.
struct Layout {
  std::filesystem::path Dir;            // installation folder
  std::filesystem::path StartMenuLink;  // menu shortcut file
  std::filesystem::path DesktopLink;    // desktop shortcut file
  std::string UninstallKey;             // key of the installed-programs entry
  std::string DisplayName;              // name in the list of installed programs
  std::string Publisher;
  ShortcutMaker MakeShortcut;  // replaces createShortcut when set

  // The installed executable.
  std::filesystem::path Exe() const;
  // The picture the shortcuts show, installed next to the executable where it does not carry one.
  std::filesystem::path Icon() const;
  // The executable exists and the installed-programs entry can be read.
  bool Installed() const;
  install::State State(const std::filesystem::path& exe) const;

  // Copies exe into place unless it is the installed copy already, then (re)makes the shortcuts
  // (the desktop one only when asked) and the entry. Stops at the first failure without undoing
  // the steps before it; running it again repairs.
  Result<void> Install(const std::filesystem::path& exe, bool desktop, const std::string& version) const;
  // Brings the entry up to date when exe is the installed copy (after it updated itself).
  Result<void> Refresh(const std::filesystem::path& exe, const std::string& version) const;
  // Removes shortcuts, entry and folder; every step is tried and all failures are joined. Parts
  // that are already gone are no error.
  Result<void> Uninstall(const std::filesystem::path& exe) const;
  // Writes the entry's values for version.
  Result<void> registerEntry(const std::string& version) const;
};

// Folders of this user and this platform; an error when the menu or desktop folder is unknown.
Result<Layout> DefaultLayout();

// A menu or desktop shortcut to target, started in folder.
Result<void> createShortcut(const std::filesystem::path& link, const std::filesystem::path& target,
                            const std::filesystem::path& folder, const std::string& description);

// A message box without owner window; question gives Yes/No with No as default. True for Yes or OK.
bool MessageBox(const std::string& title, const std::string& text, bool question);

// Both paths can be looked up and name the same file (not merely the same text).
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// path is folder itself or lies inside it, judged lexically after making both absolute.
bool InDir(const std::filesystem::path& path, const std::filesystem::path& folder);

// Copies source to destination (created or truncated, mode 0755); a failed copy leaves no destination.
Result<void> copyFile(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace ovl::install
