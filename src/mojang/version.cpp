/*
 * Turns a version document into what a launch uses: game and JVM arguments with rules applied and
 * placeholders filled in, the class path, and the list of library files to download. Classpath and
 * LibraryFiles walk the same libraries, asking Env::Allowed first and the library's artifact
 * methods second. Nothing here follows InheritsFrom, so a child profile has to go through Merge
 * with its parent before the other methods see the parent's libraries and arguments.
 */
#include "mojang/version.h"

#include <unordered_set>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"

namespace ovl::mojang {
namespace {

bool placeholderChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Splits on runs of whitespace. The check on start keeps trailing blanks from adding an empty
// entry.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<VersionRef> VersionManifest::Find(std::string_view id) const {
  for (const VersionRef& v : Versions)
    if (v.ID == id) return v;
  return std::nullopt;
}

// Same matches as the pattern \$\{([a-zA-Z0-9_]+)\}, scanned by hand because it runs for every argument.
std::string Substitute(std::string_view text, const Placeholders& placeholders) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t open = text.find("${", pos);
    if (open == std::string_view::npos) break;
    size_t end = open + 2;
    while (end < text.size() && placeholderChar(text[end])) ++end;
    // Not a placeholder: only the text up to and including "$" is copied and the scan goes on from
    // there. In "${a${b}" the first "${" fails at the second "$", and "${b}" is still replaced.
    if (end == open + 2 || end >= text.size() || text[end] != '}') {
      out.append(text.substr(pos, open + 1 - pos));
      pos = open + 1;
      continue;
    }
    out.append(text.substr(pos, open - pos));
    std::string_view name = text.substr(open + 2, end - open - 2);
    if (auto it = placeholders.find(name); it != placeholders.end())
      out.append(it->second);
    else
      out.append(text.substr(open, end + 1 - open));
    pos = end + 1;
  }
  out.append(text.substr(pos));
  return out;
}

// One argument can give several strings, as "-cp" and "${classpath}" do. A substituted value is
// never split, even when it holds spaces.
std::vector<std::string> Expand(std::span<const Argument> arguments, const Placeholders& placeholders, const Env& env) {
  std::vector<std::string> out;
  out.reserve(arguments.size());
  for (const Argument& a : arguments) {
    if (!env.Allowed(a.Rules)) continue;
    for (const std::string& v : a.Value) out.push_back(Substitute(v, placeholders));
  }
  return out;
}

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<Argument>& DefaultJVMArguments() {
  static const std::vector<Argument> args = [] {
    Rule osx{"allow", OSRule{"osx", "", ""}, {}};
    Rule x86{"allow", OSRule{"", "x86", ""}, {}};
    return std::vector<Argument>{
        {{"-XstartOnFirstThread"}, {osx}},
        {{"-Xss1M"}, {x86}},
        {{"-Djava.library.path=${natives_directory}"}, {}},
        {{"-Dminecraft.launcher.brand=${launcher_name}"}, {}},
        {{"-Dminecraft.launcher.version=${launcher_version}"}, {}},
        {{"-cp", "${classpath}"}, {}},
    };
  }();
  return args;
}

// An empty Game list counts as no list and falls back to the older single text. That text is split
// before substitution, so a folder such as "My Games" stays inside one argument.
std::vector<std::string> Version::GameArgs(const Env& env, const Placeholders& placeholders) const {
  if (Arguments && !Arguments->Game.empty()) return Expand(Arguments->Game, placeholders, env);
  std::vector<std::string> out = fields(MinecraftArguments);
  for (std::string& s : out) s = Substitute(s, placeholders);
  return out;
}

std::vector<std::string> Version::JVMArgs(const Env& env, const Placeholders& placeholders) const {
  if (Arguments && !Arguments->JVM.empty()) return Expand(Arguments->JVM, placeholders, env);
  return Expand(DefaultJVMArguments(), placeholders, env);
}

Result<std::vector<std::string>> Version::Classpath(std::string_view librariesDir, const Env& env) const {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  out.reserve(Libraries.size());
  for (const Library& lib : Libraries) {
    if (!env.Allowed(lib.Rules)) continue;
    auto a = lib.MainArtifact();
    // A library with only native files has no main artifact and adds nothing to the class path.
    if (!a) continue;
    auto joined = SafeJoin(librariesDir, a->Path);
    if (!joined) return Fail(Errorf("library %s: %w", lib.Name, joined.error()));
    std::string p = joined->string();
    // Repeats are found by the joined path, not by the library's name, and the first occurrence
    // keeps its place.
    if (seen.insert(p).second) out.push_back(std::move(p));
  }
  return out;
}

