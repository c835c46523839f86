// The Java stage: the player's own Java when the settings name one, else a managed runtime of the
// required major version.
#include "java/java.h"
#include "java/runtime.h"
#include "launcher/launcher.h"
#include "launcher/product_stages.h"

namespace ovl::launcher {
namespace {

// The major versions of Java executables already asked, in the state folder.
constexpr const char* kJavaProbeCache = "java-versions.json";

}  // namespace

Result<std::string> ProductStages::ensureJava(const Launcher& run, const Context& ctx, const mojang::Version& vanilla,
                                              int major) {
  const std::string& configured = run.settings().JavaPath;
  if (!configured.empty()) {
    auto found = java::ProbeCached(ctx, configured, run.stateDir() / kJavaProbeCache);
    if (!found) return Fail(Errorf("configured Java %s: %w", configured, found.error()));
    if (*found < major)
      return Fail(Errorf("configured Java %s is version %d; Minecraft needs %d or newer", configured, *found, major));
    run.emit("java", Sprintf("Using your Java %d", *found), nullptr, 1);
    return configured;
  }
  // Mojang's runtime only serves the major version its component was made for.
  std::string component;
  if (vanilla.JavaVersion && vanilla.JavaVersion->MajorVersion == major) component = vanilla.JavaVersion->Component;
  java::Installer installer({.Dir = run.gameDir() / "runtime",
                             .Downloader = run.downloader(),
                             .Log = run.hooks().Log,
                             .ProbeCache = run.stateDir() / kJavaProbeCache});
  const std::string label = Sprintf("Downloading Java %d", major);
  auto exe = installer.Ensure(ctx, component, major,
                              [&](const download::Progress& p) { run.emit("java", label, &p, p.Fraction()); });
  if (!exe) return Fail(Errorf("java runtime: %w", exe.error()));
  run.emit("java", Sprintf("Java %d ready", major), nullptr, 1);
  return exe;
}

}  // namespace ovl::launcher
