// The pack manifest over arbitrary bytes: Parse never crashes, what it returns validates, and every
// path that CheckPath lets through stays inside the game directory however it is joined.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "pack/manifest.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view path) {
  std::fprintf(stderr, "manifest_fuzz: %s: \"%.*s\"\n", what, static_cast<int>(path.size()), path.data());
  std::abort();
}

// The path joined to a root and cleaned lexically must name something below that root.
void contained(std::string_view path, std::string_view shown) {
  const std::filesystem::path root = "/root/game";
  std::filesystem::path rel(path);
  if (rel.is_absolute() || rel.has_root_path()) fail("accepted path is not relative", shown);
  std::filesystem::path joined = (root / rel).lexically_normal();
  std::filesystem::path back = joined.lexically_relative(root);
  if (back.empty() || *back.begin() == ".." || *back.begin() == ".") fail("accepted path leaves the root", shown);
  if (!joined.native().starts_with("/root/game/")) fail("accepted path leaves the root", shown);
}

void checkAccepted(std::string_view path) {
  if (!ovl::pack::CheckPath(path)) return;
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) fail("accepted path has a control character", path);
  }
  contained(path, path);
  // Windows reads a backslash as a separator too.
  std::string windows(path);
  for (char& c : windows)
    if (c == '\\') c = '/';
  contained(windows, path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovl;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkAccepted(in);
  auto m = pack::Parse(in);
  if (!m) return 0;
  if (!m->Validate()) fail("a parsed manifest does not validate", in.substr(0, 200));
  for (const pack::File& f : m->Files) {
    if (!pack::CheckPath(f.Path)) fail("a parsed manifest holds a refused path", f.Path);
    checkAccepted(f.Path);
  }
  return 0;
}
