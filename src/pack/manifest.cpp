#include "pack/manifest.h"

#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "download/download.h"

namespace ovl::pack {
namespace {

Error decodeError(Error e) { return Errorf("manifest: %w", e); }

File decodeFile(const json::Json& v, json::Reader& outer) {
  File f;
  if (!v.is_object()) {
    if (!v.is_null())
      outer.Record(Errorf("json: cannot unmarshal %s into field Manifest.files of type File", json::TypeName(v)));
    return f;
  }
  json::Reader r(v, "Manifest.files");
  r.Get("path", f.Path);
  r.Get("sha512", f.SHA512);
  r.Get("size", f.Size);
  r.Get("url", f.URL);
  r.Get("side", f.Side);
  r.Get("optional", f.Optional);
  if (r.Err()) outer.Record(r.Err());
  return f;
}

}  // namespace

Result<void> CheckPath(std::string_view path) {
  if (!LocalPath(path)) return Fail(Errorf("manifest: %w", MakeError<UnsafePathError>(std::string(path))));
  return {};
}

std::vector<File> Manifest::ClientFiles() const {
  std::vector<File> out;
  for (const File& f : Files)
    if (f.Side.empty() || f.Side == "client" || f.Side == "both") out.push_back(f);
  return out;
}

Result<void> Manifest::Validate() const {
  if (Format > kFormat)
    return Fail(
        Errorf("manifest: format %d needs a newer launcher (this one reads format %d); please update the launcher",
               Format, kFormat));
  if (Format != kFormat)
    return Fail(Errorf("manifest: unsupported format %d (this launcher reads format %d)", Format, kFormat));
  std::set<std::string> seen;
  for (const File& f : Files) {
    if (auto r = CheckPath(f.Path); !r) return r;
    if (!seen.insert(FoldCase(f.Path)).second) return Fail(Errorf("manifest: duplicate path %q", f.Path));
    if (f.SHA512.size() != 128) return Fail(Errorf("manifest: %s: sha512 must be 128 hex characters", f.Path));
    if (f.URL.empty()) return Fail(Errorf("manifest: %s: missing url", f.Path));
  }
  return {};
}

Result<Manifest> Parse(std::string_view data) {
  auto doc = json::Parse(data);
  if (!doc) return Fail(decodeError(doc.error()));
  if (!doc->is_object())
    return Fail(decodeError(Errorf("json: cannot unmarshal %s into a value of type Manifest", json::TypeName(*doc))));
  Manifest m;
  json::Reader r(*doc, "Manifest");
  r.Get("format", m.Format);
  r.Get("pack_version", m.PackVersion);
  r.Get("minecraft", m.Minecraft);
  r.Get("neoforge", m.NeoForge);
  r.Get("java", m.Java);
  if (const json::Json* a = r.Field("auth")) {
    if (a->is_object()) {
      json::Reader ar(*a, "Manifest.auth");
      ar.Get("authlib_injector_url", m.Auth.AuthlibInjectorURL);
      if (ar.Err()) r.Record(ar.Err());
    } else {
      r.TypeError("auth", *a, "AuthInfo");
    }
  }
  if (const json::Json* s = r.Field("server")) {
    if (s->is_object()) {
      json::Reader sr(*s, "Manifest.server");
      sr.Get("name", m.Server.Name);
      sr.Get("address", m.Server.Address);
      if (sr.Err()) r.Record(sr.Err());
    } else {
      r.TypeError("server", *s, "ServerInfo");
    }
  }
  r.Get("jvm_args", m.JVMArgs);
  r.Get("news_url", m.NewsURL);
  r.Get("signup_url", m.SignupURL);
  r.Get("portrait_url", m.PortraitURL);
  if (const json::Json* files = r.Field("files")) {
    if (files->is_array()) {
      for (const auto& v : *files) m.Files.push_back(decodeFile(v, r));
    } else {
      r.TypeError("files", *files, "[]File");
    }
  }
  if (r.Err()) return Fail(decodeError(r.Err()));
  if (auto v = m.Validate(); !v) return Fail(v.error());
  return m;
}

Result<std::string> ResolveURL(std::string_view base, std::string_view ref) {
  auto b = url::Parse(base);
  if (!b) return Fail(b.error());
  auto r = url::Parse(ref);
  if (!r) return Fail(r.error());
  return b->ResolveReference(*r).String();
}

Result<Fetched> Fetch(const Context& ctx, const download::Downloader& downloader, std::string_view url) {
  if (url.empty()) return Fail(Error::New("no manifest URL configured"));
  auto raw = downloader.GetBytes(ctx, url);
  if (!raw) return Fail(raw.error());
  auto m = Parse(*raw);
  if (!m) return Fail(MakeError<InvalidError>(m.error()));
  return Fetched{std::move(*m), std::move(*raw)};
}

}  // namespace ovl::pack
