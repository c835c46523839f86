#include "install/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "install/icon.h"
#include "platform/appsentry.h"
#include "platform/fileinfo.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "install/print_entry.h"
#include "support/tempdir.h"


namespace ovl::install {
namespace {

namespace fs = std::filesystem;
using platform::EntryValue;
using ::testing::HasSubstr;
using testing::ReadAll;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteAll;

// A user of our own: home, data and configuration folders all inside a temporary folder.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest()
      : home_("HOME", (tmp_ / "home").c_str()), data_("XDG_DATA_HOME", nullptr), config_("XDG_CONFIG_HOME", nullptr) {
    fs::create_directories(tmp_ / "home");
    auto l = DefaultLayout();
    EXPECT_TRUE(l) << l.error().Message();
    if (l) layout_ = *l;
    downloaded_ = tmp_ / "Downloads" / "orvessa-launcher";
    WriteAll(downloaded_, "launcher build one");
  }

  fs::path home() const { return tmp_ / "home"; }

  std::vector<EntryValue> entry() const {
    auto v = platform::ReadAppsEntry(layout_.UninstallKey);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : std::vector<EntryValue>{};
  }

  std::string entryText(const std::string& name) const {
    for (const auto& v : entry())
      if (v.Name == name) return std::get<std::string>(v.Value);
    return "<missing>";
  }

  uint32_t entryNumber(const std::string& name) const {
    for (const auto& v : entry())
      if (v.Name == name) return std::get<uint32_t>(v.Value);
    return 99999999;
  }

  TempDir tmp_;
  ScopedEnv home_, data_, config_;
  Layout layout_;
  fs::path downloaded_;
};

// desktop-file-validate's verdict on a desktop entry: empty when it has nothing to say.
std::string validate(const fs::path& entry) {
  auto r = platform::RunCombined({}, {.Program = "desktop-file-validate", .Args = {entry.string()}});
  if (!r) return "cannot run desktop-file-validate: " + r.error().Message();
  if (!r->Status.Success()) return r->Output.empty() ? r->Status.String() : r->Output;
  return r->Output;
}

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (n.ends_with(".new") || n.find(".old") != std::string::npos || n.ends_with(".failed")) out.push_back(n);
  }
  return out;
}

TEST_F(InstallTest, DefaultLayoutUsesTheUsersFolders) {
  EXPECT_EQ(layout_.Dir, home() / ".local/share/orvessa-launcher");
  EXPECT_EQ(layout_.Exe(), home() / ".local/share/orvessa-launcher/orvessa-launcher");
  EXPECT_EQ(layout_.StartMenuLink, home() / ".local/share/applications/orvessa-launcher.desktop");
  EXPECT_EQ(layout_.DesktopLink, home() / "Desktop/orvessa-launcher.desktop");
  EXPECT_EQ(layout_.UninstallKey, "orvessa-launcher");
  EXPECT_EQ(layout_.DisplayName, "Orvessa Launcher");
  EXPECT_EQ(layout_.Publisher, "Orvessa OV");
  EXPECT_FALSE(layout_.MakeShortcut);
}

TEST_F(InstallTest, DefaultLayoutFollowsDataHomeAndTheDesktopSetting) {
  ScopedEnv data("XDG_DATA_HOME", (tmp_ / "data").c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (tmp_ / "config").c_str());
  WriteAll(tmp_ / "config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  auto l = DefaultLayout();
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Dir, tmp_ / "data/orvessa-launcher");
  EXPECT_EQ(l->StartMenuLink, tmp_ / "data/applications/orvessa-launcher.desktop");
  EXPECT_EQ(l->DesktopLink, home() / "Schreibtisch/orvessa-launcher.desktop");

  // A relative data home is ignored, as the base-directory rules say.
  ScopedEnv relative("XDG_DATA_HOME", "data");
  l = DefaultLayout();
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Dir, home() / ".local/share/orvessa-launcher");
}

TEST_F(InstallTest, DesktopFolderFallsBackWhenXdgUserDirIsMissing) {
  WriteAll(home() / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  fs::create_directories(tmp_ / "emptybin");
  ScopedEnv path("PATH", (tmp_ / "emptybin").c_str());
  auto l = DefaultLayout();
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->DesktopLink, home() / "Desktop/orvessa-launcher.desktop");
}

