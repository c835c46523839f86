// Reading and writing the version manifest, version documents and asset indexes as JSON.
#include <map>
#include <optional>
#include <utility>

#include "base/format.h"
#include "mojang/assets.h"
#include "mojang/version.h"

namespace ovl::mojang {
namespace {

using json::Json;
using json::Ordered;

// A json::Reader that also reads nested records, lists and maps; the first error is kept.
class reader {
 public:
  reader(const Json& obj, std::string type) : r_(obj, std::move(type)) {}

  template <class T>
  void get(std::string_view key, T& out) {
    // A failure is not returned here but kept in r_, to be picked up through err() after all
    // fields are read.
    r_.Get(key, out);
  }

  // A nested record; read fills it from the object and returns its error.
  template <class T, class F>
  void record(std::string_view key, std::string_view want, std::optional<T>& out, F read) {
    const Json* v = r_.Field(key);
    if (!v) return;
    if (!v->is_object()) return r_.TypeError(key, *v, want);
    // An object that is present sets out even when it is empty, which keeps {} distinct from an
    // absent key. It is also set when read fails, but the recorded error then makes the enclosing
    // read fail.
    T t{};
    fail(read(*v, t));
    out = std::move(t);
  }

  // A list; null elements are handed to read like any other (most readers leave them zero).
  template <class T, class F>
  void list(std::string_view key, std::string_view want, std::vector<T>& out, F read) {
    const Json* v = r_.Field(key);
    if (!v) return;
    if (!v->is_array()) return r_.TypeError(key, *v, std::string("[]") + std::string(want));
    // Built aside, so the first failing element leaves out as it was.
    std::vector<T> r;
    r.reserve(v->size());
    for (const Json& e : *v) {
      // The element exists before read runs, which is why a null that read ignores still takes up
      // its place in the list.
      r.emplace_back();
      if (Error err = read(e, r.back())) return fail(err);
    }
    out = std::move(r);
  }

  // An object from name to value.
  template <class T, class F>
  void map(std::string_view key, std::string_view want, std::map<std::string, T>& out, F read) {
    const Json* v = r_.Field(key);
    if (!v) return;
    if (!v->is_object()) return r_.TypeError(key, *v, std::string("map[string]") + std::string(want));
    std::map<std::string, T> r;
    for (auto it = v->begin(); it != v->end(); ++it) {
      // Indexing creates the entry before read sees the value, so a name whose value is null is
      // kept with a default value. As with lists, an error leaves out unchanged.
      if (Error err = read(*it, r[it.key()])) return fail(err);
    }
    out = std::move(r);
  }

  // An empty error is ignored, so callers can pass a read's result straight in.
  void fail(Error e) {
    if (e) r_.Record(std::move(e));
  }
  Error err() const { return r_.Err(); }

