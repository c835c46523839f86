// The settings screen and the side panels: saving settings, choosing Java and folders, opening
// folders and links, the news, the game server's status and the players' head pictures. Each is a
// thin policy over another service: when it is allowed, its deadline, what is cached, and how a
// failure reaches the page.
#include <system_error>

#include "app/app.h"
#include "app/plain.h"
#include "base/base64.h"
#include "base/format.h"
#include "java/java.h"
#include "launcher/downloader.h"
#include "launcher/launcher.h"
#include "launcher/vanilla.h"
#include "mojang/version.h"
#include "net/http.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "skin/skin.h"
#include "yggdrasil/yggdrasil.h"

namespace ovl::app {
namespace {

constexpr auto kNewsTimeout = std::chrono::seconds(10);
constexpr auto kPingTimeout = std::chrono::seconds(3);
constexpr auto kHeadTimeout = std::chrono::seconds(15);
// An opener that fails says so at once; one that shows the folder may keep running.
constexpr auto kOpenerAnswer = std::chrono::seconds(3);

// path when it names an existing folder, else empty.
std::string existingDir(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec) ? path : "";
}

}  // namespace

int javaFor(const pack::Manifest* m, const std::filesystem::path& gameDir) {
  if (m && m->Java > 0) return m->Java;
  const std::string minecraft = m && !m->Minecraft.empty() ? m->Minecraft : launcher::kDefaultMinecraft;
  // Known without the network once a run has fetched the version document; until then the default.
  if (auto file = launcher::versionFile(gameDir, minecraft, ".json"))
    if (auto text = platform::ReadFile(*file))
      if (auto v = mojang::ParseVersion(*text); v && v->JavaVersion && v->JavaVersion->MajorVersion > 0)
        return v->JavaVersion->MajorVersion;
  return launcher::kDefaultJavaMajor;
}

int App::neededJava() {
  std::shared_ptr<const pack::Manifest> m;
  std::filesystem::path gameDir;
  {
    std::lock_guard lk(mu);
    m = manifest;
    gameDir = settings.GameDir;
  }
  return javaFor(m.get(), gameDir);
}

Result<config::Settings> App::SaveSettings(config::Settings s) {
  s.Normalize();
  {
    std::lock_guard lk(mu);
    if (busy && s.GameDir != settings.GameDir)
      return Fail(Error::New("The game directory cannot change while the game is being installed or running."));
  }
  if (!s.JavaPath.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(s.JavaPath, ec)) return Fail(Errorf("Java not found at %s", s.JavaPath));
  }
  if (auto r = store.SaveSettings(s); !r) return Fail(told(r.error(), forPlayer(r.error())));
  std::lock_guard lk(mu);
  // The next LoadPack reads the manifest afresh; until then the side services have none.
  if (s.ManifestURL != settings.ManifestURL || s.GameDir != settings.GameDir) manifest.reset();
  settings = s;
  return s;
}

Result<int> App::ProbeJava(const std::string& path) {
  auto major = java::Probe(ctx, path);
  if (major) return major;
  // Checked after every change of the path field: the console is not told of each attempt.
  if (!plainCause(major.error()).empty()) return Fail(Worded(forPlayer(major.error()), major.error()));
  return Fail(Worded(Sprintf("%s did not answer as Java does; choose the java program in the bin folder of a Java "
                             "installation.",
                             path),
                     major.error()));
}

Result<std::string> App::BrowseDirectory(const std::string& title, const std::string& start) {
  return shell->ChooseDirectory(shell::DirectoryDialog{title, existingDir(start), true});
}

Result<std::string> App::BrowseJava(const std::string& current) {
  const std::string folder = current.empty() ? "" : std::filesystem::path(current).parent_path().string();
  return shell->ChooseFile(shell::FileDialog{Sprintf("Choose a Java %d executable", neededJava()),
                                             existingDir(folder),
                                             {{"Java executable", "java.exe;javaw.exe"}}});
}

