// Unpacking Temurin archives: the top folder dropped, and nothing ever written outside the target
// folder, whatever names and links the archive holds.
#include "world/java/archive.h"

#include <gtest/gtest.h>

#include <vector>

#include "java/runtime.h"
#include "platform/files.h"
#include "support/tempdir.h"

namespace ovl::java {
namespace {

namespace fs = std::filesystem;
using testbed::ArchiveEntry;
using testing::ReadAll;
using testing::TempDir;

// Every path under root, links not followed.
std::vector<fs::path> walk(const fs::path& root) {
  std::vector<fs::path> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) out.push_back(it->path());
  return out;
}

bool inside(const fs::path& p, const fs::path& folder) {
  std::string s = p.lexically_normal().string(), f = folder.lexically_normal().string();
  return s.starts_with(f + "/");
}

struct kind {
  const char* name;
  void (*write)(const fs::path&, const std::vector<ArchiveEntry>&);
  Result<void> (*extract)(const fs::path&, const fs::path&);
  bool links;  // links are made as links (a ZIP's become plain files)
};
const kind kinds[] = {{"tar.gz", testbed::WriteTarGz, extractTarGz, true},
                      {"zip", testbed::WriteZip, extractZip, false}};

TEST(Extract, TopFolderDroppedModesKept) {
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    TempDir d;
    k.write(d / "a", {
                         {"jdk-21.0.5+11-jre/", ArchiveEntry::Dir, "", "", 0755},
                         {"jdk-21.0.5+11-jre/bin/", ArchiveEntry::Dir, "", "", 0755},
                         {"jdk-21.0.5+11-jre/bin/java", ArchiveEntry::File, "#!/bin/sh\n", "", 0755},
                         {"jdk-21.0.5+11-jre/lib/modules", ArchiveEntry::File, std::string(100000, 'm'), "", 0444},
                         {"jdk-21.0.5+11-jre/legal/", ArchiveEntry::Dir, "", "", 0755},
                         {"jdk-21.0.5+11-jre/lib/jspawnhelper", ArchiveEntry::File, "x", "", 0777},
                         {"jdk-21.0.5+11-jre/lib/tzdb.dat", ArchiveEntry::File, "t", "", 0666},
                         {"jdk-21.0.5+11-jre/lib/jexec", ArchiveEntry::File, "x", "", 0571},
                         {"NOTICE", ArchiveEntry::File, "beside the top folder", "", 0644},
                     });
    fs::path target = d / "runtime" / "temurin-21";
    auto r = k.extract(d / "a", target);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(ReadAll(target / "bin" / "java"), "#!/bin/sh\n");
    EXPECT_EQ(ReadAll(target / "lib" / "modules"), std::string(100000, 'm'));
    EXPECT_TRUE(fs::is_directory(target / "legal"));
    EXPECT_FALSE(fs::exists(target / "jdk-21.0.5+11-jre"));
    EXPECT_FALSE(fs::exists(target / "NOTICE"));
    EXPECT_FALSE(fs::exists(d / "runtime" / "NOTICE"));
    // The entry's permission bits plus owner read and write, less group and world write.
    auto mode = [&](const char* rel) { return fs::status(target / rel).permissions() & fs::perms::all; };
    EXPECT_EQ(mode("bin/java"), static_cast<fs::perms>(0755));
    EXPECT_EQ(mode("lib/modules"), static_cast<fs::perms>(0644));
    EXPECT_EQ(mode("lib/jspawnhelper"), static_cast<fs::perms>(0755));
    EXPECT_EQ(mode("lib/tzdb.dat"), static_cast<fs::perms>(0644));
    EXPECT_EQ(mode("lib/jexec"), static_cast<fs::perms>(0751));
  }
}

// Names that climb out, absolute names, and links that point outside or that later entries try to
// pass through: everything lands inside the target or nowhere.
TEST(Extract, NothingWrittenOutside) {
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    TempDir d;
    fs::path target = d / "runtime" / "temurin-21";
    fs::path outsideDir = d / "outside";
    fs::create_directories(outsideDir);
    testing::WriteAll(d / "victim.txt", "untouched");
    const std::string t = "jdk/";
    std::vector<ArchiveEntry> entries = {
        {t, ArchiveEntry::Dir, "", "", 0755},
        {t + "bin/java", ArchiveEntry::File, "J", "", 0755},
        {t + "../../escape.txt", ArchiveEntry::File, "climbed", "", 0644},
        {t + "lib/../../../up.txt", ArchiveEntry::File, "climbed", "", 0644},
        {"../../../../../../../../tmp-escape/x.txt", ArchiveEntry::File, "climbed", "", 0644},
        {(d / "abs.txt").string(), ArchiveEntry::File, "absolute", "", 0644},
        // A link straight outside, then an entry through it.
        {t + "out", ArchiveEntry::Link, "", outsideDir.string(), 0777},
        {t + "out/pwned.txt", ArchiveEntry::File, "through a link", "", 0644},
        {t + "up", ArchiveEntry::Link, "", "../../../outside", 0777},
        {t + "up/pwned2.txt", ArchiveEntry::File, "through a link", "", 0644},
        // Links to their own folder, then one that stays inside when read where it is named but
        // climbs out from where it really lands, then an entry through all of them.
        {t + "a/", ArchiveEntry::Dir, "", "", 0755},
        {t + "a/s1", ArchiveEntry::Link, "", ".", 0777},
        {t + "a/s1/s2", ArchiveEntry::Link, "", ".", 0777},
        {t + "a/s1/s2/esc", ArchiveEntry::Link, "", "../../../outside", 0777},
        {t + "a/s1/s2/esc/pwned3.txt", ArchiveEntry::File, "through links", "", 0644},
        // A link standing where a later file is written: the file must not follow it.
        {t + "victim", ArchiveEntry::Link, "", (d / "victim.txt").string(), 0777},
        {t + "victim", ArchiveEntry::File, "replaced", "", 0644},
        // A harmless link inside.
        {t + "lib/libjli.so", ArchiveEntry::File, "elf", "", 0755},
        {t + "bin/libjli.so", ArchiveEntry::Link, "", "../lib/libjli.so", 0777},
    };
    k.write(d / "evil", entries);
    auto r = k.extract(d / "evil", target);
    // A ZIP's link entries are files, so the entries "through" them have a file as parent folder.
    if (k.links) {
      ASSERT_TRUE(r) << r.error().Message();
    }

    EXPECT_EQ(ReadAll(target / "bin" / "java"), "J");
    EXPECT_EQ(ReadAll(d / "victim.txt"), "untouched");
    EXPECT_TRUE(fs::is_empty(outsideDir));
    EXPECT_FALSE(fs::exists("/tmp-escape"));
    for (const auto& p : walk(d.path())) {
      if (p == d / "evil" || p == d / "victim.txt" || p == outsideDir || p == d / "runtime") continue;
      EXPECT_TRUE(p == target || inside(p, target)) << "written outside: " << p;
    }
    // No link inside leads outside.
    for (const auto& p : walk(target)) {
      if (!fs::is_symlink(fs::symlink_status(p))) continue;
      fs::path resolved = fs::weakly_canonical(p);
      EXPECT_TRUE(inside(resolved, fs::weakly_canonical(target))) << p << " -> " << resolved;
    }
  }
}

