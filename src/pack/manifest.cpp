/*
 * Reads the pack manifest from JSON and checks it. Parse tries the single pass of scanManifest
 * first and turns to the full decoder, which can name the error, when that pass gives nothing;
 * either way Validate has the last word before a Manifest is returned. Fetch puts a conditional
 * download in front of Parse and keeps the raw text and its ETag beside the result. Both decoders
 * fill the same fields, so a new field has to be added to both.
 */
#include "pack/manifest.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <unordered_set>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "download/download.h"

namespace ovl::pack {
namespace {

Error decodeError(Error e) { return Errorf("manifest: %w", e); }

// Errors go to outer instead of being returned, so the caller can go on through the list and test
// once at the end. A null entry gives a default File without an error.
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

// The manifest read with json::Scanner; nullopt when the text is outside its subset or is not what
// the full decoder would accept without an error, so that the full decoder decides.
std::optional<Manifest> scanManifest(std::string_view data) {
  json::Scanner s(data);
  Manifest m;
  // The position of a name here is its case number in the switch below, from 0 for format to 11
  // for files. Inserting a name in the middle shifts the cases after it.
  json::Fields top{"format",   "pack_version", "minecraft", "neoforge", "java",         "auth",
                   "server",   "jvm_args",     "news_url",  "signup_url", "portrait_url", "files"};
  // A null leaves the field at its default and still counts as read.
  auto text = [&s](std::string& out) { return s.Null() || s.String(out); };
  auto file = [&s, &text](File& f) {
    json::Fields names{"path", "sha512", "size", "url", "side", "optional"};
    return s.Object([&](std::string_view key) {
      switch (names.Match(key)) {
        case json::Fields::kSkip: return s.Skip();
        case 0: return text(f.Path);
        case 1: return text(f.SHA512);
        case 2: return s.Null() || s.Int(f.Size);
        case 3: return text(f.URL);
        case 4: return text(f.Side);
        case 5: return s.Null() || s.Bool(f.Optional);
        default: return false;
      }
    });
  };
  bool ok = s.Object([&](std::string_view key) {
    switch (top.Match(key)) {
      case json::Fields::kSkip: return s.Skip();
      case 0: return s.Null() || s.Int(m.Format);
      case 1: return text(m.PackVersion);
      case 2: return text(m.Minecraft);
      case 3: return text(m.NeoForge);
      case 4: return s.Null() || s.Int(m.Java);
      case 5: {
        json::Fields names{"authlib_injector_url"};
        return s.Null() || s.Object([&](std::string_view k) {
                 switch (names.Match(k)) {
                   case json::Fields::kSkip: return s.Skip();
                   case 0: return text(m.Auth.AuthlibInjectorURL);
                   default: return false;
                 }
               });
      }
      case 6: {
        json::Fields names{"name", "address"};
        return s.Null() || s.Object([&](std::string_view k) {
                 switch (names.Match(k)) {
                   case json::Fields::kSkip: return s.Skip();
                   case 0: return text(m.Server.Name);
                   case 1: return text(m.Server.Address);
                   default: return false;
                 }
               });
      }
      case 7: {
        if (s.Null()) return true;
        // Collected apart and assigned once complete. Elements go through String without the null
        // alternative that text has.
        std::vector<std::string> args;
        if (!s.Array([&] { return s.String(args.emplace_back()); })) return false;
        m.JVMArgs = std::move(args);
        return true;
      }
      case 8: return text(m.NewsURL);
      case 9: return text(m.SignupURL);
      case 10: return text(m.PortraitURL);
      case 11: return s.Null() || s.Array([&] { return file(m.Files.emplace_back()); });
      default: return false;
    }
  });
  // Text left over after the closing brace also sends the document to the full decoder.
  if (!ok || !s.End()) return std::nullopt;
  return m;
}

}  // namespace

Result<void> CheckPath(std::string_view path) {
  if (!LocalPath(path)) return Fail(Errorf("manifest: %w", MakeError<UnsafePathError>(std::string(path))));
  // The launcher's own state (the pack index, caches, the NeoForge installer) is not the pack's to
  // write or delete; the name is compared without regard to letter case, as Windows compares it.
  constexpr std::string_view kStateDir = ".ov-launcher";
  // Compares the first path element. Without a slash find gives npos and substr takes the whole
  // path, so the folder's bare name is refused as well as anything below it.
  if (EqualFold(path.substr(0, path.find('/')), kStateDir))
    return Fail(Errorf("manifest: %q is in the launcher's own folder %s", path, kStateDir));
  return {};
}

std::vector<File> Manifest::ClientFiles() const {
  std::vector<File> out;
  for (const File& f : Files)
    if (ForClient(f)) out.push_back(f);
  return out;
}

// Stops at the first failure. The format comes first, because the other rules are those of the one
// format this launcher reads.
Result<void> Manifest::Validate() const {
  if (Format > kFormat)
    return Fail(
        Errorf("manifest: format %d needs a newer launcher (this one reads format %d); please update the launcher",
               Format, kFormat));
  if (Format != kFormat)
    return Fail(Errorf("manifest: unsupported format %d (this launcher reads format %d)", Format, kFormat));
  // The version becomes part of file names and of the installer's address.
  if (!NeoForge.empty() && !VersionName(NeoForge))
    return Fail(
        Errorf("manifest: neoforge version %q may hold only letters, digits, \".\", \"-\" and \"+\"", NeoForge));
  // Paths compared after FoldCase. An ASCII path stands for itself, compared without regard to
  // ASCII case; only others are folded (into folded, whose elements do not move).
  struct asciiFoldHash {
    // Eight bytes at a time, ASCII capitals lowered in the word.
    size_t operator()(std::string_view v) const {
      constexpr uint64_t ones = 0x0101010101010101u, high = 0x8080808080808080u;
      // Mixing in the length keeps a short last word, padded with zeros below, apart from a text
      // that really ends in zero bytes.
      uint64_t h = 14695981039346656037u ^ v.size();
      for (size_t i = 0; i < v.size(); i += 8) {
        uint64_t w = 0;
        // Copies at most what is left: a path of 11 bytes gives one full word and one with 3 bytes
        // and zeros. memcpy also avoids an unaligned read.
        std::memcpy(&w, v.data() + i, std::min<size_t>(8, v.size() - i));
        // With the top bits cleared, the additions below cannot carry from one byte into the next.
        const uint64_t low = w & ~high;
        // Leaves the top bit set in each byte that is a capital. For 'A', 0x41 + 0x3F = 0x80 sets
        // it and 0x41 + 0x25 = 0x66 does not, so it counts; '[' reaches 0x80 in the second sum too
        // and drops out. Shifted right by 2 the mark is 0x20, which turns 0x41 into 0x61.
        const uint64_t upper = (low + ones * (0x80 - 'A')) & ~(low + ones * (0x80 - 'Z' - 1)) & ~w & high;
        w |= upper >> 2;
        h = (h ^ w) * 0x9E3779B97F4A7C15u;
        h ^= h >> 29;
      }
      return static_cast<size_t>(h);
    }
  };
  // Has to agree with the hash: keys equal here but hashed differently would land in different
  // buckets, and a duplicate would be missed.
  struct asciiFoldEqual {
    bool operator()(std::string_view a, std::string_view b) const { return EqualFold(a, b); }
  };
  // Holds views, not copies, so the paths in Files and the strings in folded must stay in place
  // while it is used.
  std::unordered_set<std::string_view, asciiFoldHash, asciiFoldEqual> seen;
  seen.reserve(Files.size());
  // A deque, because a growing vector would move its strings, and a short string keeps its
  // characters inside the object that the views point into.
  std::deque<std::string> folded;
  for (const File& f : Files) {
    if (auto r = CheckPath(f.Path); !r) return r;
    std::string_view key = f.Path;
    if (std::any_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      key = folded.emplace_back(FoldCase(f.Path));
    // "mods/A.jar" and "mods/a.jar" collide here, as they would name one file where letter case is
    // ignored.
    if (!seen.insert(key).second) return Fail(Errorf("manifest: duplicate path %q", f.Path));
    if (f.SHA512.size() != 128) return Fail(Errorf("manifest: %s: sha512 must be 128 hex characters", f.Path));
    if (f.URL.empty()) return Fail(Errorf("manifest: %s: missing url", f.Path));
  }
  return {};
}

Result<Manifest> Parse(std::string_view data) {
  // Once the scan succeeds, a failure of Validate is final; the full decoder is not asked again.
  if (auto fast = scanManifest(data)) {
    if (auto v = fast->Validate(); !v) return Fail(v.error());
    return std::move(*fast);
  }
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
  // Tested before Validate, which could otherwise blame a default value for a field that was
  // present but had the wrong type.
  if (r.Err()) return Fail(decodeError(r.Err()));
  if (auto v = m.Validate(); !v) return Fail(v.error());
  return m;
}

// Parses base on each call; with many references to one base, the overload taking a parsed URL
// saves that work.
Result<std::string> ResolveURL(std::string_view base, std::string_view ref) {
  auto b = url::Parse(base);
  if (!b) return Fail(b.error());
  return ResolveURL(*b, ref);
}

Result<std::string> ResolveURL(const url::URL& base, std::string_view ref) {
  auto r = url::Parse(ref);
  if (!r) return Fail(r.error());
  return base.ResolveReference(*r).String();
}

Result<Fetched> Fetch(const Context& ctx, const download::Downloader& downloader, std::string_view url,
                      std::string_view etag) {
  if (url.empty()) return Fail(Error::New("no manifest URL configured"));
  auto doc = downloader.GetDocument(ctx, url, etag);
  if (!doc) return Fail(doc.error());
  // Manifest and Raw stay empty here, so callers must look at NotModified before using them.
  if (doc->NotModified) return Fetched{.NotModified = true};
  auto m = Parse(doc->Body);
  // The wrapper tells a document that arrived but is unusable from a failed download, whose error
  // is passed on unchanged above.
  if (!m) return Fail(MakeError<InvalidError>(m.error()));
  // The body is moved only now, after Parse has finished reading it through a view.
  return Fetched{.Manifest = std::move(*m), .Raw = std::move(doc->Body), .ETag = std::move(doc->ETag)};
}

}  // namespace ovl::pack