 private:
  json::Reader r_;
};

// The type error for a value that is checked without a reader, such as a list element or a whole
// document.
Error valueMismatch(const Json& v, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into a value of type %s", json::TypeName(v), want);
}

// Reads an object into T with fill(reader&, T&); null leaves T alone, anything else is a type error.
template <class T, class F>
Error readObject(const Json& v, T& out, const char* type, F fill) {
  if (v.is_null()) return {};
  if (!v.is_object()) return valueMismatch(v, std::string("mojang.") + type);
  // fill returns nothing; what goes wrong inside it surfaces through r.err() below.
  reader r(v, type);
  fill(r, out);
  return r.err();
}

// Has the signature that map and list expect of an element reader. A null leaves out alone and
// succeeds, as in readObject.
Error readString(const Json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return valueMismatch(v, "string");
  out = v.get<std::string>();
  return {};
}

Error readBool(const Json& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return valueMismatch(v, "bool");
  out = v.get<bool>();
  return {};
}

// Serves a library's main artifact, its classifiers and a version's downloads alike.
Error readArtifact(const Json& v, Artifact& a) {
  return readObject(v, a, "Artifact", [](reader& r, Artifact& a) {
    r.get("path", a.Path);
    r.get("sha1", a.SHA1);
    r.get("size", a.Size);
    r.get("url", a.URL);
  });
}

Error readRule(const Json& v, Rule& rule) {
  return readObject(v, rule, "Rule", [](reader& r, Rule& rule) {
    r.get("action", rule.Action);
    // OS is optional, so a rule without an "os" object stays distinguishable from one whose object
    // is empty.
    r.record("os", "mojang.OSRule", rule.OS, [](const Json& v, OSRule& os) {
      return readObject(v, os, "OSRule", [](reader& r, OSRule& os) {
        r.get("name", os.Name);
        r.get("arch", os.Arch);
        r.get("version", os.Version);
      });
    });
    r.map("features", "bool", rule.Features, readBool);
  });
}

// An argument is either a bare string or an object with rules and a value. The bare string "x" is
// stored as the single value "x" with no rules, so users of Argument see one form.
Error readArgument(const Json& v, Argument& a) {
  if (v.is_string()) {
    a.Value = {v.get<std::string>()};
    return {};
  }
  // Unlike readObject, this refuses null, so a null in an argument list is an error.
  if (!v.is_object()) return Errorf("argument: %w", valueMismatch(v, "mojang.Argument"));
  reader r(v, "Argument");
  r.list("rules", "mojang.Rule", a.Rules, readRule);
  if (Error err = r.err()) return Errorf("argument: %w", err);
  // Fetched without the reader because the value may be a string or a list of strings. When it is
  // missing or null, Value is left empty and the rules are still kept.
  const Json* value = json::Find(v, "value");
  if (!value || value->is_null()) return {};
  if (value->is_string()) {
    a.Value = {value->get<std::string>()};
    return {};
  }
  if (!value->is_array()) return valueMismatch(*value, "[]string");
  a.Value.clear();
  a.Value.reserve(value->size());
  for (const Json& e : *value) {
    if (e.is_null()) {
      // A null element becomes an empty string, so the elements after it keep their positions.
      a.Value.emplace_back();
      continue;
    }
    if (!e.is_string()) return valueMismatch(e, "string");
    a.Value.push_back(e.get<std::string>());
  }
  return {};
}

Error readLibrary(const Json& v, Library& lib) {
  return readObject(v, lib, "Library", [](reader& r, Library& lib) {
    r.get("name", lib.Name);
    // Downloads and Extract are optionals filled through record: an empty object in the document
    // sets them, and libraryJSON writes it back as an empty object.
    r.record("downloads", "mojang.LibraryDownloads", lib.Downloads, [](const Json& v, LibraryDownloads& d) {
      return readObject(v, d, "LibraryDownloads", [](reader& r, LibraryDownloads& d) {
        r.record("artifact", "mojang.Artifact", d.Artifact, readArtifact);
        r.map("classifiers", "mojang.Artifact", d.Classifiers, readArtifact);
      });
    });
    r.get("url", lib.URL);
    r.list("rules", "mojang.Rule", lib.Rules, readRule);
    r.map("natives", "string", lib.Natives, readString);
    r.record("extract", "mojang.Extract", lib.Extract, [](const Json& v, Extract& e) {
      return readObject(v, e, "Extract", [](reader& r, Extract& e) { r.get("exclude", e.Exclude); });
    });
  });
}

// Only copies what the document says: inheritsFrom is stored as a name and no parent is looked up.
// "arguments" and "minecraftArguments" are read independently of each other, so both may be set.
Error readVersion(const Json& v, Version& ver) {
  return readObject(v, ver, "Version", [](reader& r, Version& ver) {
    r.get("id", ver.ID);
    r.get("inheritsFrom", ver.InheritsFrom);
    r.get("type", ver.Type);
    r.get("mainClass", ver.MainClass);
    r.get("jar", ver.Jar);
    r.get("assets", ver.Assets);
    r.record("assetIndex", "mojang.AssetIndexRef", ver.AssetIndex, [](const Json& v, AssetIndexRef& a) {
      return readObject(v, a, "AssetIndexRef", [](reader& r, AssetIndexRef& a) {
        r.get("id", a.ID);
        r.get("sha1", a.SHA1);
        r.get("size", a.Size);
        r.get("totalSize", a.TotalSize);
        r.get("url", a.URL);
      });
    });
    r.record("arguments", "mojang.Arguments", ver.Arguments, [](const Json& v, Arguments& a) {
      return readObject(v, a, "Arguments", [](reader& r, Arguments& a) {
        r.list("game", "mojang.Argument", a.Game, readArgument);
        r.list("jvm", "mojang.Argument", a.JVM, readArgument);
      });
    });
    r.get("minecraftArguments", ver.MinecraftArguments);
    r.list("libraries", "mojang.Library", ver.Libraries, readLibrary);
    r.map("downloads", "mojang.Artifact", ver.Downloads, readArtifact);
    r.record("javaVersion", "mojang.JavaVersion", ver.JavaVersion, [](const Json& v, JavaVersion& j) {
      return readObject(v, j, "JavaVersion", [](reader& r, JavaVersion& j) {
        r.get("component", j.Component);
        r.get("majorVersion", j.MajorVersion);
      });
    });
  });
}

// T appears only in the return type, so callers have to name it. The parsed document lives just
// until read returns, so the result must own its data.
template <class T, class F>
Result<T> parseWith(std::string_view text, F read) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  return read(*doc);
}

// Leaves out empty strings, so a key that was read as "" is absent when the record is written
// again.
void putIf(Ordered& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

// Only the path is optional here; hash, size and URL are written even when empty or zero.
Ordered artifactJSON(const Artifact& a) {
  Ordered o = Ordered::object();
  putIf(o, "path", a.Path);
  o["sha1"] = a.SHA1;
  o["size"] = a.Size;
  o["url"] = a.URL;
  return o;
}

// Keys come out in the map's sorted order, not in the order of the document that was read.
template <class T, class F>
Ordered mapJSON(const std::map<std::string, T>& m, F write) {
  Ordered o = Ordered::object();
  for (const auto& [k, v] : m) o[k] = write(v);
  return o;
}

Ordered ruleJSON(const Rule& r) {
  Ordered o = Ordered::object();
  o["action"] = r.Action;
  if (r.OS) {
    Ordered os = Ordered::object();
    putIf(os, "name", r.OS->Name);
    putIf(os, "arch", r.OS->Arch);
    putIf(os, "version", r.OS->Version);
    o["os"] = std::move(os);
  }
  // Features set to false are written too; only an empty map is left out.
  if (!r.Features.empty()) o["features"] = mapJSON(r.Features, [](bool b) { return Ordered(b); });
  return o;
}

Ordered rulesJSON(const std::vector<Rule>& rules) {
  Ordered a = Ordered::array();
  for (const Rule& r : rules) a.push_back(ruleJSON(r));
  return a;
}

// The counterpart of readArgument. One value without rules becomes a bare string; anything else
// becomes an object whose value is a list, even for a single element. A rule-bound "x" is
// therefore written as ["x"], which reads back to the same Argument.
Ordered argumentJSON(const Argument& a) {
  if (a.Rules.empty() && a.Value.size() == 1) return a.Value.front();
  Ordered o = Ordered::object();
  if (!a.Rules.empty()) o["rules"] = rulesJSON(a.Rules);
  o["value"] = a.Value;
  return o;
}

Ordered argumentsJSON(const std::vector<Argument>& list) {
  Ordered a = Ordered::array();
  for (const Argument& e : list) a.push_back(argumentJSON(e));
  return a;
}

Ordered libraryJSON(const Library& lib) {
  Ordered o = Ordered::object();
  o["name"] = lib.Name;
  // Tests presence, not content: set but empty Downloads still produce "downloads": {}, so the
  // optional survives a round trip. Extract is treated the same way.
  if (lib.Downloads) {
    Ordered d = Ordered::object();
    if (lib.Downloads->Artifact) d["artifact"] = artifactJSON(*lib.Downloads->Artifact);
    if (!lib.Downloads->Classifiers.empty()) d["classifiers"] = mapJSON(lib.Downloads->Classifiers, artifactJSON);
    o["downloads"] = std::move(d);
  }
  putIf(o, "url", lib.URL);
  if (!lib.Rules.empty()) o["rules"] = rulesJSON(lib.Rules);
  if (!lib.Natives.empty()) o["natives"] = mapJSON(lib.Natives, [](const std::string& s) { return Ordered(s); });
  if (lib.Extract) {
    Ordered e = Ordered::object();
    if (!lib.Extract->Exclude.empty()) e["exclude"] = lib.Extract->Exclude;
    o["extract"] = std::move(e);
  }
  return o;
}

}  // namespace

// On an error the partly filled version is dropped. A null document succeeds and gives a default
// Version, because readObject ignores null.
Result<Version> ReadVersion(const Json& doc) {
  Version v;
  if (Error err = readVersion(doc, v)) return Fail(err);
  return v;
}

Result<Version> ParseVersion(std::string_view text) { return parseWith<Version>(text, ReadVersion); }

// Assembles the document field by field. The id is written even when empty, while other empty
// strings, lists and maps are left out, and optionals are written whenever they are set.
Ordered VersionJSON(const Version& v) {
  Ordered o = Ordered::object();
  o["id"] = v.ID;
  putIf(o, "inheritsFrom", v.InheritsFrom);
  putIf(o, "type", v.Type);
  putIf(o, "mainClass", v.MainClass);
  putIf(o, "jar", v.Jar);
  putIf(o, "assets", v.Assets);
  if (v.AssetIndex) {
    const AssetIndexRef& a = *v.AssetIndex;
    o["assetIndex"] =
        Ordered{{"id", a.ID}, {"sha1", a.SHA1}, {"size", a.Size}, {"totalSize", a.TotalSize}, {"url", a.URL}};
  }
  if (v.Arguments) {
    // An argument list that is empty is left out, but the surrounding object stays, so set
    // Arguments read back as set.
    Ordered a = Ordered::object();
    if (!v.Arguments->Game.empty()) a["game"] = argumentsJSON(v.Arguments->Game);
    if (!v.Arguments->JVM.empty()) a["jvm"] = argumentsJSON(v.Arguments->JVM);
    o["arguments"] = std::move(a);
  }
  putIf(o, "minecraftArguments", v.MinecraftArguments);
  if (!v.Libraries.empty()) {
    Ordered libs = Ordered::array();
    for (const Library& lib : v.Libraries) libs.push_back(libraryJSON(lib));
    o["libraries"] = std::move(libs);
  }
  if (!v.Downloads.empty()) o["downloads"] = mapJSON(v.Downloads, artifactJSON);
  if (v.JavaVersion)
    o["javaVersion"] = Ordered{{"component", v.JavaVersion->Component}, {"majorVersion", v.JavaVersion->MajorVersion}};
  return o;
}

std::string EncodeVersion(const Version& v) { return json::Dump(VersionJSON(v)); }

Result<VersionManifest> ReadVersionManifest(const Json& doc) {
  VersionManifest m;
  Error err = readObject(doc, m, "VersionManifest", [](reader& r, VersionManifest& m) {
    // record fills an optional while Latest is a plain member, hence the detour through a local.
    // Without a "latest" object the manifest keeps its default IDs.
    std::optional<VersionManifest::LatestIDs> latest;
    r.record("latest", "mojang.Latest", latest, [](const Json& v, VersionManifest::LatestIDs& l) {
      return readObject(v, l, "Latest", [](reader& r, VersionManifest::LatestIDs& l) {
        r.get("release", l.Release);
        r.get("snapshot", l.Snapshot);
      });
    });
    if (latest) m.Latest = std::move(*latest);
    r.list("versions", "mojang.VersionRef", m.Versions, [](const Json& v, VersionRef& ref) {
      return readObject(v, ref, "VersionRef", [](reader& r, VersionRef& ref) {
        r.get("id", ref.ID);
        r.get("type", ref.Type);
        r.get("url", ref.URL);
        r.get("sha1", ref.SHA1);
      });
    });
  });
  if (err) return Fail(err);
  return m;
}

Result<VersionManifest> ParseVersionManifest(std::string_view text) {
  return parseWith<VersionManifest>(text, ReadVersionManifest);
}

// Writes every key, including empty strings and an empty version list, unlike VersionJSON.
Ordered VersionManifestJSON(const VersionManifest& m) {
  Ordered versions = Ordered::array();
  for (const VersionRef& v : m.Versions)
    versions.push_back(Ordered{{"id", v.ID}, {"type", v.Type}, {"url", v.URL}, {"sha1", v.SHA1}});
  return Ordered{{"latest", Ordered{{"release", m.Latest.Release}, {"snapshot", m.Latest.Snapshot}}},
                 {"versions", std::move(versions)}};
}

std::string EncodeVersionManifest(const VersionManifest& m) { return json::Dump(VersionManifestJSON(m)); }

// Goes through the parsed document and reports precise errors. Its keys and its treatment of null
// must stay in step with scanAssetIndex, since ParseAssetIndex may use either.
Result<AssetIndex> ReadAssetIndex(const Json& doc) {
  AssetIndex index;
  Error err = readObject(doc, index, "AssetIndex", [](reader& r, AssetIndex& index) {
    r.map("objects", "mojang.AssetObject", index.Objects, [](const Json& v, AssetObject& o) {
      return readObject(v, o, "AssetObject", [](reader& r, AssetObject& o) {
        r.get("hash", o.Hash);
        r.get("size", o.Size);
      });
    });
    r.get("virtual", index.Virtual);
    r.get("map_to_resources", index.MapToResources);
  });
  if (err) return Fail(err);
  return index;
}

namespace {

// The asset index read with json::Scanner; nullopt when the full reader has to decide.
std::optional<AssetIndex> scanAssetIndex(std::string_view text) {
  json::Scanner s(text);
  AssetIndex index;
  // The position of a name here is its case number in the switch below, so the two must change
  // together.
  json::Fields top{"objects", "virtual", "map_to_resources"};
  auto object = [&s](AssetObject& o) {
    json::Fields names{"hash", "size"};
    return s.Object([&](std::string_view key) {
      switch (names.Match(key)) {
        case json::Fields::kSkip: return s.Skip();
        // Null is tried first and leaves the field at its default, matching how the full reader's
        // element functions treat null.
        case 0: return s.Null() || s.String(o.Hash);
        case 1: return s.Null() || s.Int(o.Size);
        default: return false;
      }
    });
  };
  bool ok = s.Object([&](std::string_view key) {
    switch (top.Match(key)) {
      case json::Fields::kSkip: return s.Skip();
      case 0: {
        if (s.Null()) return true;
        // Gathered apart and moved in only once the whole object has been read.
        std::map<std::string, AssetObject> objects;
        if (!s.Object([&](std::string_view name) {
              // A repeated name gives fresh == false and stops the scan, leaving it to the full
              // reader to settle duplicates.
              auto [it, fresh] = objects.try_emplace(std::string(name));
              return fresh && object(it->second);
            }))
          return false;
        index.Objects = std::move(objects);
        return true;
      }
      case 1: return s.Null() || s.Bool(index.Virtual);
      case 2: return s.Null() || s.Bool(index.MapToResources);
      default: return false;
    }
  });
  // Text left after the object also counts as failure. The partly filled index is discarded, so
  // nothing from a stopped scan reaches the caller.
  if (!ok || !s.End()) return std::nullopt;
  return index;
}

}  // namespace

Result<AssetIndex> ParseAssetIndex(std::string_view text) {
  // A failed scan is not an error in itself: the text is parsed again from the start, and error
  // messages come only from that second reading.
  if (auto fast = scanAssetIndex(text)) return std::move(*fast);
  return parseWith<AssetIndex>(text, ReadAssetIndex);
}

// The flags are written only when true, since false is their default on reading; "objects" is
// written even when empty.
Ordered AssetIndexJSON(const AssetIndex& index) {
  Ordered o = Ordered::object();
  o["objects"] = mapJSON(index.Objects, [](const AssetObject& a) {
    return Ordered{{"hash", a.Hash}, {"size", a.Size}};
  });
  if (index.Virtual) o["virtual"] = true;
  if (index.MapToResources) o["map_to_resources"] = true;
  return o;
}

std::string EncodeAssetIndex(const AssetIndex& index) { return json::Dump(AssetIndexJSON(index)); }

}  // namespace ovl::mojang