TEST_F(InstallTest, InstallCopiesTheLauncherAndMakesShortcutsAndEntry) {
  ASSERT_FALSE(layout_.Installed());
  auto r = layout_.Install(downloaded_, true, "1.3.1");
  ASSERT_TRUE(r) << r.error().Message();

  EXPECT_EQ(ReadAll(layout_.Exe()), "launcher build one");
  EXPECT_FALSE(SameFile(downloaded_, layout_.Exe()));
  auto mode = platform::FileMode(layout_.Exe());
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode & 0100, 0100u) << "the installed launcher must be executable";
  EXPECT_THAT(leftovers(layout_.Dir), ::testing::IsEmpty());
  EXPECT_TRUE(fs::is_regular_file(layout_.Icon()));
  EXPECT_TRUE(layout_.Installed());

  const std::string exe = layout_.Exe().string();
  std::vector<EntryValue> want = {
      {"DisplayName", std::string("Orvessa Launcher")},
      {"DisplayVersion", std::string("1.3.1")},
      {"Publisher", std::string("Orvessa OV")},
      {"DisplayIcon", exe + ",0"},
      {"InstallLocation", layout_.Dir.string()},
      {"UninstallString", "\"" + exe + "\" --uninstall"},
      {"QuietUninstallString", "\"" + exe + "\" --uninstall --quiet"},
      {"NoModify", 1u},
      {"NoRepair", 1u},
      {"EstimatedSize", 0u},
  };
  EXPECT_EQ(entry(), want);

  for (const auto& link : {layout_.StartMenuLink, layout_.DesktopLink}) {
    std::string text = ReadAll(link);
    EXPECT_THAT(text, HasSubstr("\nName=Orvessa Launcher\n")) << link;
    EXPECT_THAT(text, HasSubstr("\nComment=Play on the Orvessa roleplay server\n"));
    EXPECT_THAT(text, HasSubstr("\nExec=\"" + exe + "\"\n"));
    EXPECT_THAT(text, HasSubstr("\nPath=" + layout_.Dir.string() + "\n"));
    EXPECT_THAT(text, HasSubstr("\nIcon=" + layout_.Icon().string() + "\n"));
    EXPECT_EQ(validate(link), "");
  }
}

TEST_F(InstallTest, StateReportsTheInstallation) {
  State before = layout_.State(downloaded_);
  EXPECT_EQ(before, (State{true, false, false, layout_.Dir.string(), downloaded_.string(), ""}));
  ASSERT_TRUE(layout_.Install(downloaded_, false, "1.3.1"));
  EXPECT_EQ(layout_.State(downloaded_), (State{true, true, false, layout_.Dir.string(), downloaded_.string(), ""}));
  // The installed copy started under another name (a link) is still the installed copy.
  fs::create_symlink(layout_.Exe(), tmp_ / "link");
  State running = layout_.State(tmp_ / "link");
  EXPECT_TRUE(running.Running);
  EXPECT_EQ(
      json::Dump(ToJSON(running), -1),
      "{\"supported\":true,\"installed\":true,\"running\":true,\"dir\":" + json::Json(layout_.Dir.string()).dump() +
          ",\"exe\":" + json::Json((tmp_ / "link").string()).dump() + ",\"reason\":\"\"}");
}

TEST_F(InstallTest, InstalledNeedsBothTheExecutableAndTheEntry) {
  ASSERT_TRUE(layout_.Install(downloaded_, false, "1.3.1"));
  ASSERT_TRUE(platform::DeleteAppsEntry(layout_.UninstallKey));
  EXPECT_FALSE(layout_.Installed());
  ASSERT_TRUE(layout_.registerEntry("1.3.1"));
  EXPECT_TRUE(layout_.Installed());
  fs::remove(layout_.Exe());
  EXPECT_FALSE(layout_.Installed());
}

