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
  testing::WriteAll(p, "old contents that are longer");
  testing::WriteAll(dir / "f.json.tmp", "stale temporary");
  std::filesystem::permissions(dir / "f.json.tmp", std::filesystem::perms::all);
  ASSERT_TRUE(WriteFileAtomic(p, "new", 0600));
  EXPECT_EQ(testing::ReadAll(p), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "f.json.tmp"));
  EXPECT_EQ(FileMode(p).value(), 0600u);
}

TEST(Files, FailedRenameLeavesTargetUnchanged) {
  TempDir dir;
  auto p = dir / "target";
  std::filesystem::create_directories(p / "child");  // a non-empty directory cannot be renamed over
  auto r = WriteFileAtomic(p, "data", 0644);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::is_directory(p / "child"));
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

}  // namespace
}  // namespace ovl::platform
