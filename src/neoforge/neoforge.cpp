/*
 * Installs a NeoForge version by running its installer jar in a child Java process. Install
 * fetches the jar and its checksum, reads the library lists packed inside, downloads those
 * libraries into the game directory and then starts the installer, with a wait and another try
 * when the output points to a network failure. run sends each output line to the tail buffer, the
 * log file and the console callback. A marker file written as the very last step is what makes
 * Installed true, and LoadProfile reads the profile the installer left behind.
 */
#include "neoforge/neoforge.h"

#include <zip.h>

#include <array>
#include <cmath>
#include <random>
#include <set>

#include "base/endpoints.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/zip.h"
#include "lines/lines.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace ovl::neoforge {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kDefaultRuns = 3;
// The number of last output lines quoted in the error when the installer fails.
constexpr size_t kTailLines = 30;
constexpr size_t kLineLimit = 1 << 20;
constexpr zip_uint64_t kProfileLimit = 32 << 20;
constexpr std::string_view kLauncherProfiles = R"({"profiles":{},"settings":{},"version":3})";

// The markers must be lower case, because NetworkFailure lowers the line before it compares.
constexpr std::array<std::string_view, 12> kNetworkMarkers = {
    "sockettimeoutexception",
    "connectexception",
    "unknownhostexception",
    "noroutetohostexception",
    "sslexception",
    "sslhandshakeexception",
    "socketexception",
    "connection reset",
    "timed out",
    "failed to download",
    "these libraries failed to download",
    "could not download",
};

// The part of an installer profile that is read.
struct profileLibraries {
  // Names a second JSON entry in the same jar, which InstallerLibraries reads as well.
  std::string JSON;
  std::vector<Library> Libraries;
};

// A malformed library is recorded as an error and the loop goes on; the caller learns of it from
// the returned r.Err(), so out may be partly filled on failure.
Error decodeProfile(const json::Json& doc, profileLibraries& out) {
  if (!doc.is_object())
    return Errorf("json: cannot unmarshal %s into the installer profile", json::TypeName(doc));
  json::Reader r(doc, "profileLibraries");
  r.Get("json", out.JSON);
  if (const json::Json* libs = r.Field("libraries")) {
    if (!libs->is_array()) {
      r.TypeError("libraries", *libs, "[]neoforge.library");
      return r.Err();
    }
    for (const json::Json& item : *libs) {
      // A null entry becomes an empty Library, which InstallerLibraries later skips for its empty
      // URL.
      if (item.is_null()) {
        out.Libraries.emplace_back();
        continue;
      }
      if (!item.is_object()) {
        r.TypeError("libraries", item, "neoforge.library");
        continue;
      }
      Library lib;
      json::Reader lr(item, "library");
      lr.Get("name", lib.Name);
      const json::Json* downloads = lr.Field("downloads");
      const json::Json* artifact = downloads && downloads->is_object() ? json::Find(*downloads, "artifact") : nullptr;
      if (downloads && !downloads->is_object()) lr.TypeError("downloads", *downloads, "struct");
      // A null artifact counts as a missing one and leaves the address and path empty.
      if (artifact && !artifact->is_null()) {
        if (!artifact->is_object()) {
          lr.TypeError("downloads.artifact", *artifact, "struct");
        } else {
          json::Reader ar(*artifact, "artifact");
          ar.Get("path", lib.Path);
          ar.Get("url", lib.URL);
          ar.Get("sha1", lib.SHA1);
          ar.Get("size", lib.Size);
          // Errors move from the artifact's reader to the library's and then to the profile's,
          // since only the outermost one is returned.
          if (ar.Err()) lr.Record(ar.Err());
        }
      }
      if (lr.Err()) r.Record(lr.Err());
      out.Libraries.push_back(std::move(lib));
    }
  }
  return r.Err();
}

