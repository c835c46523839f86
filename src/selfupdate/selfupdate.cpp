/*
 * Finds a newer launcher build in the manifest text, puts a checked copy of it beside the running
 * executable and exchanges the two by renames. Check reads the manifest through Entry, picks the
 * platform's build, compares versions and returns an Update whose address is absolute, which Stage
 * insists on. Stage leaves a verified file at exe + ".new"; Swap renames it over exe and returns
 * where the previous build lies, the path that Rollback needs to undo the step. Between calls
 * nothing is kept in memory: the suffixed names around exe are the shared state, and Cleanup and
 * Discard find their files by them.
 */
#include "selfupdate/selfupdate.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/fileinfo.h"
#include "platform/fs.h"
#include "platform/link.h"

namespace ovl::selfupdate {

namespace fs = std::filesystem;

namespace {

// Appends to the whole name instead of replacing an extension: "launcher.exe" with ".new" gives
// "launcher.exe.new".
fs::path withSuffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

// An empty text passes, so Validate checks the length first.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// The address a build is fetched from: absolute, over http or https.
Result<void> checkAddress(std::string_view address) {
  auto u = url::Parse(address);
  if (!u) return Fail(u.error());
  // A relative address has no scheme and ends here; Check must have resolved it before.
  if (u->Scheme != "https" && u->Scheme != "http")
    return Fail(Errorf("launcher build url %q is not an absolute http or https address", address));
  return {};
}

// Type errors go into outer instead of being returned, so Entry can finish its loop and report at
// the end. A null entry gives an empty Build without an error; Validate refuses it later, and only
// if it belongs to the platform asked for.
Build decodeBuild(const json::Json& v, json::Reader& outer) {
  Build b;
  if (!v.is_object()) {
    if (!v.is_null())
      outer.Record(Errorf("json: cannot unmarshal %s into field Manifest.launcher of type Build", json::TypeName(v)));
    return b;
  }
  json::Reader r(v, "Build");
  r.Get("version", b.Version);
  r.Get("url", b.URL);
  r.Get("sha512", b.SHA512);
  r.Get("size", b.Size);
  if (r.Err()) outer.Record(r.Err());
  return b;
}

// The file's previous content stays under to while from is replaced: a second name where the file
// system has them, else a copy.
Result<void> keepUnder(const fs::path& from, const fs::path& to) {
  auto linked = platform::Link(from, to);
  // A missing source or a taken target is final, as a copy would fail on it too. Other errors may
  // only mean that the file system has no hard links, so the copy below is tried.
  if (linked || is(linked.error(), platform::ErrNotExist) || is(linked.error(), platform::ErrExist)) return linked;
  auto in = platform::File::Open(from, platform::File::kRead);
  if (!in) return Fail(in.error());
  auto info = in->Stat();
  if (!info) return Fail(info.error());
  auto mode = platform::FileMode(from);
  // Exclusive creation means that the removal on failure below can only hit the copy made here.
  // The source's mode is carried over because the copy must still run if it is put back.
  auto out = platform::File::Open(to, platform::File::kWrite | platform::File::kCreate | platform::File::kExclusive,
                                  mode ? *mode : 0755);
  if (!out) return Fail(out.error());
  Error err;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    auto n = in->Read(buf.data(), buf.size());
    if (!n) {
      err = n.error();
      break;
    }
    // A read of zero bytes is the end of the file.
    if (*n == 0) break;
    if (auto w = out->WriteAll(std::string_view(buf.data(), *n)); !w) {
      err = w.error();
      break;
    }
  }
  // The copy is flushed before it counts as made, since the callers go on to replace the original.
  // The first error is the one reported; a later one from Close does not hide it.
  if (!err) err = ErrOf(out->Sync());
  if (auto c = out->Close(); !c && !err) err = c.error();
  // A half-written copy must not pass for a complete executable.
  if (err) {
    (void)platform::Remove(to);
    return Fail(err);
  }
  return {};
}

bool hasMeta(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// The result of one class: next is the index just past its "]" and is set only when bad is false.
struct classMatch {
  bool bad = false, matched = false;
  size_t next = 0;
};

// The class starting at pattern[at] == '[' against c.
classMatch matchClass(std::string_view pattern, size_t at, unsigned char c) {
  size_t i = at + 1;
  bool negate = i < pattern.size() && pattern[i] == '^';
  if (negate) ++i;
  bool matched = false;
  for (int ranges = 0;; ++ranges) {
    // A "]" closes the class only after at least one item, so "[]" falls through to the next test
    // and is malformed.
    if (i < pattern.size() && pattern[i] == ']' && ranges > 0) {
      ++i;
      break;
    }
    if (i >= pattern.size() || pattern[i] == '-' || pattern[i] == ']') return {.bad = true};
    auto lo = static_cast<unsigned char>(pattern[i++]), hi = lo;
    // A single character is a range with equal ends. For "[a-c]" lo is 'a' and hi is 'c', so 'b'
    // matches. A reversed range such as "c-a" is well formed but matches nothing.
    if (i < pattern.size() && pattern[i] == '-') {
      ++i;
      if (i >= pattern.size() || pattern[i] == '-' || pattern[i] == ']') return {.bad = true};
      hi = static_cast<unsigned char>(pattern[i++]);
    }
    // Scanning goes on after a hit, because the end of the class is still needed and the rest may
    // be malformed.
    if (lo <= c && c <= hi) matched = true;
  }
  // With "[^a]" against 'b', matched is false and negate is true, which makes a match.
  return {.matched = matched != negate, .next = i};
}

}  // namespace

// A relative url passes here, as the manifest may hold one; only the Update overload and Stage ask
// for an absolute address.
Result<void> Validate(const Build& b) {
  if (auto v = parseVersion(b.Version); !v) return Fail(v.error());
  if (b.URL.empty()) return Fail(Error::New("launcher build has no url"));
  if (b.SHA512.size() != 128) return Fail(Error::New("launcher build sha512 must be 128 hex characters"));
  if (!isHex(b.SHA512)) return Fail(Error::New("launcher build sha512 is not hex"));
  if (b.Size <= 0) return Fail(Error::New("launcher build size must be positive"));
  return {};
}

Result<void> Validate(const Update& u) {
  // The cast picks the Build overload; without it this function would call itself without end.
  if (auto r = Validate(static_cast<const Build&>(u)); !r) return r;
  if (auto r = checkAddress(u.URL); !r) return r;
  if (auto v = parseVersion(u.Current); !v) return Fail(v.error());
  return {};
}

Result<std::map<std::string, Build>> Entry(std::string_view manifest) {
  auto doc = json::Parse(manifest);
  if (!doc) return Fail(Errorf("manifest launcher entry: %w", doc.error()));
  if (!doc->is_object())
    return Fail(Errorf("manifest launcher entry: %w",
                       Errorf("json: cannot unmarshal %s into a value of type Manifest", json::TypeName(*doc))));
  std::map<std::string, Build> out;
  json::Reader r(*doc, "Manifest");
  if (const json::Json* l = r.Field("launcher")) {
    if (l->is_object()) {
      // Every platform is decoded, so a field of the wrong type under one platform fails the
      // manifest for the others as well.
      for (auto it = l->begin(); it != l->end(); ++it) out[it.key()] = decodeBuild(it.value(), r);
    } else {
      r.TypeError("launcher", *l, "map[string]Build");
    }
  }
  // Errors recorded during decoding surface only here, after the whole object has been walked.
  if (r.Err()) return Fail(Errorf("manifest launcher entry: %w", r.Err()));
  return out;
}

Result<std::optional<Update>> Check(std::string_view manifestURL, std::string_view manifest, std::string_view current,
                                    std::string_view platform) {
  auto entry = Entry(manifest);
  if (!entry) return Fail(entry.error());
  auto it = entry->find(std::string(platform));
  // A platform the manifest does not list is no error, just no update.
  if (it == entry->end()) return std::optional<Update>();
  const Build& b = it->second;
  // Only this platform's build is held to the rules, and before the versions are compared, so a
  // broken entry is reported even when it is not newer.
  if (auto v = Validate(b); !v) return Fail(Errorf("manifest launcher entry %s: %w", platform, v.error()));
  auto cmp = Compare(b.Version, current);
  if (!cmp) return Fail(cmp.error());
  // An equal or older version offers nothing, so a manifest that goes back to an earlier build
  // causes no downgrade.
  if (*cmp <= 0) return std::optional<Update>();
  auto base = url::Parse(manifestURL);
  if (!base) return Fail(base.error());
  auto ref = url::Parse(b.URL);
  if (!ref) return Fail(Errorf("manifest launcher entry %s: %w", platform, ref.error()));
  Update u;
  static_cast<Build&>(u) = b;
  // The url is taken relative to the manifest: with the manifest at /pack/manifest.json,
  // "bin/launcher" becomes /pack/bin/launcher.
  u.URL = base->ResolveReference(*ref).String();
  u.Current = std::string(current);
  return std::optional<Update>(std::move(u));
}

// Reads the text from the left: "v1.10-rc" loses its "v", is split at the first dash, and gives
// the numbers 1 and 10 with Pre "rc".
Result<Version> parseVersion(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  Version v;
  std::string_view core = s;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    v.Pre = s.substr(dash + 1);
  }
  if (size_t plus = core.find('+'); plus != std::string_view::npos) core = core.substr(0, plus);
  if (core.empty()) return Fail(Errorf("version %q is empty", s));
  for (;;) {
    size_t dot = core.find('.');
    std::string_view part = core.substr(0, dot);
    // The digit test comes before ParseInt so that signs and blanks cannot get through. Empty
    // parts fail as well, which rules out "1..2" and "1.".
    bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    auto n = digits ? ParseInt(part) : std::nullopt;
    if (!n) return Fail(Errorf("version %q is not dotted numbers", s));
    v.Numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return v;
}

Result<int> Compare(std::string_view a, std::string_view b) {
  auto va = parseVersion(a);
  if (!va) return Fail(va.error());
  auto vb = parseVersion(b);
  if (!vb) return Fail(vb.error());
  // The shorter version is filled up with zeros, so "1.2" equals "1.2.0". Parts compare as
  // numbers, which makes "1.10" newer than "1.9".
  const size_t n = std::max(va->Numbers.size(), vb->Numbers.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < va->Numbers.size() ? va->Numbers[i] : 0;
    int64_t y = i < vb->Numbers.size() ? vb->Numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (va->Pre == vb->Pre) return 0;
  // With equal numbers a release is newer than its pre-releases: "1.2.0" comes after "1.2.0-rc".
  if (va->Pre.empty()) return 1;
  if (vb->Pre.empty()) return -1;
  // Pre-release texts compare byte by byte, so "rc10" sorts before "rc9".
  return va->Pre < vb->Pre ? -1 : 1;
}

// Discard searches for stray probes by this same prefix.
constexpr std::string_view kWriteProbe = ".ovl-write-test-";

// Creating a file is the test itself, since permission bits alone would not show a read-only file
// system.
Result<void> checkWritable(const fs::path& dir) {
  std::array<std::byte, 8> random{};
  platform::SecureRandom(random);
  // Eight random bytes give 16 hex digits, so two launchers probing at once do not meet on one
  // name.
  const fs::path probe = dir / (std::string(kWriteProbe) +
                                Hex(std::string_view(reinterpret_cast<const char*>(random.data()), random.size())));
  auto f =
      platform::File::Open(probe, platform::File::kWrite | platform::File::kCreate | platform::File::kExclusive, 0600);
  if (!f) return Fail(Errorf("%w (%s): %v", ErrNotWritable, dir, f.error()));
  (void)f->Close();
  (void)platform::Remove(probe);
  return {};
}

Result<fs::path> Stage(const Context& ctx, const download::Downloader& downloader, const fs::path& exe,
                       const download::ProgressFunc& progress, const Build& b) {
  // A build that cannot be right is refused before anything lands next to the executable.
  if (auto v = Validate(b); !v) return Fail(v.error());
  // Validate for a Build lets a relative url through, and there is no manifest address here to
  // resolve it against.
  if (auto a = checkAddress(b.URL); !a) return Fail(a.error());
  // Staging in exe's own folder keeps both names in one directory, where Swap can rename instead
  // of copying.
  const fs::path staged = withSuffix(exe, ".new");
  // A bare name such as "launcher" has an empty parent path, which stands for the current folder.
  if (auto w = checkWritable(exe.parent_path().empty() ? fs::path(".") : exe.parent_path()); !w) return Fail(w.error());
  const download::Item item{.URL = b.URL, .Path = staged.string(), .Size = b.Size, .SHA512 = b.SHA512};
  if (auto r = downloader.Fetch(ctx, std::span<const download::Item>(&item, 1), progress); !r) return Fail(r.error());
  // The file is checked again as it lies on disk, and one that fails is removed so that it cannot
  // be swapped in later.
  if (auto v = Verify(staged, b); !v) {
    (void)platform::Remove(staged);
    return Fail(v.error());
  }
  // Downloads are plain files; the new build must run like the one it replaces.
  auto mode = platform::FileMode(exe);
  auto f = platform::File::Open(staged, platform::File::kRead);
  // A failed open is turned into the same kind of result, so both failures share the removal
  // below. 0755 is used when exe's own mode cannot be read.
  Result<void> chmod = f ? f->Chmod(mode ? *mode : 0755) : Result<void>(Fail(f.error()));
  if (!chmod) {
    (void)platform::Remove(staged);
    return Fail(chmod.error());
  }
  return staged;
}

Result<void> Verify(const fs::path& path, const Build& b) {
  auto info = platform::Stat(path);
  if (!info) return Fail(info.error());
  // The size is compared first because it costs no reading; the hash has to go through the whole
  // file.
  if (info->Size != b.Size) return Fail(Errorf("launcher update %s: size %d, expected %d", path, info->Size, b.Size));
  auto got = download::HashFile(path, HashAlgo::SHA512);
  if (!got) return Fail(got.error());
  // The manifest may write the digest in either case.
  if (!EqualFold(*got, b.SHA512))
    return Fail(Errorf("launcher update %s: sha512 mismatch (want %s, got %s)", path, b.SHA512, *got));
  return {};
}

// Retries because another program holding the file for a moment can make a rename fail on some
// systems. The eleven pauses grow from 50 to 300 ms and add up to 1925 ms, for which the calling
// thread is blocked.
Result<void> renameRetry(const fs::path& from, const fs::path& to) {
  constexpr int kAttempts = 12;
  Result<void> r;
  for (int n = 0; n < kAttempts; ++n) {
    r = platform::Rename(from, to);
    if (r || is(r.error(), platform::ErrNotExist)) return r;
    if (n + 1 < kAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(50 + 25 * n));
  }
  return r;
}

Result<fs::path> Swap(const fs::path& exe, const fs::path& staged) {
  // Checked before anything is touched, so a missing staged file leaves the folder as it was.
  if (auto st = platform::Stat(staged); !st) return Fail(st.error());
  fs::path aside = withSuffix(exe, ".old");
  // A stale ".old" may refuse deletion, for example while it still runs on some systems. The new
  // name then gets the time in nanoseconds appended and still begins with ".old", so the pattern
  // in Cleanup finds it.
  if (auto r = platform::Remove(aside); !r && !is(r.error(), platform::ErrNotExist)) {
    auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    aside = Sprintf("%s.%d", aside, static_cast<int64_t>(now.count()));
  }
  // The previous build gets its second name before the new one takes the first, so that exe names a
  // complete executable at every instant, whenever the process may be killed.
  if (auto r = keepUnder(exe, aside); !r) return Fail(Errorf("move the running launcher aside: %w", r.error()));
  auto put = renameRetry(staged, exe);
  if (put) return aside;
  // A failed rename leaves its target as it was: the previous build is still in place.
  if (platform::Stat(exe)) {
    (void)platform::Remove(aside);
    // With exe still in place, the second name has been dropped again, and the caller can go on as
    // if no swap had been tried.
    return Fail(Errorf("put the update in place: %w", put.error()));
  }
  // Reached only when exe cannot be found after the failed rename. If the way back fails too, the
  // message names aside, where the user can find the previous build.
  if (auto back = renameRetry(aside, exe); !back)
    return Fail(Errorf("put the update in place: %v; restoring the previous launcher also failed: %v (it is at %s)",
                       put.error(), back.error(), aside));
  return Fail(Errorf("put the update in place: %w", put.error()));
}

Result<void> Rollback(const fs::path& exe, const fs::path& aside) {
  const fs::path failed = withSuffix(exe, ".failed");
  (void)platform::Remove(failed);
  // The rejected build is kept for a look, but the previous one goes back in any case, by a rename
  // over the rejected one, so that exe never stands empty.
  Error first = ErrOf(keepUnder(exe, failed));
  // Runs even when keeping the rejected build failed. The earliest error is returned, so an error
  // here does not by itself mean that the previous build is not back.
  if (auto r = renameRetry(aside, exe); !r && !first) first = r.error();
  if (first) return Fail(first);
  return {};
}

std::vector<fs::path> Cleanup(const fs::path& exe, std::chrono::milliseconds keepTrying) {
  // The path is escaped so that a "[" in a folder name is taken literally; the one live "*" also
  // catches the numbered variants from Swap.
  std::vector<fs::path> leftovers = glob(globEscape(exe.string()) + ".old*");
  leftovers.push_back(withSuffix(exe, ".failed"));
  // One deadline serves all files together, not each of them.
  const auto deadline = Clock::now() + keepTrying;
  std::vector<fs::path> stayed;
  for (const fs::path& p : leftovers) {
    for (;;) {
      auto r = platform::Remove(p);
      if (r || is(r.error(), platform::ErrNotExist)) break;
      // Tested after the removal, so each file gets at least one try, even with keepTrying at zero
      // or once the time is used up.
      if (Clock::now() >= deadline) {
        stayed.push_back(p);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  return stayed;
}

void Discard(const fs::path& exe) {
  (void)platform::Remove(withSuffix(exe, ".new"));
  (void)platform::Remove(withSuffix(exe, ".new.part"));
  // A write probe that a kill caught between its making and its removal.
  const fs::path dir = exe.parent_path().empty() ? fs::path(".") : exe.parent_path();
  // Only the final "*" is live; the folder and the prefix are escaped.
  for (const fs::path& p : glob(globEscape((dir / kWriteProbe).string()) + "*")) (void)platform::Remove(p);
}

// A one-character class stands for the character itself: "a[1]" becomes "a[[]1]". The "]" needs no
// escape, being ordinary outside a class.
std::string globEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '[' || c == '*' || c == '?') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// Works without recursion by remembering the last "*" and letting it swallow one more byte after
// each mismatch. For "*.old" against "a.old.old", the first ".old" fits but leaves text over, so
// the star grows until it covers "a.old".
bool globMatch(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      const char c = pattern[p];
      if (c == '*') {
        starP = p++;
        starN = n;
        continue;
      }
      if (c == '?') {
        ++p;
        ++n;
        continue;
      }
      if (c == '[') {
        classMatch m = matchClass(pattern, p, static_cast<unsigned char>(name[n]));
        if (m.bad) return false;
        // A class that does not match falls through to the retry at the last star, as an unequal
        // character does.
        if (m.matched) {
          p = m.next;
          ++n;
          continue;
        }
      } else if (c == name[n]) {
        ++p;
        ++n;
        continue;
      }
    }
    // Without an earlier star there is nothing left to stretch, so the mismatch is final.
    if (starP == std::string_view::npos) return false;
    p = starP + 1;
    n = ++starN;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up; whatever remains of the pattern apart from trailing stars had nothing to
  // match.
  return p == pattern.size();
}

// Splits at the last slash, finds the folders first, by recursion if their part has meta
// characters, and then matches names within each. An escaped folder name counts as having them and
// is found by listing its parent.
std::vector<fs::path> glob(std::string_view pattern) {
  size_t slash = pattern.rfind('/');
  std::string_view dirPattern = slash == std::string_view::npos ? std::string_view() : pattern.substr(0, slash);
  std::string_view filePattern = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  while (dirPattern.size() > 1 && dirPattern.ends_with('/')) dirPattern.remove_suffix(1);

  std::vector<fs::path> dirs;
  if (slash == std::string_view::npos)
    dirs.emplace_back();
  else if (dirPattern.empty())
    dirs.emplace_back("/");
  else if (hasMeta(dirPattern))
    dirs = glob(dirPattern);
  else
    dirs.emplace_back(std::string(dirPattern));

  std::vector<fs::path> out;
  for (const fs::path& d : dirs) {
    // A plain last component needs no listing, only a check that it exists.
    if (!hasMeta(filePattern)) {
      fs::path p = d / std::string(filePattern);
      if (platform::Stat(p)) out.push_back(std::move(p));
      continue;
    }
    auto entries = platform::ReadDir(d.empty() ? fs::path(".") : d);
    // A folder that cannot be read adds no paths and is not reported.
    if (!entries) continue;
    std::vector<std::string> names;
    for (const auto& e : *entries)
      if (globMatch(filePattern, e.Name)) names.push_back(e.Name);
    // Directory listings come in no set order, so the names are sorted within each folder.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) out.push_back(d / name);
  }
  return out;
}

}  // namespace ovl::selfupdate
