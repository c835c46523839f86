// The two summaries the page asks for when the window opens: the bootstrap snapshot, answered from
// memory, and the pack summary, which fetches the manifest (or its cached copy) and keeps it.
#include "app/app.h"
#include "base/endpoints.h"
#include "launcher/launcher.h"
#include "launcher/secure.h"
#include "platform/host.h"
#include "sysmem/sysmem.h"

namespace ovl::app {

json::Ordered ToJSON(const Bootstrap& b) {
  json::Ordered o = json::Ordered::object();
  o["settings"] = config::SettingsJSON(b.Settings);
  o["launcherVersion"] = b.LauncherVersion;
  o["systemMemoryMB"] = b.SystemMemoryMB;
  o["defaultGameDir"] = b.DefaultGameDir;
  o["configDir"] = b.ConfigDir;
  o["platform"] = b.Platform;
  o["state"] = ToJSON(b.State);
  o["updatedFrom"] = b.UpdatedFrom;
  return o;
}

json::Ordered ToJSON(const PackInfo& p) {
  json::Ordered o = json::Ordered::object();
  o["packVersion"] = p.PackVersion;
  o["minecraft"] = p.Minecraft;
  o["neoforge"] = p.NeoForge;
  o["serverName"] = p.ServerName;
  o["serverAddress"] = p.ServerAddress;
  o["newsURL"] = p.NewsURL;
  o["authURL"] = p.AuthURL;
  o["registerURL"] = p.RegisterURL;
  o["offline"] = p.Offline;
  o["error"] = p.Error;
  o["fileCount"] = p.FileCount;
  o["totalBytes"] = p.TotalBytes;
  o["java"] = p.Java;
  if (p.Optional) {
    json::Ordered list = json::Ordered::array();
    for (const OptionalFile& f : *p.Optional)
      list.push_back(json::Ordered{{"path", f.Path}, {"name", f.Name}, {"enabled", f.Enabled}});
    o["optional"] = std::move(list);
  } else {
    o["optional"] = nullptr;
  }
  return o;
}

Bootstrap App::GetBootstrap() {
  std::lock_guard lk(mu);
  return Bootstrap{settings,
                   kLauncherVersion,
                   sysmem::TotalMB(),
                   config::DefaultGameDir(),
                   store.Dir.string(),
                   platform::ThisHost().Platform,
                   state,
                   updatedFrom};
}

PackInfo App::LoadPack() {
  config::Settings s;
  {
    std::lock_guard lk(mu);
    s = settings;
  }
  auto l = launcher::New(s, [this](const std::string& line) { log("launcher", line); });
  auto [pctx, release] = WithTimeout(ctx, kLoadPackTimeout);
  auto loaded = l->LoadManifest(pctx);
  PackInfo p;
  p.AuthURL = launcher::AuthURL(loaded ? &loaded->Manifest : nullptr, s);
  if (!loaded) {
    p.Error = loaded.error().Message();
    p.Offline = !as<pack::InvalidError>(loaded.error()) && !is(loaded.error(), launcher::ErrInsecureURL);
    release();
    return p;
  }
  const pack::Manifest& m = loaded->Manifest;
  {
    std::lock_guard lk(mu);
    manifest = std::make_shared<const pack::Manifest>(m);
  }
  p.PackVersion = m.PackVersion;
  p.Minecraft = m.Minecraft;
  p.NeoForge = m.NeoForge;
  p.ServerName = m.Server.Name;
  p.ServerAddress = m.Server.Address;
  p.NewsURL = m.NewsURL;
  p.Offline = loaded->Offline;
  p.Java = javaFor(&m, s.GameDir);
  std::vector<OptionalFile> optional;
  for (const pack::File& f : m.Files) {
    if (!pack::Manifest::ForClient(f)) continue;
    ++p.FileCount;
    p.TotalBytes += f.Size;
    if (!f.Optional) continue;
    const bool disabled = s.DisabledFiles &&
                          std::find(s.DisabledFiles->begin(), s.DisabledFiles->end(), f.Path) != s.DisabledFiles->end();
    optional.push_back(OptionalFile{f.Path, f.Path.substr(f.Path.rfind('/') + 1), !disabled});
  }
  if (!optional.empty()) p.Optional = std::move(optional);
  p.RegisterURL = l->SignupURL(pctx, &m);
  release();
  return p;
}

}  // namespace ovl::app