Result<void> App::OpenGameDir() {
  std::filesystem::path dir;
  {
    std::lock_guard lk(mu);
    dir = settings.GameDir;
  }
  if (auto r = platform::MkdirAll(dir, 0755); !r) return r;
  return platform::OpenWithDesktopChecked(dir.string(), kOpenerAnswer);
}

Result<void> App::OpenLogs() {
  std::filesystem::path dir;
  {
    std::lock_guard lk(mu);
    dir = std::filesystem::path(settings.GameDir) / "logs";
  }
  (void)platform::MkdirAll(dir, 0755);
  return platform::OpenWithDesktopChecked(dir.string(), kOpenerAnswer);
}

void App::OpenURL(const std::string& url) {
  if (news::WebURL(url).empty()) {
    log("error", Sprintf("Refusing to open %q: only http and https links are opened", url));
    return;
  }
  shell->OpenBrowser(url);
}

Result<std::vector<news::Item>> App::News() {
  std::shared_ptr<const pack::Manifest> m;
  {
    std::lock_guard lk(mu);
    m = manifest;
  }
  if (!m || m->NewsURL.empty()) return std::vector<news::Item>{};
  auto [nctx, release] = WithTimeout(ctx, kNewsTimeout);
  auto items = news::Fetch(nctx, *launcher::NewDownloader(), m->NewsURL);
  release();
  if (!items) return Fail(told(items.error(), forPlayer(items.error())));
  return items;
}

mcping::Status App::ServerStatus() {
  std::shared_ptr<const pack::Manifest> m;
  {
    std::lock_guard lk(mu);
    m = manifest;
  }
  if (!m || m->Server.Address.empty()) return {};
  auto status = mcping::Ping(ctx, m->Server.Address, kPingTimeout);
  return status ? *status : mcping::Status{};
}

Result<std::string> App::SkinHead(const std::string& profileID) {
  std::shared_ptr<const pack::Manifest> m;
  config::Settings s;
  {
    std::lock_guard lk(mu);
    if (auto it = heads.find(profileID); it != heads.end()) return it->second;
    m = manifest;
    s = settings;
  }
  auto [hctx, release] = WithTimeout(ctx, kHeadTimeout);
  struct releaser {
    CancelFunc& f;
    ~releaser() { f(); }
  } releaseAtEnd{release};
  auto remember = [&](std::string picture) {
    std::lock_guard lk(mu);
    heads[profileID] = picture;
    return picture;
  };

  // The pack's portrait first, for a saved account of this profile.
  auto [accounts, loadErr] = store.LoadAccounts();
  if (!loadErr) {
    if (auto session = accounts.Find(profileID)) {
      auto picture = launcher::New(s, nullptr)->Portrait(hctx, m.get(), *session);
      if (!picture)
        log("launcher", Sprintf("No portrait for %s: %v", session->ProfileName, picture.error()));
      else if (!picture->Bytes.empty())
        return remember("data:" + picture->ContentType + ";base64," + Base64Encode(picture->Bytes));
    }
  }

  auto profile = yggdrasil::New(launcher::AuthURL(m.get(), s)).Profile(hctx, profileID);
  if (!profile) return Fail(profile.error());
  const std::string skinURL = profile->SkinURL();
  if (skinURL.empty()) return remember("");
  auto resp = net::LauncherClient()->Do(hctx, net::Request{.URL = skinURL});
  if (!resp) return Fail(resp.error());
  if (resp->Code != 200) return Fail(Errorf("skin: %d %s", resp->Code, net::StatusText(resp->Code)));
  auto png = resp->ReadAll(skin::kMaxSkinBytes);
  resp->Close();
  if (!png) return Fail(png.error());
  auto head = skin::Head(*png, skin::kHeadSize);
  if (!head) return Fail(head.error());
  auto url = skin::DataURL(*head);
  if (!url) return Fail(url.error());
  return remember(*url);
}

}  // namespace ovl::app