Error readJSON(zip_t* z, const std::string& name, profileLibraries& out) {
  // The pointer closes the entry on every return path.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zip_fopen(z, name.c_str(), 0), zip_fclose);
  if (!f) return Errorf("open %s: %s", name, zip_strerror(z));
  std::string data;
  std::array<char, 64 * 1024> buf;
  // The limit applies to the bytes actually unpacked, so an oversized entry cannot fill the
  // memory. The last chunk shrinks to fit, and whatever was read by then goes to the parser.
  while (data.size() < kProfileLimit) {
    zip_uint64_t want = std::min<zip_uint64_t>(buf.size(), kProfileLimit - data.size());
    zip_int64_t got = zip_fread(f.get(), buf.data(), want);
    if (got < 0) return Errorf("read %s: %s", name, zip_file_strerror(f.get()));
    if (got == 0) break;
    data.append(buf.data(), static_cast<size_t>(got));
  }
  auto doc = json::Parse(data);
  if (!doc) return Errorf("%s: %w", name, doc.error());
  if (Error e = decodeProfile(*doc, out)) return Errorf("%s: %w", name, e);
  return {};
}

// Each thread has its own generator, so no lock is needed. The value lies in [0, 1) and feeds the
// jitter of the retry delay.
double uniform() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(gen);
}

// Rounds to the nearest second: 5.4 seconds reads "5s" and 2.5 reads "3s".
std::string wholeSeconds(download::Duration d) {
  return std::to_string(std::llround(std::chrono::duration<double>(d).count())) + "s";
}

// Lines for the console: not the indented detail, not the class-path noise.
bool forConsole(std::string_view line) {
  return !line.empty() && line[0] != ' ' && line[0] != '\t' && !line.starts_with("Can't Find Class") &&
         !line.starts_with("File ");
}

}  // namespace

// The oldest lines drop out once there are more than max_, so long output keeps only its end.
void tailBuffer::add(std::string line) {
  std::lock_guard lk(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > max_) lines_.pop_front();
}

// Lines are joined with a newline between them and none after the last.
std::string tailBuffer::String() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += '\n';
    out += lines_[i];
  }
  return out;
}

// Lowers ASCII letters only, so the result does not depend on the locale.
// "java.net.ConnectException: refused" matches through "connectexception".
bool NetworkFailure(std::string_view line) {
  std::string lower(line);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view m : kNetworkMarkers)
    if (lower.find(m) != std::string::npos) return true;
  return false;
}

// Collects the downloadable libraries of install_profile.json and of the document it names, with
// one entry per path.
Result<std::vector<Library>> InstallerLibraries(const fs::path& jar) {
  auto opened = OpenZip(jar, ZIP_RDONLY);
  if (!opened) return Fail(opened.error());
  ZipArchive z = std::move(*opened);
  profileLibraries profile, document;
  if (Error e = readJSON(z.get(), "install_profile.json", profile)) return Fail(e);
  if (!profile.JSON.empty()) {
    std::string name = profile.JSON;
    // Zip entry names carry no leading slash, so "/version.json" is looked up as "version.json".
    if (name.starts_with("/")) name.erase(0, 1);
    if (Error e = readJSON(z.get(), name, document)) return Fail(e);
  }
  std::vector<Library> out;
  std::set<std::string, std::less<>> taken;
  // The installer profile goes first, so its entry wins when both lists hold the same path.
  for (const auto* list : {&profile.Libraries, &document.Libraries}) {
    for (const Library& lib : *list) {
      if (lib.URL.empty() || lib.Path.empty() || taken.contains(lib.Path)) continue;
      // A path that leaves the libraries directory fails the whole call instead of being skipped.
      if (!LocalPath(lib.Path)) return Fail(Errorf("library %s has an unsafe path %q", lib.Name, lib.Path));
      // Without a full-length checksum the library is not fetched ahead. Its path is not marked as
      // taken, so a later entry for the same path that has one can still be used.
      if (lib.SHA1.size() != 40) continue;
      taken.insert(lib.Path);
      out.push_back(lib);
    }
  }
  return out;
}

Result<void> ensureLauncherProfiles(const fs::path& gameDir) {
  const fs::path path = gameDir / "launcher_profiles.json";
  auto st = platform::Stat(path);
  if (st) return {};
  // Only a missing file is created. An existing one keeps its contents, and any other error is
  // returned rather than answered with a write.
  if (!is(st.error(), platform::ErrNotExist)) return Fail(st.error());
  if (auto r = platform::MkdirAll(gameDir, 0755); !r) return r;
  return platform::WriteFileAtomic(path, kLauncherProfiles, 0644);
}

