/*
 * Runs the file helpers against real directories and checks both the returned result and what is
 * left on disk. A test that touches the disk makes its own TempDir, plants files, links or folders
 * there, calls the helper, and then reads the paths back. The atomic writer's temporary sits
 * beside the target under the same name plus ".tmp", so the tests plant that path beforehand or
 * look for it afterwards. Unnamed files go through create, write, link and close, and those tests
 * skip where the system reports ErrNoUnnamedFiles.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/fs.h"
#include "support/tempdir.h"

namespace ovl::platform {
namespace {

using testing::TempDir;

TEST(Files, AtomicWriteReplacesWholeFileWithMode) {
  TempDir dir;
  auto p = dir / "f.json";
  // The old text is longer than "new", so overwriting in place without truncating would leave a
  // tail and fail the comparison.
  testing::WriteAll(p, "old contents that are longer");
  testing::WriteAll(dir / "f.json.tmp", "stale temporary");
  // With every permission bit set on the stale temporary, reusing it with its old mode would show
  // up in the 0600 check below.
  std::filesystem::permissions(dir / "f.json.tmp", std::filesystem::perms::all);
  ASSERT_TRUE(WriteFileAtomic(p, "new", 0600));
  EXPECT_EQ(testing::ReadAll(p), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "f.json.tmp"));
  EXPECT_EQ(FileMode(p).value(), 0600u);
}

// A link planted where the temporary file goes is replaced, never written through.
TEST(Files, AtomicWriteDoesNotFollowAPlantedLink) {
  TempDir dir;
  std::filesystem::create_directories(dir / "game");
  testing::WriteAll(dir / "victim", "outside the game directory");
  std::filesystem::create_symlink(dir / "victim", dir / "game" / "options.txt.tmp");
  ASSERT_TRUE(WriteFileAtomic(dir / "game" / "options.txt", "new", 0644));
  EXPECT_EQ(testing::ReadAll(dir / "victim"), "outside the game directory");
  EXPECT_EQ(testing::ReadAll(dir / "game" / "options.txt"), "new");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "game" / "options.txt"));
  // symlink_status looks at the name itself, so even a dangling link left behind would count as
  // existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "game" / "options.txt.tmp")));
}

TEST(Files, CreateFreshDoesNotFollowAPlantedLink) {
  TempDir dir;
  std::filesystem::create_directories(dir / "game");
  testing::WriteAll(dir / "victim", "outside the game directory");
  std::filesystem::create_symlink(dir / "victim", dir / "game" / "fresh");
  auto f = CreateFresh(dir / "game" / "fresh", 0600);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE(f->WriteAll("fresh"));
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(testing::ReadAll(dir / "victim"), "outside the game directory");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "game" / "fresh"));
  EXPECT_EQ(testing::ReadAll(dir / "game" / "fresh"), "fresh");
}

TEST(Files, FailedRenameLeavesTargetUnchanged) {
  TempDir dir;
  auto p = dir / "target";
  std::filesystem::create_directories(p / "child");  // a non-empty directory cannot be renamed over
  auto r = WriteFileAtomic(p, "data", 0644);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::is_directory(p / "child"));
  // The failure path has to remove the temporary as well, not just leave the target alone.
  EXPECT_FALSE(std::filesystem::exists(dir / "target.tmp"));
}

TEST(Files, FullDiskNamesTheFileAndSaysSo) {
  struct row {
    int code;
    const char* want;
    bool full;
  } rows[] = {
      {ENOSPC, "write /g/mods/a.jar.part: the disk is full", true},
      {EDQUOT, "write /g/mods/a.jar.part: the disk is full", true},
      {EIO, "write /g/mods/a.jar.part: input/output error", false},
  };
  // ENOSPC and EDQUOT share one wording and both match ErrDiskFull, while EIO keeps its own text
  // and must not match.
  for (const row& r : rows) {
    Error e = MakePathError("write", "/g/mods/a.jar.part", r.code);
    EXPECT_EQ(e.Message(), r.want);
    EXPECT_EQ(is(e, ErrDiskFull), r.full) << r.want;
    EXPECT_FALSE(is(e, ErrNotExist));
  }
}

TEST(Files, ReadMissingIsNotExist) {
  TempDir dir;
  auto r = ReadFile(dir / "absent");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrNotExist));
  EXPECT_NE(r.error().Message().find("no such file or directory"), std::string::npos);
}


TEST(UnnamedFile, ShowsInItsFolderOnlyOnceLinked) {
  TempDir dir;
  auto f = File::CreateUnnamed(dir / "named", 0640);
  // Only this one error skips the test; any other failure is caught by the assertion that follows.
  if (!f && is(f.error(), ErrNoUnnamedFiles)) GTEST_SKIP() << f.error().Message();
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE(f->WriteAll("verified bytes"));
  // The bytes are written, yet the folder has no entry: the path given at creation takes effect
  // only through Link.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  ASSERT_TRUE(f->Link(dir / "named"));
  // A name that is taken stays as it was.
  testing::WriteAll(dir / "taken", "older");
  auto again = f->Link(dir / "taken");
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrExist));
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(testing::ReadAll(dir / "named"), "verified bytes");
  EXPECT_EQ(testing::ReadAll(dir / "taken"), "older");
  // Created with 0640, so others get nothing. The group bits are left out of the check because a
  // umask may clear them.
  EXPECT_EQ(std::filesystem::status(dir / "named").permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
}

TEST(UnnamedFile, DroppedUnlinkedLeavesNothingAndMissingFolderIsNotExist) {
  TempDir dir;
  {
    // The inner scope destroys the file before the folder is examined.
    auto f = File::CreateUnnamed(dir / "never");
    if (!f && is(f.error(), ErrNoUnnamedFiles)) GTEST_SKIP() << f.error().Message();
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->WriteAll("never named"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  auto missing = File::CreateUnnamed(dir / "no" / "such" / "file");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotExist)) << missing.error().Message();
  // Its errors name the file it was meant to become.
  EXPECT_NE(missing.error().Message().find("/no/such/file"), std::string::npos) << missing.error().Message();
}

}  // namespace
}  // namespace ovl::platform
