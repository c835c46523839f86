/*
 * Puts the launcher into a per-user folder with shortcuts and an entry in the list of installed
 * apps, and takes it all away again. A Layout holds the paths and names; DefaultLayout fills one
 * from the platform's folders, and its methods work on the disk and the entry without keeping
 * state of their own. Install stops at the first failure and can be run again as a repair, while
 * Uninstall goes on past failures and reports them together. Whether the program counts as
 * installed is read afresh from the executable and the entry.
 */
#include "install/install.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "install/icon.h"
#include "platform/appsentry.h"
#include "platform/dialog.h"
#include "platform/fileinfo.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/userdirs.h"
#include "selfupdate/selfupdate.h"

namespace ovl::install {

namespace {

// Several failures at once: one message per line, each failure reachable through Unwrap.
class joinedError final : public ErrorBase {
 public:
  explicit joinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (const auto& e : errs_) {
      if (!out.empty()) out += '\n';
      out += e.Message();
    }
    return out;
  }
  std::span<const Error> Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

// No errors mean success, and a single one is passed on unchanged, so only two or more are wrapped
// in a joinedError.
Result<void> joinErrors(std::vector<Error> errs) {
  if (errs.empty()) return {};
  if (errs.size() == 1) return Fail(std::move(errs[0]));
  return Fail(MakeError<joinedError>(std::move(errs)));
}

// Appends to the whole name instead of replacing the extension: "app.exe" with ".new" becomes
// "app.exe.new".
std::filesystem::path withSuffix(const std::filesystem::path& p, std::string_view suffix) {
  return std::filesystem::path(p.string() + std::string(suffix));
}

// Copies exe to the installed executable's place.
Result<void> putInPlace(const std::filesystem::path& exe, const std::filesystem::path& installed) {
  // The copy is made under a second name in the same folder, so a copy that fails halfway leaves
  // the installed file untouched. copyFile removes its own partial output.
  auto staged = withSuffix(installed, ".new");
  if (auto r = copyFile(exe, staged); !r) return Fail(Errorf("copy the launcher: %w", r.error()));
  auto existing = platform::Stat(installed);
  if (!existing) {
    if (auto r = platform::Rename(staged, installed); !r) {
      (void)platform::Remove(staged);
      return r;
    }
    return {};
  }
  // The old file moves aside rather than being written into: it may be running.
  if (auto r = selfupdate::Swap(installed, staged); !r) {
    (void)platform::Remove(staged);
    return Fail(r.error());
  }
  // Leftovers still in use stay for the clean-up at a later start.
  (void)selfupdate::Cleanup(installed, std::chrono::milliseconds(0));
  return {};
}

}  // namespace

json::Ordered ToJSON(const State& s) {
  return json::Ordered{
      {"supported", s.Supported}, {"installed", s.Installed}, {"running", s.Running}, {"dir", s.Dir}, {"exe", s.Exe},
      {"reason", s.Reason}};
}

std::filesystem::path Layout::Exe() const { return Dir / platform::ThisHost().InstalledExecutable; }

std::filesystem::path Layout::Icon() const { return withSuffix(Exe(), ".png"); }

// Both parts are needed: an executable without its entry, or an entry whose executable is gone,
// counts as not installed, so that Refresh leaves it alone.
bool Layout::Installed() const { return platform::Stat(Exe()).has_value() && platform::AppsEntryExists(UninstallKey); }

// Exe is the path passed in, which differs from the installed one when the launcher runs from
// elsewhere; Running tells the two cases apart.
install::State Layout::State(const std::filesystem::path& exe) const {
  return install::State{.Supported = true,
                        .Installed = Installed(),
                        .Running = SameFile(exe, Exe()),
                        .Dir = Dir.string(),
                        .Exe = exe.string(),
                        .Reason = ""};
}

// The entry comes last, and Installed() asks for it, so a first installation that stops earlier is
// not reported as installed. Steps already done are not undone.
Result<void> Layout::Install(const std::filesystem::path& exe, bool desktop, const std::string& version) const {
  if (auto r = platform::MkdirAll(Dir, 0755); !r) return r;
  // When the installed copy itself runs this as a repair, there is nothing to copy and the file
  // stays as it is.
  if (!SameFile(exe, Exe()))
    if (auto r = putInPlace(exe, Exe()); !r) return r;
  // The shortcuts name this file; written again on every run so that a repair restores it too.
  auto icon = IconPNG();
  if (!icon) return Fail(Errorf("launcher icon: %w", icon.error()));
  if (auto r = platform::WriteFileAtomic(Icon(), *icon, 0644); !r) return Fail(Errorf("launcher icon: %w", r.error()));

  const ShortcutMaker make = MakeShortcut ? MakeShortcut : ShortcutMaker(createShortcut);
  if (auto r = make(StartMenuLink, Exe(), Dir, kShortcutDescription); !r)
    return Fail(Errorf("start menu shortcut: %w", r.error()));
  // Without desktop no link is made, but one from an earlier run is not removed either.
  if (desktop)
    if (auto r = make(DesktopLink, Exe(), Dir, kShortcutDescription); !r)
      return Fail(Errorf("desktop shortcut: %w", r.error()));
  return registerEntry(version);
}

Result<void> Layout::registerEntry(const std::string& version) const {
  auto entry = platform::AppsEntry::Create(UninstallKey);
  if (!entry) return Fail(Errorf("installed apps entry: %w", entry.error()));
  // Stays 0 when the size cannot be read, since a missing estimate is no reason to fail. A file of
  // 5,000,000 bytes gives 4882, and the cap keeps the cast from wrapping.
  uint32_t kib = 0;
  if (auto st = platform::Stat(Exe()); st && st->Size >= 0)
    kib = static_cast<uint32_t>(std::min<int64_t>(st->Size / 1024, UINT32_MAX));
  const std::string exe = Exe().string();
  // The executable is quoted in both commands because its path may contain spaces; unquoted, the
  // command line would split there.
  const std::pair<const char*, std::string> texts[] = {
      {"DisplayName", DisplayName},
      {"DisplayVersion", version},
      {"Publisher", Publisher},
      {"DisplayIcon", exe + ",0"},
      {"InstallLocation", Dir.string()},
      {"UninstallString", Sprintf("\"%s\" %s", exe, "--uninstall")},
      {"QuietUninstallString", Sprintf("\"%s\" %s %s", exe, "--uninstall", "--quiet")},
  };
  for (const auto& [name, value] : texts)
    if (auto r = entry->SetString(name, value); !r) return r;
  const std::pair<const char*, uint32_t> numbers[] = {{"NoModify", 1}, {"NoRepair", 1}, {"EstimatedSize", kib}};
  for (const auto& [name, value] : numbers)
    if (auto r = entry->SetNumber(name, value); !r) return r;
  return {};
}

// Does nothing, and succeeds, when another copy is running or the installation is incomplete, so a
// launcher started from elsewhere cannot put its version into the entry.
Result<void> Layout::Refresh(const std::filesystem::path& exe, const std::string& version) const {
  if (!SameFile(exe, Exe()) || !Installed()) return {};
  return registerEntry(version);
}

// Each step runs even if an earlier one failed. Links and an entry that are already gone are no
// failure, so an uninstall that was cut short can be repeated.
Result<void> Layout::Uninstall(const std::filesystem::path& exe) const {
  std::vector<Error> errs;
  for (const auto& link : {StartMenuLink, DesktopLink})
    if (auto r = platform::Remove(link); !r && !is(r.error(), platform::ErrNotExist)) errs.push_back(r.error());
  if (auto r = platform::DeleteAppsEntry(UninstallKey); !r && !is(r.error(), platform::ErrNotExist))
    errs.push_back(r.error());
  // A layout whose folder is empty, relative or a root would take far more than the launcher with it.
  if (Dir.empty() || !Dir.is_absolute() || Dir == Dir.root_path())
    errs.push_back(Errorf("installation folder %q is not one to remove", Dir));
  else if (InDir(exe, Dir)) {
    // The running program lies inside the folder, and a system may refuse to delete an executable
    // in use, so this case has a removal of its own.
    if (auto r = platform::RemoveDirOfRunningProgram(Dir); !r) errs.push_back(r.error());
  } else if (auto r = platform::RemoveAll(Dir); !r) {
    errs.push_back(r.error());
  }
  return joinErrors(std::move(errs));
}

// The first folder that cannot be found ends the call with an error naming it. MakeShortcut is
// left empty, which makes Install use createShortcut.
Result<Layout> DefaultLayout() {
  const auto& names = platform::ThisInstallNames();
  auto programs = platform::UserProgramsDir();
  if (!programs) return Fail(Errorf("programs folder: %w", programs.error()));
  auto menu = platform::StartMenuDir();
  if (!menu) return Fail(Errorf("start menu folder: %w", menu.error()));
  auto desk = platform::DesktopDir();
  if (!desk) return Fail(Errorf("desktop folder: %w", desk.error()));
  return Layout{.Dir = *programs / names.DirName,
                .StartMenuLink = *menu / names.LinkName,
                .DesktopLink = *desk / names.LinkName,
                .UninstallKey = names.EntryKey,
                .DisplayName = kDisplayName,
                .Publisher = kPublisher,
                .MakeShortcut = {}};
}

bool MessageBox(const std::string& title, const std::string& text, bool question) {
  return platform::ShowMessage(title, text, question);
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) { return platform::SameFile(a, b); }

// Compares paths by their components, without resolving symbolic links. For the folder /a/b,
// /a/b/c gives "c" and is inside, /a/bc gives "../bc" and is not, and the folder itself gives "."
// and counts as inside.
bool InDir(const std::filesystem::path& path, const std::filesystem::path& folder) {
  if (path.empty() || folder.empty()) return false;
  std::error_code ec;
  auto p = std::filesystem::absolute(path, ec);
  if (ec) return false;
  auto f = std::filesystem::absolute(folder, ec);
  if (ec) return false;
  auto rel = p.lexically_normal().lexically_relative(f.lexically_normal());
  // An empty result means that no relative path exists, as between two drives; the check also
  // makes it valid to read the first component below.
  if (rel.empty() || rel.is_absolute() || rel.has_root_name()) return false;
  return *rel.begin() != "..";
}

// Opening the destination empties it, so it must not be the source. On a read, write or close
// failure the partial destination is removed.
Result<void> copyFile(const std::filesystem::path& source, const std::filesystem::path& destination) {
  auto in = platform::File::Open(source, platform::File::kRead);
  if (!in) return Fail(in.error());
  auto out = platform::File::Open(destination,
                                  platform::File::kWrite | platform::File::kCreate | platform::File::kTruncate, 0755);
  if (!out) return Fail(out.error());
  auto copy = [&]() -> Result<void> {
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto n = in->Read(buf.data(), buf.size());
      if (!n) return Fail(n.error());
      // A read of zero bytes is the end of the file, so an empty source gives an empty copy.
      if (*n == 0) return {};
      if (auto w = out->WriteAll(std::string_view(buf.data(), *n)); !w) return w;
    }
  };
  // The file is closed before it is removed, since Windows can refuse to delete one that is open.
  if (auto r = copy(); !r) {
    (void)out->Close();
    (void)platform::Remove(destination);
    return r;
  }
  // The result of closing counts too, because a write error may show up only then.
  if (auto r = out->Close(); !r) {
    (void)platform::Remove(destination);
    return r;
  }
  return {};
}

}  // namespace ovl::install