// Fewer than one run selects the default count. A Base of zero or less replaces the whole retry
// policy, so a Max or Jitter set without a Base is lost.
Installer::Installer(InstallerOptions o) : o_(std::move(o)) {
  if (o_.Runs < 1) o_.Runs = kDefaultRuns;
  if (o_.Retry.Base <= download::Duration::zero())
    o_.Retry = download::RetryPolicy{.Attempts = 0, .Base = 5s, .Max = 30s, .Jitter = 0.3};
}

void Installer::log(const std::string& line) const {
  if (o_.Log) o_.Log(line);
}

// Version "21.1.5" gives versions/neoforge-21.1.5/neoforge-21.1.5.json under the game directory.
fs::path Installer::ProfilePath() const {
  const std::string id = "neoforge-" + o_.Version;
  return o_.GameDir / "versions" / id / (id + ".json");
}

// The marker sits next to the profile, so deleting the version's folder removes both.
fs::path Installer::markerPath() const {
  return o_.GameDir / "versions" / ("neoforge-" + o_.Version) / ".ov-installed";
}

std::string Installer::mavenURL() const {
  // Used exactly as given: it must end in "/", because Install appends "net/neoforged/..."
  // directly.
  if (!o_.MavenURL.empty()) return o_.MavenURL;
  return GetEndpoints().neoforgedMaven + "/";
}

// A profile alone is not enough, since a run that failed may have left one; the marker is written
// only after a successful run.
bool Installer::Installed() const {
  return platform::Stat(markerPath()).has_value() && platform::Stat(ProfilePath()).has_value();
}

Result<mojang::Version> Installer::LoadProfile() const {
  auto text = platform::ReadFile(ProfilePath());
  if (!text) return Fail(text.error());
  auto v = mojang::ParseVersion(*text);
  if (!v) return Fail(Errorf("%s: %w", ProfilePath(), v.error()));
  return v;
}

Result<void> Installer::Install(const Context& ctx, const ProgressFunc& progress) const {
  // The version names folders, files and the installer's address.
  if (!VersionName(o_.Version)) return Fail(Errorf("neoforge: unusable version %q", o_.Version));
  // This comes after the name check because both paths it looks at are built from the version.
  if (Installed()) return {};
  if (auto r = ensureLauncherProfiles(o_.GameDir); !r) return r;
  auto report = [&progress](const std::string& label, const download::Progress* p, double fraction) {
    if (progress) progress(label, p, fraction);
  };

  const fs::path jar = o_.CacheDir / Sprintf("neoforge-%s-installer.jar", o_.Version);
  const std::string address =
      Sprintf("%snet/neoforged/neoforge/%s/neoforge-%s-installer.jar", mavenURL(), o_.Version, o_.Version);
  auto sum = o_.Downloader->GetBytes(ctx, address + ".sha1");
  if (!sum) return Fail(Errorf("neoforge installer checksum: %w", sum.error()));
  std::string_view first = TrimSpace(*sum);
  // The checksum file may hold a file name after the hash, so only the first word is kept.
  first = first.substr(0, first.find_first_of(" \t\r\n\v\f"));
  if (first.size() != 40) return Fail(Errorf("neoforge installer checksum %q is not a sha1", TrimSpace(*sum)));

  const download::Item installer{.URL = address, .Path = jar.string(), .SHA1 = std::string(first)};
  // The jar takes the first 15% of the progress and the libraries the next 45%. With half the
  // libraries' progress done, the bar stands at 0.15 + 0.45 * 0.5 = 0.375.
  auto got = o_.Downloader->Fetch(ctx, std::span(&installer, 1), [&](const download::Progress& p) {
    report("Downloading the NeoForge installer", &p, 0.15 * p.Fraction());
  });
  if (!got) return Fail(Errorf("neoforge installer: %w", got.error()));

  auto libs = InstallerLibraries(jar);
  if (!libs) return Fail(Errorf("neoforge installer %s: %w", jar, libs.error()));
  std::vector<download::Item> items;
  items.reserve(libs->size());
  const fs::path librariesDir = o_.GameDir / "libraries";
  for (const Library& lib : *libs) {
    auto path = SafeJoin(librariesDir, lib.Path);
    if (!path) return Fail(Errorf("neoforge installer %s: %w", jar, path.error()));
    items.push_back(download::Item{.URL = lib.URL, .Path = path->string(), .Size = lib.Size, .SHA1 = lib.SHA1});
  }
  log(Sprintf("Fetching %d NeoForge libraries before running the installer", items.size()));
  auto fetched = o_.Downloader->Fetch(ctx, items, [&](const download::Progress& p) {
    report("Downloading NeoForge libraries", &p, 0.15 + 0.45 * p.Fraction());
  });
  if (!fetched) return Fail(Errorf("neoforge libraries: %w", fetched.error()));

  // The installer reports no measurable progress, so the bar stays at 0.6 with no download
  // attached.
  report("Running the NeoForge installer", nullptr, 0.6);
  // n is the number of the current run. With three runs allowed there are at most two waits, after
  // the first and the second.
  for (int n = 1;; ++n) {
    RunResult r = run(ctx, jar);
    if (!r.Err) break;
    // Checked before the other failures: cancelling kills the process, and that should be reported
    // as a cancellation, not as a broken installer.
    if (ctx.Done()) return Fail(ctx.Err());
    // Only a failure with a network marker in its output is worth repeating; others end here with
    // the last lines of output.
    if (n >= o_.Runs || !r.Network) return Fail(Errorf("neoforge installer failed: %w\n%s", r.Err, r.Tail));
    const download::Duration delay = o_.Retry.Delay(n, uniform());
    log(Sprintf("The NeoForge installer could not reach a download server; trying again in %s (run %d of %d)",
                wholeSeconds(delay), n + 1, o_.Runs));
    if (Error e = ctx.Sleep(std::chrono::duration_cast<Clock::duration>(delay))) return Fail(e);
  }

  // A clean exit does not prove that the profile was written, so it is looked for before the
  // marker is set.
  if (!platform::Stat(ProfilePath()))
    return Fail(Errorf("neoforge installer finished but %s is missing", ProfilePath()));
  // This must stay the last step. If anything above fails, the marker is absent and the next
  // Install starts over.
  return platform::WriteFileAtomic(markerPath(), o_.Version, 0644);
}

