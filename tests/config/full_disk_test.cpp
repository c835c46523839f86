// Saving the settings and the accounts on a full disk (a small tmpfs): the save fails naming the
// file and saying the disk is full, the old file stays as it was, and no temporary file is left.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "config/config.h"
#include "platform/fs.h"
#include "support/smalldisk.h"
#include "support/tempdir.h"

namespace ovl::config {
namespace {

namespace fs = std::filesystem;
using ovl::testing::ReadAll;
using ovl::testing::SmallDisk;

TEST(FullDisk, SaveKeepsTheOldFile) {
  SmallDisk disk(256 << 10);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Refused();
  Store store{disk / "cfg"};

  Settings oldSettings = DefaultSettings(), newSettings = oldSettings;
  oldSettings.GameDir = "/games/old";
  newSettings.GameDir = "/games/new";
  newSettings.JavaPath = "/opt/java/bin/java";
  Accounts oldAccounts, newAccounts;
  oldAccounts.Accounts = {Session{"c1", "a1", "one@x.test", "p1", "One", "https://auth.test/a"}};
  oldAccounts.Active = "p1";
  newAccounts = oldAccounts;
  newAccounts.Put(Session{"c2", "a2", "two@x.test", "p2", "Two", "https://auth.test/a"});
  newAccounts.Active = "p2";

  struct row {
    const char* file;
    std::function<Result<void>()> saveOld, saveNew;
    unsigned mode;
  } rows[] = {
      {"settings.json", [&] { return store.SaveSettings(oldSettings); },
       [&] { return store.SaveSettings(newSettings); }, 0644},
      {"session.json", [&] { return store.SaveAccounts(oldAccounts); }, [&] { return store.SaveAccounts(newAccounts); },
       0600},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.file);
    const fs::path file = store.Dir / r.file;
    disk.Unfill();
    ASSERT_TRUE(r.saveOld());
    const std::string before = ReadAll(file);

    ASSERT_TRUE(disk.LeaveFree(0));
    auto failed = r.saveNew();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "write " + file.string() + ".tmp: the disk is full");
    EXPECT_TRUE(is(failed.error(), platform::ErrDiskFull));
    EXPECT_EQ(ReadAll(file), before);
    EXPECT_EQ(platform::FileMode(file).value(), r.mode);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

    disk.Unfill();
    ASSERT_TRUE(r.saveNew());
    EXPECT_NE(ReadAll(file), before);
    EXPECT_EQ(platform::FileMode(file).value(), r.mode);
  }
  auto settings = store.LoadSettings();
  EXPECT_FALSE(settings.Err);
  EXPECT_EQ(settings.Value, newSettings);
  auto accounts = store.LoadAccounts();
  EXPECT_FALSE(accounts.Err);
  EXPECT_EQ(accounts.Value.Accounts, newAccounts.Accounts);
}

}  // namespace
}  // namespace ovl::config