TEST_F(InstallTest, InstallWithoutDesktopLeavesAnExistingDesktopShortcut) {
  WriteAll(layout_.DesktopLink, "the user's own");
  ASSERT_TRUE(layout_.Install(downloaded_, false, "1.3.1"));
  EXPECT_TRUE(fs::exists(layout_.StartMenuLink));
  EXPECT_EQ(ReadAll(layout_.DesktopLink), "the user's own");

  fs::remove(layout_.DesktopLink);
  ASSERT_TRUE(layout_.Install(downloaded_, false, "1.3.1"));
  EXPECT_FALSE(fs::exists(layout_.DesktopLink));
}

TEST_F(InstallTest, InstallFromTheInstalledCopyRepairsWithoutCopying) {
  ASSERT_TRUE(layout_.Install(downloaded_, true, "1.3.1"));
  fs::create_hard_link(layout_.Exe(), tmp_ / "same-inode");
  fs::remove(layout_.StartMenuLink);
  fs::remove(layout_.DesktopLink);
  fs::remove(layout_.Icon());
  ASSERT_TRUE(platform::DeleteAppsEntry(layout_.UninstallKey));

  auto r = layout_.Install(layout_.Exe(), true, "1.3.2");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(SameFile(tmp_ / "same-inode", layout_.Exe())) << "the installed file was replaced";
  EXPECT_THAT(leftovers(layout_.Dir), ::testing::IsEmpty());
  EXPECT_EQ(validate(layout_.StartMenuLink), "");
  EXPECT_EQ(validate(layout_.DesktopLink), "");
  EXPECT_TRUE(fs::exists(layout_.Icon()));
  EXPECT_EQ(entryText("DisplayVersion"), "1.3.2");
  EXPECT_TRUE(layout_.Installed());
}

TEST_F(InstallTest, ReinstallReplacesTheInstalledCopyAsideAndCleansUp) {
  ASSERT_TRUE(layout_.Install(downloaded_, false, "1.3.1"));
  // The previous file keeps its contents (a running copy's image is never written into).
  fs::create_hard_link(layout_.Exe(), tmp_ / "previous");
  WriteAll(layout_.Exe().string() + ".old.1700000000000000000", "stale aside copy");
  WriteAll(layout_.Exe().string() + ".failed", "rolled back build");
  auto newer = tmp_ / "Downloads" / "newer";
  WriteAll(newer, "launcher build two");

  auto r = layout_.Install(newer, false, "1.4.0");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(layout_.Exe()), "launcher build two");
  EXPECT_EQ(ReadAll(tmp_ / "previous"), "launcher build one");
  EXPECT_THAT(leftovers(layout_.Dir), ::testing::IsEmpty());
  EXPECT_EQ(entryText("DisplayVersion"), "1.4.0");
}

TEST_F(InstallTest, EstimatedSizeIsWholeKibibytes) {
  struct Case {
    uintmax_t bytes;
    uint32_t kib;
  } cases[] = {{15'000'000, 14648}, {1023, 0}, {1024, 1}, {2047, 1}, {0, 0}};
  fs::create_directories(layout_.Dir);
  for (const auto& c : cases) {
    WriteAll(layout_.Exe(), "");
    fs::resize_file(layout_.Exe(), c.bytes);
    ASSERT_TRUE(layout_.registerEntry("1.3.1"));
    EXPECT_EQ(entryNumber("EstimatedSize"), c.kib) << c.bytes << " bytes";
  }
  fs::remove(layout_.Exe());
  ASSERT_TRUE(layout_.registerEntry("1.3.1"));
  EXPECT_EQ(entryNumber("EstimatedSize"), 0u) << "a missing executable";
}

TEST_F(InstallTest, InstalledFifteenMillionByteLauncherIsListedAt14648KiB) {
  WriteAll(downloaded_, std::string(15'000'000, 'x'));
  ASSERT_TRUE(layout_.Install(downloaded_, false, "1.3.1"));
  EXPECT_EQ(entryNumber("EstimatedSize"), 14648u);
}

