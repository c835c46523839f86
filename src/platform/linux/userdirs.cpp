#include "platform/userdirs.h"

#include <string>
#include <system_error>

#include "platform/fs.h"
#include "platform/linux/xdg.h"
#include "platform/process.h"

namespace ovl::platform {

namespace xdg {

Result<std::filesystem::path> DataHome() {
  // The base-directory rules ignore a relative value.
  if (auto x = Getenv("XDG_DATA_HOME"); x && !x->empty() && std::filesystem::path(*x).is_absolute())
    return std::filesystem::path(*x);
  auto home = HomeDir();
  if (!home) return Fail(Error::New("neither $XDG_DATA_HOME nor $HOME are defined"));
  return *home / ".local" / "share";
}

}  // namespace xdg

const InstallNames& ThisInstallNames() {
  static const InstallNames n{"orvessa-launcher", "orvessa-launcher.desktop", "orvessa-launcher"};
  return n;
}

Result<std::filesystem::path> UserProgramsDir() { return xdg::DataHome(); }

Result<std::filesystem::path> StartMenuDir() {
  auto data = xdg::DataHome();
  if (!data) return Fail(data.error());
  return *data / "applications";
}

namespace {

// What xdg-user-dir prints for the desktop: the user's setting in user-dirs.dirs, else ~/Desktop.
std::filesystem::path askXdgUserDir() {
  auto p = Process::Start(SpawnOptions{.Program = "xdg-user-dir", .Args = {"DESKTOP"}, .Stdout = Stdio::Pipe()});
  if (!p) return {};
  File out = p->TakeStdout();
  std::string text;
  char buf[4096];
  for (;;) {
    auto n = out.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    // A folder name is short; a program that keeps talking is not answering the question.
    if (text.size() > 64 * 1024) return {};
    text.append(buf, *n);
  }
  auto st = p->Wait();
  if (!st || !st->Success()) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::filesystem::path dir(text);
  if (text.empty() || text.find('\n') != std::string::npos || !dir.is_absolute()) return {};
  return dir;
}

}  // namespace

Result<std::filesystem::path> DesktopDir() {
  if (auto dir = askXdgUserDir(); !dir.empty()) return dir;
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  return *home / "Desktop";
}

Result<void> RemoveAll(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return Fail(MakePathError("unlinkat", dir, ec.value()));
  return {};
}

// Linux lets a folder go while a program from it still runs: the running image stays valid.
Result<void> RemoveDirOfRunningProgram(const std::filesystem::path& dir) { return RemoveAll(dir); }

}  // namespace ovl::platform
