/*
 * Turns Maven coordinates into relative jar paths and download addresses for the libraries of a
 * version document. MainArtifact and NativeArtifact parse the library's Name, prefer an entry from
 * Downloads, and build the address from the library's own root or the default one when Downloads
 * gives none. Key leaves the version out, so two versions of one library compare as the same
 * library.
 */
#include "mojang/library.h"

#include <algorithm>

#include "base/endpoints.h"
#include "base/path.h"
#include "platform/host.h"

namespace ovl::mojang {
namespace {

// The search resumes after the inserted text, so a replacement that contains the searched text
// cannot loop.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

Coordinate ParseCoordinate(std::string_view text) {
  Coordinate c;
  c.Ext = "jar";
  // The extension is cut off before the split; otherwise "a:b:1.0@zip" would end up with the
  // version "1.0@zip".
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    c.Ext = text.substr(at + 1);
    text = text.substr(0, at);
  }
  std::string* fields[] = {&c.Group, &c.ArtifactID, &c.Version, &c.Classifier};
  size_t start = 0;
  for (std::string* f : fields) {
    // After the last field start is one past the end, so "a:b" stops here and leaves Version and
    // Classifier empty. A trailing ":" still passes and yields an empty field.
    if (start > text.size()) break;
    size_t end = text.find(':', start);
    if (end == std::string_view::npos) end = text.size();
    *f = text.substr(start, end - start);
    start = end + 1;
  }
  return c;
}

// "org.ow2.asm:asm:9.3" becomes "org/ow2/asm/asm/9.3/asm-9.3.jar".
std::string Coordinate::Path() const {
  std::string file = ArtifactID + "-" + Version;
  if (!Classifier.empty()) file += "-" + Classifier;
  file += "." + Ext;
  std::string group = Group;
  for (char& ch : group)
    if (ch == '.') ch = '/';
  std::string joined = group + "/" + ArtifactID + "/" + Version + "/" + file;
  // An empty group would root the path; the layout is always relative.
  size_t lead = std::min(joined.find_first_not_of('/'), joined.size());
  return CleanPath(std::string_view(joined).substr(lead));
}

std::string DefaultLibraryRoot() {
  std::string root = GetEndpoints().mojangLibraries;
  if (root.empty() || root.back() != '/') root += '/';
  return root;
}

std::string JoinPath(std::string_view dir, std::string_view slashPath) {
  const char sep = platform::ThisHost().PathSeparator;
  auto isSep = [sep](char ch) { return ch == sep || ch == '/'; };
  while (dir.size() > 1 && isSep(dir.back())) dir.remove_suffix(1);
  while (!slashPath.empty() && slashPath.front() == '/') slashPath.remove_prefix(1);
  std::string r;
  r.reserve(dir.size() + 1 + slashPath.size());
  r += dir;
  // A dir of "/" keeps its slash in the loop above, so no second separator is added here.
  if (!r.empty() && !slashPath.empty() && !isSep(r.back())) r += sep;
  for (char ch : slashPath) r += ch == '/' ? sep : ch;
  return r;
}

std::string Library::Key() const {
  Coordinate c = ParseCoordinate(Name);
  return c.Group + ":" + c.ArtifactID + ":" + c.Classifier;
}

std::optional<Artifact> Library::MainArtifact() const {
  if (Downloads) {
    // Downloads without a main artifact means there is no main jar, so no address is made up for
    // it.
    if (!Downloads->Artifact) return std::nullopt;
    Artifact a = *Downloads->Artifact;
    if (a.Path.empty()) a.Path = ParseCoordinate(Name).Path();
    return a;
  }
  Artifact a;
  a.Path = ParseCoordinate(Name).Path();
  std::string root = URL.empty() ? DefaultLibraryRoot() : URL;
  if (root.back() != '/') root += '/';
  a.URL = root + a.Path;
  return a;
}

std::optional<Artifact> Library::NativeArtifact(const Env& env) const {
  auto entry = Natives.find(env.OS);
  if (entry == Natives.end()) return std::nullopt;
  std::string classifier = entry->second;
  // "natives-windows-${arch}" ends in 32 for x86 and in 64 for every other architecture.
  replaceAll(classifier, "${arch}", env.Arch == "x86" ? "32" : "64");

  Coordinate c = ParseCoordinate(Name);
  c.Classifier = classifier;
  if (Downloads) {
    // Unlike in MainArtifact, a classifier that Downloads does not list falls through to the
    // derived address.
    if (auto it = Downloads->Classifiers.find(classifier); it != Downloads->Classifiers.end()) {
      Artifact a = it->second;
      if (a.Path.empty()) a.Path = c.Path();
      return a;
    }
  }
  Artifact a;
  a.Path = c.Path();
  std::string root = URL.empty() ? DefaultLibraryRoot() : URL;
  if (!root.empty() && root.back() == '/') root.pop_back();
  a.URL = root + "/" + a.Path;
  return a;
}

}  // namespace ovl::mojang