// One library can give two entries, its main jar and its native jar. Paths stay relative to the
// libraries directory, while Classpath returns them joined.
std::vector<LibraryFile> Version::LibraryFiles(const Env& env) const {
  std::vector<LibraryFile> out;
  for (const Library& lib : Libraries) {
    if (!env.Allowed(lib.Rules)) continue;
    // Without an address there is nothing to download, so the main jar is left out here, though
    // Classpath still lists it.
    if (auto a = lib.MainArtifact(); a && !a->URL.empty()) out.push_back(LibraryFile{*a, false, {}});
    if (auto n = lib.NativeArtifact(env)) {
      LibraryFile f{*n, true, {}};
      if (lib.Extract) f.Exclude = lib.Extract->Exclude;
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::string Version::JarID() const { return Jar.empty() ? ID : Jar; }

// The result carries the child's ID and no InheritsFrom, so it reads as a complete document. An
// empty or absent child field leaves the parent's value, which means a child cannot clear one.
Version Merge(const Version& child, const Version& parent) {
  // Every field of the parent but its libraries, which are rebuilt below.
  Version v{.ID = child.ID,
            .InheritsFrom = {},
            .Type = parent.Type,
            .MainClass = parent.MainClass,
            .Jar = {},
            .Assets = parent.Assets,
            .AssetIndex = parent.AssetIndex,
            .Arguments = parent.Arguments,
            .MinecraftArguments = parent.MinecraftArguments,
            .Libraries = {},
            .Downloads = parent.Downloads,
            .JavaVersion = parent.JavaVersion};
  if (!child.Type.empty()) v.Type = child.Type;
  if (!child.MainClass.empty()) v.MainClass = child.MainClass;
  if (!child.Assets.empty()) v.Assets = child.Assets;
  if (!child.MinecraftArguments.empty()) v.MinecraftArguments = child.MinecraftArguments;
  if (child.AssetIndex) v.AssetIndex = child.AssetIndex;
  if (child.JavaVersion) v.JavaVersion = child.JavaVersion;
  // The child's map replaces the parent's as a whole; entries are not combined by name.
  if (!child.Downloads.empty()) v.Downloads = child.Downloads;
  // A child that names no jar runs on its parent's. For child "loader-1" over parent "1.21.1" with
  // both Jar fields empty, Jar becomes "1.21.1", and JarID returns that.
  v.Jar = !child.Jar.empty() ? child.Jar : !parent.Jar.empty() ? parent.Jar : parent.ID;

  // When neither side has Arguments the field stays unset. If only Game entries exist, the JVM
  // list ends up empty and JVMArgs uses the defaults.
  if (child.Arguments || parent.Arguments) {
    mojang::Arguments a;
    auto append = [](std::vector<Argument>& to, const std::optional<mojang::Arguments>& from, auto member) {
      if (from) to.insert(to.end(), ((*from).*member).begin(), ((*from).*member).end());
    };
    // The parent's entries go first, so the child's follow them on the command line.
    append(a.Game, parent.Arguments, &Arguments::Game);
    append(a.Game, child.Arguments, &Arguments::Game);
    append(a.JVM, parent.Arguments, &Arguments::JVM);
    append(a.JVM, child.Arguments, &Arguments::JVM);
    v.Arguments = std::move(a);
  }

  // Keys ignore the version: a child's asm 9.6 drops the parent's asm 9.3, and only one of them
  // reaches the class path. Child libraries come first, ahead of the parent's remaining ones.
  std::unordered_set<std::string> childKeys;
  for (const Library& lib : child.Libraries) childKeys.insert(lib.Key());
  v.Libraries.reserve(child.Libraries.size() + parent.Libraries.size());
  v.Libraries = child.Libraries;
  for (const Library& lib : parent.Libraries)
    if (!childKeys.contains(lib.Key())) v.Libraries.push_back(lib);
  return v;
}

}  // namespace ovl::mojang
