/*
 * Builds the address table once, on first use, and keeps it with any error for the rest of the
 * run. The compiled-in values are filled in first, then the JSON file named by the environment, if
 * there is one, is read over them. Failures do not stop the load; they are stored beside the
 * table, so a caller has to ask EndpointsError() to learn of them.
 */
#include "base/endpoints.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/format.h"
#include "base/json.h"

namespace ovl {
namespace {

// The standard library is enough for this one read at start, which keeps base free of the platform layer.
Result<std::string> readAll(const char* path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path, "rb"), &std::fclose);
  if (!f) return Fail(Errorf("open %s: %s", path, std::generic_category().message(errno)));
  std::string out;
  char buf[65536];
  while (size_t n = std::fread(buf, 1, sizeof buf, f.get())) out.append(buf, n);
  // fread returns 0 both at the end of the file and on failure; only ferror tells them apart.
  if (std::ferror(f.get())) return Fail(Errorf("read %s: %s", path, std::generic_category().message(errno)));
  return out;
}

struct loaded {
  Endpoints e;
  Error err;
};

loaded load() {
  loaded l;
  // Filled by position, so the order must match the fields of Endpoints; a field inserted in the
  // middle would shift the addresses after it without a compile error.
  l.e = Endpoints{
      OVL_EP_MOJANG_MANIFEST,
      OVL_EP_MOJANG_LIBRARIES,
      OVL_EP_MOJANG_RESOURCES,
      OVL_EP_MOJANG_RUNTIME_INDEX,
      OVL_EP_ADOPTIUM_API,
      OVL_EP_NEOFORGED_MAVEN,
      OVL_EP_NEOFORGED_MIRROR,
      OVL_EP_AUTHLIB_ARTIFACTS,
      OVL_EP_GITHUB_API,
      OVL_EP_AUTHLIB_OWNER,
      OVL_EP_PACK_MANIFEST,
      OVL_EP_LOGIN_SERVER,
      "",
  };
  const char* file = std::getenv("OVL_ENDPOINTS");
  // An empty variable counts as unset.
  if (!file || !*file) return l;
  auto text = readAll(file);
  if (!text) {
    // The file has not touched l.e at this point, so the built-in table is returned intact.
    l.err = Errorf("OVL_ENDPOINTS: %w", text.error());
    return l;
  }
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) {
    l.err = doc ? Error::New("OVL_ENDPOINTS: not a JSON object") : Errorf("OVL_ENDPOINTS: %w", doc.error());
    return l;
  }
  json::Reader r(*doc, "Endpoints");
  Endpoints& e = l.e;
  r.Get("mojangManifest", e.mojangManifest);
  r.Get("mojangLibraries", e.mojangLibraries);
  r.Get("mojangResources", e.mojangResources);
  r.Get("mojangRuntimeIndex", e.mojangRuntimeIndex);
  r.Get("adoptiumAPI", e.adoptiumAPI);
  r.Get("neoforgedMaven", e.neoforgedMaven);
  r.Get("neoforgedMavenMirror", e.neoforgedMavenMirror);
  r.Get("authlibArtifacts", e.authlibArtifacts);
  r.Get("githubAPI", e.githubAPI);
  r.Get("authlibOwner", e.authlibOwner);
  r.Get("packManifest", e.packManifest);
  r.Get("loginServer", e.loginServer);
  r.Get("caBundle", e.caBundle);
  if (r.Err()) l.err = Errorf("OVL_ENDPOINTS: %w", r.Err());
  return l;
}

const loaded& get() {
  // Initialised once even when several threads arrive together; later changes to the environment
  // have no effect.
  static const loaded l = load();
  return l;
}

}  // namespace

const Endpoints& GetEndpoints() { return get().e; }
Error EndpointsError() { return get().err; }

}  // namespace ovl