TEST_F(InstallTest, UninstallTwiceSucceedsBothTimes) {
  ASSERT_TRUE(layout_.Install(downloaded_, true, "1.3.1"));
  auto r = layout_.Uninstall(downloaded_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(fs::exists(layout_.Dir));
  EXPECT_FALSE(fs::exists(layout_.StartMenuLink));
  EXPECT_FALSE(fs::exists(layout_.DesktopLink));
  EXPECT_FALSE(platform::AppsEntryExists(layout_.UninstallKey));
  EXPECT_FALSE(fs::exists(home() / ".local/share/orvessa-installed-apps")) << "the emptied entry folder stays";
  EXPECT_FALSE(layout_.Installed());
  EXPECT_EQ(ReadAll(downloaded_), "launcher build one") << "the copy uninstalled from is not the installation";
  // The applications menu folder is shared with other programs.
  EXPECT_TRUE(fs::is_directory(layout_.StartMenuLink.parent_path()));

  r = layout_.Uninstall(downloaded_);
  EXPECT_TRUE(r) << r.error().Message();
}

TEST_F(InstallTest, UninstallFromTheInstalledCopyWhileItRuns) {
  // A real program runs from the installed folder while it is uninstalled.
  WriteAll(downloaded_, ReadAll("/bin/sleep"));
  ASSERT_TRUE(layout_.Install(downloaded_, true, "1.3.1"));
  auto running = platform::Process::Start({.Program = layout_.Exe(), .Args = {"60"}});
  ASSERT_TRUE(running) << running.error().Message();

  auto r = layout_.Uninstall(layout_.Exe());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(fs::exists(layout_.Dir));
  EXPECT_FALSE(fs::exists(layout_.StartMenuLink));
  EXPECT_FALSE(platform::AppsEntryExists(layout_.UninstallKey));

  ASSERT_TRUE(running->Kill());
  auto st = running->Wait();
  ASSERT_TRUE(st);
  EXPECT_NE(st->Signal, 0) << "the program ended on its own: " << st->String();
}

TEST_F(InstallTest, UninstallTriesEveryStepAndJoinsTheFailures) {
  ASSERT_TRUE(layout_.Install(downloaded_, true, "1.3.1"));
  // Shortcuts that cannot be deleted: folders with something inside.
  for (const auto& link : {layout_.StartMenuLink, layout_.DesktopLink}) {
    fs::remove(link);
    WriteAll(link / "keep", "x");
  }
  auto r = layout_.Uninstall(downloaded_);
  ASSERT_FALSE(r);
  std::string msg = r.error().Message();
  EXPECT_EQ(msg, "remove " + layout_.StartMenuLink.string() + ": is a directory\nremove " +
                     layout_.DesktopLink.string() + ": is a directory");
  EXPECT_EQ(r.error().Unwrap().size(), 2u);
  EXPECT_FALSE(platform::AppsEntryExists(layout_.UninstallKey));
  EXPECT_FALSE(fs::exists(layout_.Dir));
}

TEST_F(InstallTest, UninstallRefusesAFolderThatIsNotOfItsOwn) {
  fs::create_directories(tmp_ / "home/keepme");
  WriteAll(tmp_ / "home/keepme/file", "x");
  for (const fs::path& dir : {fs::path(), fs::path("relative"), fs::path("/")}) {
    Layout l = layout_;
    l.Dir = dir;
    auto r = l.Uninstall(downloaded_);
    ASSERT_FALSE(r) << dir;
    EXPECT_THAT(r.error().Message(), HasSubstr("is not one to remove"));
  }
  EXPECT_TRUE(fs::exists(tmp_ / "home/keepme/file"));
}

TEST_F(InstallTest, RefreshOnlyFromTheInstalledCopy) {
  ASSERT_TRUE(layout_.Install(downloaded_, false, "1.3.1"));
  auto entryFile = home() / ".local/share/orvessa-installed-apps/orvessa-launcher.json";
  std::string before = ReadAll(entryFile);
  ASSERT_THAT(before, HasSubstr("1.3.1"));

  ASSERT_TRUE(layout_.Refresh(downloaded_, "9.9.9"));
  EXPECT_EQ(ReadAll(entryFile), before);

  // The installed copy updated itself: a bigger file, a newer version.
  WriteAll(layout_.Exe(), std::string(5000, 'y'));
  ASSERT_TRUE(layout_.Refresh(layout_.Exe(), "1.4.0"));
  EXPECT_EQ(entryText("DisplayVersion"), "1.4.0");
  EXPECT_EQ(entryNumber("EstimatedSize"), 4u);

  // Without an entry it is not installed, and refreshing does not bring the entry back.
  ASSERT_TRUE(platform::DeleteAppsEntry(layout_.UninstallKey));
  ASSERT_TRUE(layout_.Refresh(layout_.Exe(), "1.5.0"));
  EXPECT_FALSE(platform::AppsEntryExists(layout_.UninstallKey));
}

TEST_F(InstallTest, CopyFailureLeavesNoStagedFile) {
  auto r = layout_.Install(tmp_ / "missing", true, "1.3.1");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("copy the launcher: open "));
  EXPECT_TRUE(is(r.error(), platform::ErrNotExist));
  EXPECT_THAT(leftovers(layout_.Dir), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(layout_.Exe()));
  EXPECT_FALSE(fs::exists(layout_.StartMenuLink));
}