RunResult Installer::run(const Context& ctx, const fs::path& jar) const {
  RunResult out;
  log(Sprintf("Running NeoForge %s installer", o_.Version));
  auto pipe = platform::MakePipe();
  if (!pipe) {
    out.Err = pipe.error();
    return out;
  }
  // Both streams share one pipe, so errors and normal output arrive as a single sequence of lines.
  platform::SpawnOptions so{.Program = o_.Java,
                            .Args = {"-jar", jar.string(), "--install-client", o_.GameDir.string()},
                            .Dir = o_.CacheDir,
                            .Stdout = platform::Stdio::ToFile(pipe->Write),
                            .Stderr = platform::Stdio::ToFile(pipe->Write)};
  // Our copy of the write end is closed right after the start. While it stayed open, the read loop
  // below would never see the end of the output.
  auto proc = platform::Process::Start(so);
  (void)pipe->Write.Close();
  if (!proc) {
    out.Err = Errorf("start installer: %w", proc.error());
    return out;
  }
  // Killing the process closes its end of the pipe, which lets the read loop finish on
  // cancellation.
  CancelRegistration reg = ctx.OnCancel([&proc] { (void)proc->Kill(); });

  // The log file is optional: if it cannot be created, the run goes on without it.
  auto logFile = platform::CreateFresh(o_.CacheDir / "neoforge-installer.log", 0666);
  tailBuffer tail(kTailLines);
  lines::FileInput in(pipe->Read);
  (void)lines::Read(in, kLineLimit, [&](std::string line) {
    tail.add(line);
    // Once set, the flag stays set for the run. Install looks at it only when the run failed, so a
    // download the installer recovered from does no harm.
    if (!out.Network && NetworkFailure(line)) out.Network = true;
    if (logFile && logFile->IsOpen()) {
      // A log that fails to take a line is given up; the run goes on.
      if (!logFile->WriteAll(line + "\n")) (void)logFile->Close();
    }
    if (forConsole(line)) log("[installer] " + line);
  });
  if (logFile) (void)logFile->Close();
  // Waiting comes after the output is drained; the other way round, a child blocked on a full pipe
  // would never exit.
  auto st = proc->Wait();
  // The callback refers to the local proc, so it is released before this function returns.
  reg.Release();
  out.Tail = tail.String();
  // Holds the exit status's error, or the error of the wait itself when no status could be
  // obtained.
  out.Err = st ? st->Err() : st.error();
  return out;
}

}  // namespace ovl::neoforge
