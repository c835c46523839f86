#include "authlib/authlib.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "base/endpoints.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/fileinfo.h"
#include "platform/fs.h"

namespace ovl::authlib {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "authlib-injector-";
constexpr std::string_view kSuffix = ".jar";

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Dot-separated parts of letters, digits, "+", "_" and "-", the first character a letter or digit,
// no empty part. Checked by hand: a regular expression on text from the network risks deep recursion.
bool goodVersion(std::string_view v) {
  if (v.empty() || !alnum(v.front()) || v.back() == '.') return false;
  char prev = 0;
  for (char c : v) {
    bool ok = alnum(c) || c == '+' || c == '_' || c == '-' || (c == '.' && prev != '.');
    if (!ok) return false;
    prev = c;
  }
  return true;
}

bool goodSHA256(std::string_view s) { return s.size() == 64 && std::all_of(s.begin(), s.end(), hex); }

Error notObject(const json::Json& v, std::string_view type) {
  return Errorf("json: cannot unmarshal %s into %s", json::TypeName(v), type);
}

Result<Release> decodeRelease(const std::string& body) {
  auto doc = json::Parse(body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(notObject(*doc, "Release"));
  Release rel;
  json::Reader r(*doc, "Release");
  r.Get("version", rel.Version);
  r.Get("build_number", rel.BuildNumber);
  r.Get("download_url", rel.DownloadURL);
  if (const json::Json* sums = r.Field("checksums")) {
    if (sums->is_object()) {
      json::Reader c(*sums, "Checksums");
      c.Get("sha256", rel.SHA256);
      r.Record(c.Err());
    } else {
      r.TypeError("checksums", *sums, "Checksums");
    }
  }
  if (r.Err()) return Fail(r.Err());
  return rel;
}

struct asset {
  std::string name, url, digest;
};

struct githubRelease {
  std::string tag;
  std::vector<asset> assets;
};

Result<githubRelease> decodeGitHub(const std::string& body) {
  auto doc = json::Parse(body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(notObject(*doc, "githubRelease"));
  githubRelease g;
  json::Reader r(*doc, "githubRelease");
  r.Get("tag_name", g.tag);
  if (const json::Json* list = r.Field("assets")) {
    if (!list->is_array()) {
      r.TypeError("assets", *list, "[]githubAsset");
    } else {
      for (const json::Json& a : *list) {
        if (a.is_null()) {
          g.assets.emplace_back();
          continue;
        }
        if (!a.is_object()) {
          r.Record(notObject(a, "githubAsset"));
          continue;
        }
        json::Reader ar(a, "githubAsset");
        asset x;
        ar.Get("name", x.name);
        ar.Get("browser_download_url", x.url);
        ar.Get("digest", x.digest);
        r.Record(ar.Err());
        g.assets.push_back(std::move(x));
      }
    }
  }
  if (r.Err()) return Fail(r.Err());
  return g;
}

std::string_view trimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

}  // namespace

Result<void> Release::Check() const {
  if (!goodVersion(Version)) return Fail(Errorf("unexpected version %q", Version));
  if (!DownloadURL.starts_with("https://")) return Fail(Errorf("download URL %q is not https", DownloadURL));
  if (!goodSHA256(SHA256)) return Fail(Errorf("release %s has no sha256 checksum", Version));
  return {};
}

Result<Release> latest(const Context& ctx, const download::Downloader& d) {
  const Endpoints& ep = GetEndpoints();
  Error primary;
  if (auto body = d.GetBytes(ctx, ep.authlibArtifacts + "/artifact/latest.json"); !body) {
    primary = body.error();
  } else if (auto rel = decodeRelease(*body); !rel) {
    primary = rel.error();
  } else if (auto ok = rel->Check(); !ok) {
    primary = ok.error();
  } else {
    return *rel;
  }

  auto body = d.GetBytes(ctx, ep.githubAPI + "/repos/" + ep.authlibOwner + "/authlib-injector/releases/latest");
  // Both causes stay reachable (a cancellation, say); the text is the same as with %v.
  if (!body) return Fail(Errorf("%w; github: %w", primary, body.error()));
  auto gh = decodeGitHub(*body);
  if (!gh) return Fail(gh.error());
  for (const asset& a : gh->assets) {
    if (!a.name.ends_with(".jar")) continue;
    Release rel{std::string(trimPrefix(gh->tag, "v")), 0, a.url, std::string(trimPrefix(a.digest, "sha256:"))};
    if (auto ok = rel.Check(); !ok) return Fail(Errorf("github release: %w", ok.error()));
    return rel;
  }
  return Fail(Errorf("github release %s has no jar", gh->tag));
}

std::string newestLocal(const fs::path& folder) {
  auto entries = platform::ReadDir(folder);
  if (!entries) return "";
  struct found {
    std::string name;
    std::optional<int64_t> mtime;  // none: it could not be read, e.g. the file vanished
  };
  std::vector<found> jars;
  for (const platform::DirEntry& e : *entries) {
    if (e.Name.size() < kPrefix.size() + kSuffix.size() || !e.Name.starts_with(kPrefix) || !e.Name.ends_with(kSuffix))
      continue;
    auto info = platform::Stat(folder / e.Name);
    if (info && info->Dir) continue;
    jars.push_back({e.Name, info ? std::optional(info->ModTimeNs) : std::nullopt});
  }
  if (jars.empty()) return "";
  // Newest first, unreadable times last; the name settles ties so that the choice does not depend
  // on the listing's order.
  auto newer = [](const found& a, const found& b) {
    if (a.mtime.has_value() != b.mtime.has_value()) return a.mtime.has_value();
    if (a.mtime != b.mtime) return *a.mtime > *b.mtime;
    return a.name > b.name;
  };
  return (folder / std::ranges::min(jars, newer).name).string();
}

Result<std::string> Ensure(const Context& ctx, const download::Downloader& d, const fs::path& folder,
                           const std::function<void(const std::string&)>& log) {
  auto rel = latest(ctx, d);
  if (!rel) {
    // A cancelled preparation stops here rather than going on with an old jar.
    if (!ctx.Done()) {
      if (std::string local = newestLocal(folder); !local.empty()) {
        if (log)
          log(Sprintf("authlib-injector update check failed (%v); using %s", rel.error(),
                      fs::path(local).filename().string()));
        return local;
      }
    }
    return Fail(Errorf("authlib-injector: %w", rel.error()));
  }
  // Check has made the version a plain file name element.
  fs::path jar = folder / (std::string(kPrefix) + rel->Version + std::string(kSuffix));
  download::Item item;
  item.URL = rel->DownloadURL;
  item.Path = jar.string();
  item.SHA256 = rel->SHA256;
  auto fetched = d.Fetch(ctx, std::span(&item, 1));
  if (fetched) return jar.string();
  if (!ctx.Done())
    if (std::string local = newestLocal(folder); !local.empty()) return local;
  return Fail(Errorf("authlib-injector: %w", fetched.error()));
}

}  // namespace ovl::authlib