TEST_F(InstallTest, ShortcutFailureKeepsTheCopiedLauncher) {
  // A file where the applications folder belongs.
  WriteAll(layout_.StartMenuLink.parent_path(), "not a folder");
  auto r = layout_.Install(downloaded_, true, "1.3.1");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("start menu shortcut: mkdir "));
  EXPECT_EQ(ReadAll(layout_.Exe()), "launcher build one");
  EXPECT_FALSE(fs::exists(layout_.DesktopLink)) << "install goes on after a failure";
  EXPECT_FALSE(layout_.Installed());
}

TEST_F(InstallTest, MakeShortcutReplacesTheDesktopEntries) {
  struct Call {
    fs::path link, target, folder;
    std::string description;
  };
  std::vector<Call> calls;
  Layout l = layout_;
  l.MakeShortcut = [&](const fs::path& link, const fs::path& target, const fs::path& folder,
                       const std::string& description) -> Result<void> {
    calls.push_back({link, target, folder, description});
    if (link == l.DesktopLink) return Fail(Error::New("no desktop today"));
    return {};
  };
  auto r = l.Install(downloaded_, true, "1.3.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "desktop shortcut: no desktop today");
  ASSERT_EQ(calls.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[i].link, i == 0 ? l.StartMenuLink : l.DesktopLink);
    EXPECT_EQ(calls[i].target, l.Exe());
    EXPECT_EQ(calls[i].folder, l.Dir);
    EXPECT_EQ(calls[i].description, "Play on the Orvessa roleplay server");
  }
  EXPECT_FALSE(fs::exists(l.StartMenuLink));
  EXPECT_FALSE(l.Installed()) << "the entry comes after the shortcuts";
}

TEST_F(InstallTest, DesktopEntriesForAwkwardFolderNamesStayValid) {
  // Spaces, quotes, a dollar, a percent sign and a backslash in the folder name.
  Layout l = layout_;
  l.Dir = tmp_ / " Programs \"Orvessa\" $HOME 100% a\\b";
  auto r = l.Install(downloaded_, true, "1.3.1");
  ASSERT_TRUE(r) << r.error().Message();
  std::string exec =
      "\"" + tmp_.path().string() + "/ Programs \\\\\"Orvessa\\\\\" \\\\$HOME 100%% a\\\\\\\\b/orvessa-launcher\"";
  for (const auto& link : {l.StartMenuLink, l.DesktopLink}) {
    EXPECT_EQ(validate(link), "") << ReadAll(link);
    EXPECT_THAT(ReadAll(link), HasSubstr("\nExec=" + exec + "\n"));
  }
}

TEST(Icon, IsAPictureWithTransparentCorners) {
  auto png = IconPNG();
  ASSERT_TRUE(png) << png.error().Message();
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size()));
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pix(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pix.data(), 0, nullptr));
  ASSERT_EQ(image.width, static_cast<png_uint_32>(kIconSide));
  ASSERT_EQ(image.height, static_cast<png_uint_32>(kIconSide));
  auto alpha = [&](int x, int y) { return pix[(static_cast<size_t>(y) * kIconSide + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(kIconSide - 1, kIconSide - 1), 0);
  EXPECT_EQ(alpha(kIconSide / 2, kIconSide / 2), 255);
}

}  // namespace
}  // namespace ovl::install
