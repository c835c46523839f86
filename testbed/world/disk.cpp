/*
 * File helpers that end the program through Die instead of returning an error, plus a stateless
 * 64-bit mixer.
 */
#include "world/disk.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ovl::testbed {

void Die(const std::string& side, const std::string& what) {
  std::fprintf(stderr, "test world %s: %s\n", side.c_str(), what.c_str());
  std::abort();
}

std::string ReadFileOrDie(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) Die("files", "cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileOrDie(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  // Small writes sit in the stream's buffer, so a full disk may only show at the flush.
  if (!out.flush()) Die("files", "cannot write " + p.string());
}

// Each step can be undone, so different seeds give different results; the same seed repeats its
// result.
uint64_t SplitMix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace ovl::testbed
