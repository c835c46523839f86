/*
 * Runs patchSolas on archives built on the spot and compares the file before and after. A success
 * may change only the properties entry, so the other entries, their order and the archive comment
 * must come through as they were; a refusal must return a fixed message and leave the file byte
 * for byte alone. Each test also checks that no temporary archive stays in the folder.
 */
#include "pack/solas.h"

#include <gtest/gtest.h>

#include <string>

#include "support/tempdir.h"
#include "support/ziputil.h"

namespace ovl::pack {
namespace {

using testing::ReadAll;
using testing::TempDir;

// A linear congruential generator makes filler that is the same on each run for a given seed. The
// unsigned product wraps around harmlessly, and the higher bits modulo 7 pick a letter from 'a' to
// 'g'.
std::string noise(size_t n, unsigned seed) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    s += static_cast<char>('a' + (seed >> 16) % 7);
  }
  return s;
}

// Looks only at the folder's direct entries, not into subfolders.
bool leftovers(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".solas-")) return true;
  return false;
}

TEST(PatchSolas, AppendsLineAndKeepsEverythingElse) {
  TempDir dir;
  auto zipPath = dir / "Solas.zip";
  // The properties text ends without a newline, so the patch has to start a new line before its
  // own setting.
  testzip::Build(zipPath,
                 {{"shaders/shaders.properties", "profile.HIGH=a\nlast.line=without.newline"},
                  {"shaders/lib/common.glsl", noise(200000, 1)},
                  {"textures/noise.png", noise(5000, 2)},
                  {"README.txt", "Solas\n"}},
                 "Solas Shader archive comment");
  auto before = testzip::Read(zipPath);
  ASSERT_EQ(before.entries.size(), 4u);

  ASSERT_TRUE(patchSolas(zipPath));

  EXPECT_TRUE(testzip::UnzipTest(zipPath));
  EXPECT_FALSE(leftovers(dir.path()));
  auto after = testzip::Read(zipPath);
  EXPECT_EQ(after.comment, "Solas Shader archive comment");
  ASSERT_EQ(after.entries.size(), before.entries.size());
  bool sawStored = false;
  for (size_t i = 0; i < after.entries.size(); ++i) {
    // Pairing the entries by index checks their order as well as their content.
    const auto& b = before.entries[i];
    const auto& a = after.entries[i];
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.method, b.method) << a.name;
    EXPECT_EQ(a.centralExtra, b.centralExtra) << a.name;
    if (a.name == kSolasEntry) {
      EXPECT_EQ(a.content, b.content + "\nseparateEntityDraws=true\n");
      EXPECT_NE(a.crc, b.crc);
      continue;
    }
    sawStored = sawStored || b.method == ZIP_CM_STORE;
    // Equal content alone would also hold if the entry had been unpacked and compressed again;
    // equal raw data rules that out.
    EXPECT_EQ(a.raw, b.raw) << a.name;
    EXPECT_EQ(a.crc, b.crc) << a.name;
    EXPECT_EQ(a.content, b.content) << a.name;
  }
  EXPECT_TRUE(sawStored) << "the fixture should hold a stored entry";
}

TEST(PatchSolas, PropertiesSizeLimit) {
  TempDir dir;
  auto exact = dir / "exact.zip";
  // The limit is inclusive: exactly kSolasLimit bytes pass, and one byte more, as in over.zip
  // below, is refused.
  testzip::Build(exact, {{"shaders/shaders.properties", std::string(kSolasLimit, 'x')}, {"a.txt", "a"}});
  ASSERT_TRUE(patchSolas(exact));
  auto a = testzip::Read(exact);
  ASSERT_EQ(a.entries.size(), 2u);
  auto& props = a.entries[0].name == kSolasEntry ? a.entries[0] : a.entries[1];
  EXPECT_EQ(props.content.size(), static_cast<size_t>(kSolasLimit) + kSolasAppend.size());
  EXPECT_TRUE(props.content.ends_with(kSolasAppend));

  auto over = dir / "over.zip";
  testzip::Build(over, {{"shaders/shaders.properties", std::string(kSolasLimit + 1, 'x')}});
  std::string original = ReadAll(over);
  auto r = patchSolas(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "missing or oversized shaders/shaders.properties");
  EXPECT_EQ(ReadAll(over), original);
  EXPECT_FALSE(leftovers(dir.path()));
}

TEST(PatchSolas, RefusesBadArchivesAndLeavesThemAlone) {
  TempDir dir;
  auto missing = dir / "missing.zip";
  testzip::Build(missing, {{"shaders/other.properties", "x"}});
  auto notZip = dir / "not.zip";
  testing::WriteAll(notZip, "this is not a zip archive at all");
  // Two entries of the same name: built with another name of the same length, then renamed in place.
  auto dup = dir / "dup.zip";
  testzip::Build(dup, {{"shaders/shaders.properties", "a=1"}, {"shaders/shaders.propertiez", "b=2"}});
  {
    std::string bytes = ReadAll(dup);
    // A zip archive holds each name in a local header and again in the central directory, so the
    // loop replaces both. Both names have 26 characters, which keeps the offsets valid.
    for (size_t at; (at = bytes.find("shaders/shaders.propertiez")) != std::string::npos;)
      bytes.replace(at, 26, "shaders/shaders.properties");
    testing::WriteAll(dup, bytes);
  }
  struct {
    std::filesystem::path path;
    std::string msg;
  } cases[] = {
      {missing, "missing or oversized shaders/shaders.properties"},
      {dup, "duplicate shaders/shaders.properties"},
      {notZip, "open " + notZip.string() + ": Not a zip archive"},
      {dir / "absent.zip", "open " + (dir / "absent.zip").string() + ": No such file"},
  };
  for (const auto& c : cases) {
    // An absent archive gives an empty string here, which skips the comparison below.
    std::string before = std::filesystem::exists(c.path) ? ReadAll(c.path) : "";
    auto r = patchSolas(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.msg);
    if (!before.empty()) {
      EXPECT_EQ(ReadAll(c.path), before);
    }
  }
  EXPECT_FALSE(leftovers(dir.path()));
}

}  // namespace
}  // namespace ovl::pack