// A link that stays inside when read as text but not when walked (x1/x2/x3/x4/s is x1, so three ".."
// after it climb out of the runtime), aimed at the marker's temporary file: neither the link nor the
// marker written afterwards may reach outside.
TEST(Extract, LinksAreWalkedAsTheSystemWalksThem) {
  TempDir d;
  fs::path target = d / "runtime" / "temurin-21";
  fs::create_directories(d / "outside");
  testing::WriteAll(d / "victim.txt", "untouched");
  testbed::WriteTarGz(d / "evil.tar.gz",
                      {
                          {"jdk/x1/x2/x3/x4/", ArchiveEntry::Dir, "", "", 0755},
                          {"jdk/x1/x2/x3/x4/s", ArchiveEntry::Link, "", "../../..", 0777},
                          {"jdk/esc", ArchiveEntry::Link, "", "x1/x2/x3/x4/s/../../../outside", 0777},
                          {"jdk/esc/pwned.txt", ArchiveEntry::File, "through links", "", 0644},
                          {"jdk/.complete.tmp", ArchiveEntry::Link, "", "x1/x2/x3/x4/s/../../../victim.txt", 0777},
                          // Through a link that itself stays inside.
                          {"jdk/x1/x2/x3/x4/s2", ArchiveEntry::Link, "", "s/x2", 0777},
                          {"jdk/bin/java", ArchiveEntry::File, "J", "", 0755},
                      });
  auto r = extractTarGz(d / "evil.tar.gz", target);
  ASSERT_TRUE(r) << r.error().Message();
  // What the installer writes once the archive is unpacked.
  ASSERT_TRUE(platform::WriteFileAtomic(target / ".complete", "jdk-21.0.5+11", 0644));

  EXPECT_EQ(ReadAll(d / "victim.txt"), "untouched");
  EXPECT_TRUE(fs::is_empty(d / "outside"));
  EXPECT_EQ(ReadAll(target / ".complete"), "jdk-21.0.5+11");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target / ".complete")));
  EXPECT_EQ(ReadAll(target / "bin" / "java"), "J");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(target / "x1/x2/x3/x4/s")));
  // The refused link leaves a plain folder for the entry below it.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target / "esc")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "x1/x2/x3/x4/s2")));
  for (const auto& p : walk(target)) {
    if (!fs::is_symlink(fs::symlink_status(p))) continue;
    fs::path resolved = fs::weakly_canonical(p);
    EXPECT_TRUE(inside(resolved, fs::weakly_canonical(target))) << p << " -> " << resolved;
  }
}

TEST(Extract, TarLinksInsideAreMade) {
  TempDir d;
  testbed::WriteTarGz(d / "a", {
                                   {"jdk/lib/libjli.so", ArchiveEntry::File, "elf", "", 0755},
                                   {"jdk/bin/libjli.so", ArchiveEntry::Link, "", "../lib/libjli.so", 0777},
                               });
  ASSERT_TRUE(extractTarGz(d / "a", d / "t"));
  ASSERT_TRUE(fs::is_symlink(d / "t" / "bin" / "libjli.so"));
  EXPECT_EQ(fs::read_symlink(d / "t" / "bin" / "libjli.so"), "../lib/libjli.so");
  EXPECT_EQ(ReadAll(d / "t" / "bin" / "libjli.so"), "elf");
}

TEST(Extract, DamagedArchivesFail) {
  TempDir d;
  std::vector<ArchiveEntry> entries = {{"jdk/lib/modules", ArchiveEntry::File, std::string(300000, 'x'), "", 0644}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    k.write(d / "whole", entries);
    std::string bytes = ReadAll(d / "whole");
    testing::WriteAll(d / "cut", bytes.substr(0, bytes.size() / 2));
    EXPECT_FALSE(k.extract(d / "cut", d / "t"));
    testing::WriteAll(d / "junk", "this is not an archive at all");
    EXPECT_FALSE(k.extract(d / "junk", d / "t"));
    EXPECT_FALSE(k.extract(d / "missing", d / "t"));
  }
}

}  // namespace
}  // namespace ovl::java
