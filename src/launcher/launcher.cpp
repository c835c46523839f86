/*
 * Takes one run from the settings to a prepared game directory, then to a command line or a
 * started game. Prepare calls the Stages operations one after another, handing later ones the
 * results of earlier ones, and gathers in a Prepared what Command and Launch need. A failing stage
 * ends it, except a pack sync under a cached manifest. LoadManifest asks the server first and
 * falls back to the copy in stateDir, kept as three files: body, source URL and entity tag.
 * Progress goes through emit, which places a stage's own fraction on the kStages scale.
 */
#include "launcher/launcher.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/endpoints.h"
#include "base/url.h"
#include "launch/loopback.h"
#include "launcher/downloader.h"
#include "launcher/hostenv.h"
#include "launcher/secure.h"
#include "platform/files.h"
#include "platform/fs.h"

namespace ovl::launcher {
namespace {

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// The keys repeat Event's fields one by one, so a new field reaches the JSON only when it is added
// here as well.
json::Ordered ToJSON(const Event& e) {
  json::Ordered o = json::Ordered::object();
  o["stage"] = e.Stage;
  o["label"] = e.Label;
  o["fraction"] = e.Fraction;
  o["overall"] = e.Overall;
  o["doneBytes"] = e.DoneBytes;
  o["totalBytes"] = e.TotalBytes;
  o["doneFiles"] = e.DoneFiles;
  o["totalFiles"] = e.TotalFiles;
  o["rate"] = e.Rate;
  o["stalled"] = e.Stalled;
  return o;
}

// Earlier stages count in full, the named one by its clamped fraction, later ones only in the
// total: ("java", 0.5) gives (1 + 12 * 0.5) / 100 = 0.07.
double overall(std::string_view stage, double fraction) {
  double total = 0, done = 0;
  bool matched = false;
  for (const auto& s : kStages) {
    total += s.Weight;
    // The loop runs on after the match because the total still needs the weights of the later
    // stages.
    if (matched) continue;
    if (s.Name == stage) {
      matched = true;
      done += s.Weight * std::clamp(fraction, 0.0, 1.0);
    } else {
      done += s.Weight;
    }
  }
  return done / total;
}

std::string AuthURL(const pack::Manifest* m, const config::Settings& s) {
  if (!s.AuthURL.empty()) return trimSlashes(s.AuthURL);
  // m may be null; the built-in server is then the only choice left after the settings.
  if (m && !m->Auth.AuthlibInjectorURL.empty()) return trimSlashes(m->Auth.AuthlibInjectorURL);
  return trimSlashes(GetEndpoints().loginServer);
}

// Default settings take the player's override out of AuthURL's order of choice.
std::string HomeAuthURL(const pack::Manifest* m) { return AuthURL(m, config::Settings{}); }

void seedOptions(const std::filesystem::path& gameDir) {
  // Exclusive creation tests for the file and makes it in one step, so options the player already
  // has are never overwritten.
  auto f = platform::File::Open(gameDir / "options.txt",
                                platform::File::kWrite | platform::File::kCreate | platform::File::kExclusive, 0644);
  // An existing file, or any other failure to create it, leaves things as they are.
  if (!f) return;
  (void)f->WriteAll("version:3955\nonboardAccessibility:false\n");
}

std::unique_ptr<Launcher> New(config::Settings settings, std::function<void(const std::string&)> log) {
  // log is copied here, because the next line moves it into the hooks.
  auto d = NewDownloader(log);
  return std::make_unique<Launcher>(std::move(settings), std::move(d), launcher::Hooks{{}, std::move(log), {}});
}

// Without p the counters, rate and stall flag keep their defaults, as in the events that mark a
// stage's start or end. Fraction is passed on as given; only Overall is clamped.
void Launcher::emit(std::string_view stage, std::string_view label, const download::Progress* p,
                    double fraction) const {
  if (!hooks_.Progress) return;
  Event e;
  e.Stage = stage;
  e.Label = label;
  e.Fraction = fraction;
  e.Overall = overall(stage, fraction);
  if (p) {
    e.DoneBytes = p->DoneBytes;
    e.TotalBytes = p->TotalBytes;
    e.DoneFiles = p->DoneFiles;
    e.TotalFiles = p->TotalFiles;
    e.Rate = p->Rate;
    e.Stalled = p->Stalled;
  }
  hooks_.Progress(e);
}

// The returned function owns its stage and label but holds a bare pointer to this Launcher, which
// must outlive every download that reports through it.
download::ProgressFunc Launcher::progressFor(std::string stage, std::string label) const {
  return [this, stage = std::move(stage), label = std::move(label)](const download::Progress& p) {
    emit(stage, label, &p, p.Fraction());
  };
}

Result<void> Launcher::cacheManifest(std::string_view url, std::string_view raw, std::string_view etag) const {
  bool same = false;
  // Rewriting what is cached already would cost a synced write of megabytes.
  if (auto source = platform::ReadFile(manifestSource()); source && *source == url)
    if (auto cached = platform::ReadFile(manifestCache()); cached && *cached == raw) same = true;
  // Two empty tags are equal as well, so an unchanged manifest from a server that sends no tags
  // costs no write.
  if (same && cachedETag(url) == etag) return {};
  // The tag goes first and comes back last: whatever is interrupted, a tag stands only beside the
  // copy it was sent with.
  if (auto r = platform::Remove(manifestETag()); !r && !is(r.error(), platform::ErrNotExist)) return r;
  // When only the tag differs, body and source stay untouched and just the tag file is renewed.
  if (!same) {
    // stateDir may not exist on a first run; Prepare creates only gameDir before it loads the
    // manifest.
    if (auto r = platform::MkdirAll(stateDir(), 0755); !r) return r;
    if (auto r = platform::WriteFileAtomic(manifestCache(), raw, 0644); !r) return r;
    if (auto r = platform::WriteFileAtomic(manifestSource(), url, 0644); !r) return r;
  }
  // No tag file is left in this case, so the next fetch is a plain request.
  if (etag.empty()) return {};
  return platform::WriteFileAtomic(manifestETag(), etag, 0644);
}

// Gives the tag only when the cache came from this very url, so one server's tag is not sent to
// another. It does not look at the cached body; LoadManifest deals with a 304 whose copy cannot be
// read.
std::string Launcher::cachedETag(std::string_view url) const {
  auto source = platform::ReadFile(manifestSource());
  if (!source || *source != url) return {};
  auto etag = platform::ReadFile(manifestETag());
  if (!etag) return {};
  // The tag goes out as a header line: a damaged file must not add lines of its own.
  if (std::any_of(etag->begin(), etag->end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return {};
  return std::move(*etag);
}

// The comparison with the source keeps the old pack from being loaded after the manifest URL in
// the settings has changed. A copy that no longer parses is an error, just like a missing one.
Result<pack::Manifest> Launcher::cachedManifest(std::string_view url) const {
  auto source = platform::ReadFile(manifestSource());
  if (!source) return Fail(source.error());
  if (*source != url) return Fail(Errorf("the cached manifest came from %s", url::Redacted(*source)));
  auto raw = platform::ReadFile(manifestCache());
  if (!raw) return Fail(raw.error());
  return pack::Parse(*raw);
}

Result<LoadedManifest> Launcher::LoadManifest(const Context& ctx) {
  const std::string& url = settings_.ManifestURL;
  if (auto r = CheckSecureURL("pack manifest URL", url); !r) return Fail(r.error());
  auto fetched = stages_->fetchManifest(*this, ctx, url, cachedETag(url));
  if (fetched && fetched->NotModified) {
    // The server says the cached copy is current: it is read instead of received again.
    if (auto cached = cachedManifest(url)) return LoadedManifest{std::move(*cached), false};
    // The tag was there but its copy cannot be used, so an empty tag asks for the whole body.
    fetched = stages_->fetchManifest(*this, ctx, url, "");
    // Without this a second 304 would go on below as a fetched manifest, though it brought none.
    if (fetched && fetched->NotModified) fetched = Fail(Error::New("the pack server answered 304 to a plain request"));
  }
  if (fetched) {
    // A failed cache write is only logged: this run already has its manifest.
    if (auto r = cacheManifest(url, fetched->Raw, fetched->ETag); !r)
      logf("Could not cache the pack manifest: %v", r.error());
    return LoadedManifest{std::move(fetched->Manifest), false};
  }
  // From here on the fetch has failed. An invalid manifest is reported and not hidden behind the
  // cache, since the server did answer; other failures may use the cached copy.
  const Error& err = fetched.error();
  if (as<pack::InvalidError>(err))
    return Fail(Errorf("the pack manifest at %s is invalid: %w", url::Redacted(url), err));
  // A cancelled fetch is never replaced by the cache.
  if (ctx.Err() && (is(err, ErrCanceled) || is(err, ErrDeadlineExceeded))) return Fail(err);
  auto cached = cachedManifest(url);
  // The fetch error is reported, not the cache's, as it is the reason the cache was needed.
  if (!cached) return Fail(Errorf("pack manifest: %w", err));
  logf("Pack server unreachable (%v); using the cached manifest %s", err, cached->PackVersion);
  return LoadedManifest{std::move(*cached), true};
}

Result<Prepared> Launcher::Prepare(const Context& ctx) {
  Prepared out;
  if (auto r = platform::MkdirAll(gameDir(), 0755); !r) return Fail(r.error());
  // The pack's index is read while the manifest travels; it is let go when Prepare ends.
  indexAhead_ = std::make_shared<pack::IndexAhead>(stateDir() / pack::kIndexFile);
  // A guard object, so that the early returns below release the index as well as the normal end
  // does.
  struct letGo {
    std::shared_ptr<pack::IndexAhead>& ahead;
    ~letGo() { ahead.reset(); }
  } letGoOfAhead{indexAhead_};
  emit("manifest", "Reading the pack manifest", nullptr, 0);
  auto loaded = LoadManifest(ctx);
  if (!loaded) return Fail(loaded.error());
  out.Manifest = std::move(loaded->Manifest);
  out.ManifestOffline = loaded->Offline;
  // m refers into out, so it is bound only after the manifest has been moved there, and
  // out.Manifest must not be replaced while the stages use it.
  const pack::Manifest& m = out.Manifest;

  out.AuthURL = AuthURL(&m, settings_);
  // Checked before the Java, game and pack stages, so a refused login server ends the run early.
  if (auto r = CheckSecureURL("login server URL", out.AuthURL); !r) return Fail(r.error());

  std::string minecraft = m.Minecraft.empty() ? kDefaultMinecraft : m.Minecraft;
  std::string neoforge = m.NeoForge.empty() ? kDefaultNeoForge : m.NeoForge;
  logf("Pack %s: Minecraft %s, NeoForge %s", m.PackVersion, minecraft, neoforge);

  auto vanilla = stages_->vanillaVersion(*this, ctx, minecraft);
  if (!vanilla) return Fail(vanilla.error());
  emit("manifest", "Reading the pack manifest", nullptr, 1);

  int major = m.Java;
  // The manifest's figure wins, then the one in the game's version data. That one can be absent or
  // 0 too, so the next line tests again and ends at 21.
  if (major == 0 && vanilla->JavaVersion) major = vanilla->JavaVersion->MajorVersion;
  if (major == 0) major = kDefaultJavaMajor;

  emit("java", "Preparing Java", nullptr, 0);
  auto java = stages_->ensureJava(*this, ctx, *vanilla, major);
  if (!java) return Fail(java.error());
  out.Java = *java;
  logf("Java: %s", out.Java);

  // One environment serves both the vanilla and the merged libraries, so their rules are judged
  // for the same host.
  const mojang::Env env = HostEnv();
  if (auto r = stages_->installVanilla(*this, ctx, *vanilla, env); !r) return Fail(r.error());
  if (auto r = stages_->installAssets(*this, ctx, *vanilla); !r) return Fail(r.error());

  emit("neoforge", "Installing NeoForge " + neoforge, nullptr, 0);
  auto cacheDir = stateDir() / "cache";
  if (auto r = platform::MkdirAll(cacheDir, 0755); !r) return Fail(r.error());
  // The job carries the Java path found above, so this stage cannot move ahead of ensureJava.
  auto profile = stages_->installNeoForge(*this, ctx, NeoForgeJob{cacheDir, neoforge, out.Java},
                                          [this](const std::string& label, const download::Progress* p,
                                                 double fraction) { emit("neoforge", label, p, fraction); });
  if (!profile) return Fail(profile.error());
  out.Version = mojang::Merge(*profile, *vanilla);
  // Works on the merged version but under the "neoforge" name, so its progress belongs to that
  // stage's share of the bar.
  if (auto r = stages_->installLibraries(*this, ctx, out.Version, "neoforge", "Checking NeoForge libraries", env); !r)
    return Fail(r.error());
  if (auto r = stages_->placeClientJar(*this, vanilla->ID, out.Version.ID); !r) return Fail(r.error());

  emit("authlib", "Fetching authlib-injector", nullptr, 0);
  auto authlib = stages_->ensureAuthlib(*this, ctx, gameDir() / "authlib-injector");
  if (!authlib) return Fail(authlib.error());
  out.AuthlibJar = *authlib;
  emit("authlib", "Fetching authlib-injector", nullptr, 1);

  emit("pack", "Synchronising the pack", nullptr, 0);
  std::set<std::string> disabled;
  if (settings_.DisabledFiles) disabled.insert(settings_.DisabledFiles->begin(), settings_.DisabledFiles->end());
  auto plan = [this](const pack::Plan& p) {
    logf("Pack: %d to download (%s), %d to remove, %d up to date, %d configs kept", p.Download.size(),
         FormatBytes(p.Bytes()), p.Remove.size(), p.Keep.size(), p.Preserved.size());
  };
  auto synced = stages_->syncPack(*this, ctx, m, disabled, plan, progressFor("pack", "Synchronising the pack"));
  if (!synced) {
    // With a manifest from the server a failed sync is fatal. With the cached one the run goes on,
    // and PackResult stays empty to show it.
    if (!out.ManifestOffline) return Fail(Errorf("pack sync: %w", synced.error()));
    logf("Pack sync failed while offline (%v); launching with the files on disk", synced.error());
  } else {
    out.PackResult = std::move(*synced);
  }
  // Comes after the sync, so an options.txt that the sync has placed is kept.
  seedOptions(gameDir());
  // Overall stands at 0.97 here; the last 3 points belong to the "launch" stage.
  emit("pack", "Pack ready", nullptr, 1);
  return out;
}

Result<std::unique_ptr<launch::Game>> Launcher::Launch(const Prepared& p, const launcher::Account& who) {
  return stages_->launch(*this, p, who);
}

Result<launch::Command> Launcher::Command(const Prepared& p, const launcher::Account& who) const {
  launch::BuildOptions o;
  // Without AutoConnect the address keeps its default.
  if (who.AutoConnect) o.ServerAddress = p.Manifest.Server.Address;
  o.JVMArgs = p.Manifest.JVMArgs;
  o.PreferIPv4 = launch::LocalhostNeedsIPv4(p.AuthURL);
  if (o.PreferIPv4) logf("%s only answers on IPv4; telling Java to prefer IPv4", url::Redacted(p.AuthURL));
  // Borrowed, not copied: p must stay alive until Build returns.
  o.Version = &p.Version;
  o.Env = HostEnv();
  o.Java = p.Java;
  o.GameDir = settings_.GameDir;
  o.MemoryMB = settings_.MemoryMB;
  o.PlayerName = who.Name;
  o.UUID = who.ProfileID;
  o.AccessToken = who.AccessToken;
  o.ClientToken = who.ClientToken;
  o.AuthlibJar = p.AuthlibJar;
  o.AuthURL = p.AuthURL;
  o.LauncherName = launch::kLauncherName;
  o.LauncherVersion = kLauncherVersion;
  return launch::Build(o);
}

}  // namespace ovl::launcher
