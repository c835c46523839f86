// The shared extractor's own rules: which links may be made, and the cap on what an archive declares.
#include "unpack/unpack.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/tempdir.h"
#include "world/java/archive.h"

namespace ovl::unpack {
namespace {

namespace fs = std::filesystem;
using testbed::ArchiveEntry;
using testing::ReadAll;
using testing::TempDir;

// A Place callback that keeps every entry under its own name; a callback that returns nullopt
// leaves the entry out, as the one in the Limit test does.
std::optional<std::string> asNamed(std::string_view name) { return std::string(name); }

// The target counts from the folder that holds the link, not from the root: for "bin/a",
// "./../lib/./x" goes from bin up to the root and down to lib/x, which is inside.
TEST(LinkAllowed, TargetsAreWalkedFromTheLink) {
  TempDir d;
  fs::create_directories(d / "bin");
  fs::create_directories(d / "lib");
  // Two levels deep, so that ".." from x1/x2 ends at x1, still inside, while "../.." ends at the
  // root and is refused.
  fs::create_directories(d / "x1" / "x2");
  // A real link on disk: the three cases that name lnk are refused because of what is there, not
  // because of their spelling.
  fs::create_symlink("lib", d / "lnk");
  struct {
    const char *place, *target;
    bool want;
  } cases[] = {
      {"bin/libjli.so", "../lib/libjli.so", true},
      {"legal/java.sql/LICENSE", "../java.base/LICENSE", true},
      {"bin/a", "./../lib/./x", true},
      {"a", "b", true},
      {"x1/x2/s", "..", true},
      {"x1/x2/s", "../..", false},  // the folder itself
      {"bin/a", "../../outside", false},
      {"bin/a", "/etc/passwd", false},
      {"bin/a", "", false},
      {"bin/a", "../lib/../bin/x", false},  // ".." after a name
      {"bin/a", "../lnk/x", false},         // through a link
      {"bin/a", "../lnk", false},           // onto a link
      {"lnk/a", "x", false},                // standing behind a link
      {"bin/a", "..\\lib", false},
      {"bin/a", "c:x", false},
      {"../a", "b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LinkAllowed(d.path(), c.place, c.target), c.want) << c.place << " -> " << c.target;
}

// Both formats go through the same steps and differ only in when the refusal comes.
TEST(Limit, DeclaredBytesPastTheLimitRefuseTheArchive) {
  struct kind {
    const char* name;
    void (*write)(const fs::path&, const std::vector<ArchiveEntry>&);
    Result<void> (*unpack)(const fs::path&, const fs::path&, const Options&);
    bool upFront;  // all sizes are known before the first entry is written
  } kinds[] = {{"zip", testbed::WriteZip, Zip, true}, {"tar.gz", testbed::WriteTarGz, TarGz, false}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    TempDir d;
    k.write(d / "a", {
                         {"one", ArchiveEntry::File, std::string(600, '1'), "", 0644},
                         {"skipped", ArchiveEntry::File, std::string(300, 's'), "", 0644},
                         {"two", ArchiveEntry::File, std::string(300, '2'), "", 0644},
                     });
    // Entries skipped count too: the archive's declarations are what is capped.
    auto place = [](std::string_view n) { return n == "skipped" ? std::nullopt : asNamed(n); };
    // The limit lies between the 900 bytes that would be written and the 1200 declared, so the
    // refusal proves that the skipped 300 were counted.
    auto r = k.unpack(d / "a", d / "small", {.Place = place, .Limit = 1100});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), Sprintf("%s: unpacks to more than 1100 bytes", d / "a"));
    EXPECT_FALSE(fs::exists(d / "small" / "two"));
    // The tar.gz reaches 600, then 900, and passes 1100 only at "two", so "one" is already on disk
    // and stays there after the failure.
    EXPECT_EQ(fs::exists(d / "small" / "one"), !k.upFront);

    // Exactly the declared 600 + 300 + 300, so a total equal to the limit is still accepted.
    ASSERT_TRUE(k.unpack(d / "a", d / "enough", {.Place = place, .Limit = 1200}));
    EXPECT_EQ(ReadAll(d / "enough" / "two"), std::string(300, '2'));
    EXPECT_FALSE(fs::exists(d / "enough" / "skipped"));
  }
}

TEST(Files, AFileIsMadeAnewInPlaceOfALink) {
  TempDir d;
  testing::WriteAll(d / "victim", "untouched");
  fs::create_directories(d / "out");
  // The link stands where the entry will go; opening that path for writing would follow it and
  // overwrite victim.
  fs::create_symlink(d / "victim", d / "out" / "libone.so");
  testbed::WriteZip(d / "a.jar", {{"libone.so", ArchiveEntry::File, "one", "", 0666}});
  ASSERT_TRUE(Zip(d / "a.jar", d / "out", {.Place = asNamed}));
  EXPECT_EQ(ReadAll(d / "victim"), "untouched");
  // symlink_status looks at the link itself, where status would follow it and never report one.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(d / "out" / "libone.so")));
  EXPECT_EQ(ReadAll(d / "out" / "libone.so"), "one");
  // The archive says 0666, but the file comes out without write permission for group and others.
  EXPECT_EQ(fs::status(d / "out" / "libone.so").permissions() & fs::perms::all, static_cast<fs::perms>(0644));
}

}  // namespace
}  // namespace ovl::unpack
