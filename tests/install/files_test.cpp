// The small pieces under the installation: folder membership, file identity, copying, the
// installed-programs entry store and the text form of message boxes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>

#include "install/install.h"
#include "platform/appsentry.h"
#include "platform/dialog.h"
#include "platform/fs.h"
#include "install/print_entry.h"
#include "support/tempdir.h"


namespace ovl::install {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteAll;

TEST(InDir, JudgesByPathElementsNotText) {
  struct Case {
    const char* path;
    const char* folder;
    bool in;
  } cases[] = {
      {"/opt/app/orvessa-launcher", "/opt/app", true},
      {"/opt/app", "/opt/app", true},
      {"/opt/app/", "/opt/app", true},
      {"/opt/app/x", "/opt/app/", true},
      {"/opt/app/sub/deeper/x", "/opt/app", true},
      {"/opt/app/sub/../x", "/opt/app", true},
      {"/opt/app1/orvessa-launcher", "/opt/app", false},  // a sibling whose name starts with the folder's
      {"/opt/app-old/x", "/opt/app", false},
      {"/opt/app/../app1/x", "/opt/app", false},
      {"/opt/app/..", "/opt/app", false},
      {"/opt", "/opt/app", false},
      {"/elsewhere/x", "/opt/app", false},
      {"", "/opt/app", false},
      {"/opt/app/x", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InDir(c.path, c.folder), c.in) << c.path << " in " << c.folder;
}

TEST(InDir, RelativePathsAreTakenFromTheWorkingFolder) {
  auto cwd = fs::current_path();
  EXPECT_TRUE(InDir("x/y", cwd));
  EXPECT_TRUE(InDir(cwd / "x", "."));
  EXPECT_FALSE(InDir("../x", cwd));
}

TEST(SameFile, ComparesFilesNotNames) {
  TempDir tmp;
  WriteAll(tmp / "a", "same bytes");
  WriteAll(tmp / "copy", "same bytes");
  fs::create_hard_link(tmp / "a", tmp / "hard");
  fs::create_symlink(tmp / "a", tmp / "soft");
  EXPECT_TRUE(SameFile(tmp / "a", tmp / "a"));
  EXPECT_TRUE(SameFile(tmp / "a", tmp / "hard"));
  EXPECT_TRUE(SameFile(tmp / "soft", tmp / "a"));
  EXPECT_TRUE(SameFile(tmp / "a", tmp.path() / "." / "a"));
  EXPECT_FALSE(SameFile(tmp / "a", tmp / "copy"));
  EXPECT_FALSE(SameFile(tmp / "a", tmp / "missing"));
  EXPECT_FALSE(SameFile(tmp / "missing", tmp / "missing"));
}

TEST(CopyFile, CopiesBytesIntoAnExecutableFile) {
  TempDir tmp;
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  WriteAll(tmp / "src", data);
  WriteAll(tmp / "dst", std::string(5 << 20, 'z'));  // longer: must be cut
  auto r = copyFile(tmp / "src", tmp / "dst");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(tmp / "dst"), data);
  WriteAll(tmp / "src2", "x");
  ASSERT_TRUE(copyFile(tmp / "src2", tmp / "fresh"));
  auto mode = platform::FileMode(tmp / "fresh");
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode & 0100, 0100u);
}

TEST(CopyFile, FailuresLeaveNoDestination) {
  TempDir tmp;
  auto r = copyFile(tmp / "missing", tmp / "dst");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), platform::ErrNotExist));
  EXPECT_FALSE(fs::exists(tmp / "dst"));

  // A folder opens but cannot be read: the half-made destination goes.
  fs::create_directories(tmp / "folder");
  r = copyFile(tmp / "folder", tmp / "dst");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("is a directory"));
  EXPECT_FALSE(fs::exists(tmp / "dst"));

  WriteAll(tmp / "src", "x");
  r = copyFile(tmp / "src", tmp / "no-such-folder" / "dst");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), platform::ErrNotExist));
}

class AppsEntryTest : public ::testing::Test {
 protected:
  AppsEntryTest() : data_("XDG_DATA_HOME", tmp_.path().c_str()) {}
  fs::path file(const std::string& key) const { return tmp_ / "orvessa-installed-apps" / (key + ".json"); }
  TempDir tmp_;
  ScopedEnv data_;
};

TEST_F(AppsEntryTest, ValuesKeepTheirTypesAndOrder) {
  EXPECT_FALSE(platform::AppsEntryExists("app"));
  auto e = platform::AppsEntry::Create("app");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_TRUE(platform::AppsEntryExists("app")) << "an entry exists as soon as it is created";
  ASSERT_TRUE(e->SetString("DisplayName", "Some \"App\"\n"));
  ASSERT_TRUE(e->SetNumber("EstimatedSize", 4294967295u));
  ASSERT_TRUE(e->SetString("DisplayVersion", "1"));
  ASSERT_TRUE(e->SetString("DisplayName", "Renamed"));

  using V = platform::EntryValue;
  std::vector<V> want = {
      {"DisplayName", std::string("Renamed")}, {"EstimatedSize", 4294967295u}, {"DisplayVersion", std::string("1")}};
  auto got = platform::ReadAppsEntry("app");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, want);

  // Opening an existing entry keeps its values until they are set again.
  auto again = platform::AppsEntry::Create("app");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->SetString("DisplayVersion", "2"));
  want[2].Value = std::string("2");
  EXPECT_EQ(*platform::ReadAppsEntry("app"), want);
  auto mode = platform::FileMode(file("app"));
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode & 0077, 0u) << "the entry is the user's own";
}

TEST_F(AppsEntryTest, ADamagedEntryIsNotThereAndIsRewrittenWhole) {
  for (const char* text : {"", "{", "[1,2]", "{\"a\": -1}", "{\"a\": 4294967296}", "{\"a\": 1.5}", "{\"a\": true}"}) {
    WriteAll(file("app"), text);
    EXPECT_FALSE(platform::AppsEntryExists("app")) << text;
    EXPECT_FALSE(platform::ReadAppsEntry("app")) << text;
    auto e = platform::AppsEntry::Create("app");
    ASSERT_TRUE(e) << text << ": " << e.error().Message();
    ASSERT_TRUE(e->SetNumber("NoModify", 1));
    auto got = platform::ReadAppsEntry("app");
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, (std::vector<platform::EntryValue>{{"NoModify", 1u}})) << text;
  }
}

TEST_F(AppsEntryTest, KeysAreSingleNames) {
  for (const char* key : {"", "../escape", "a/b", "..", "."}) {
    EXPECT_FALSE(platform::AppsEntry::Create(key)) << key;
    EXPECT_FALSE(platform::AppsEntryExists(key)) << key;
    EXPECT_FALSE(platform::DeleteAppsEntry(key)) << key;
  }
  EXPECT_FALSE(fs::exists(tmp_ / "escape.json"));
}

TEST_F(AppsEntryTest, DeletingAMissingEntrySaysSo) {
  auto r = platform::DeleteAppsEntry("app");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), platform::ErrNotExist));

  ASSERT_TRUE(platform::AppsEntry::Create("app"));
  ASSERT_TRUE(platform::AppsEntry::Create("other"));
  ASSERT_TRUE(platform::DeleteAppsEntry("app"));
  EXPECT_FALSE(platform::AppsEntryExists("app"));
  EXPECT_TRUE(platform::AppsEntryExists("other"));
}

// Runs the text message box over files standing in for the terminal.
struct MessageRun {
  bool answer;
  std::string shown;
};
MessageRun message(const std::string& input, bool answerable, bool question) {
  TempDir tmp;
  WriteAll(tmp / "in", input);
  std::FILE* in = std::fopen((tmp / "in").c_str(), "r");
  std::FILE* out = std::fopen((tmp / "out").c_str(), "w");
  bool a = platform::MessageOnStreams(in, out, answerable, "Orvessa Launcher", "Remove it?", question);
  std::fclose(in);
  std::fclose(out);
  return {a, ReadAll(tmp / "out")};
}

TEST(MessageBox, TextFormAnswers) {
  struct Case {
    const char* input;
    bool answerable, question, yes;
  } cases[] = {
      {"y\n", true, true, true},   {"YES\n", true, true, true},   {"  yes \r\n", true, true, true},
      {"Yes", true, true, true},   {"n\n", true, true, false},    {"\n", true, true, false},
      {"", true, true, false},     {"yess\n", true, true, false}, {"no\ny\n", true, true, false},
      {"y\n", false, true, false}, {"", false, false, true},      {"n\n", true, false, true},
  };
  for (const auto& c : cases) {
    auto run = message(c.input, c.answerable, c.question);
    EXPECT_EQ(run.answer, c.yes) << "input " << ::testing::PrintToString(std::string(c.input)) << " answerable "
                                 << c.answerable << " question " << c.question;
    EXPECT_THAT(run.shown, ::testing::StartsWith("Orvessa Launcher: Remove it?\n"));
    EXPECT_EQ(run.shown.find("[y/N]") != std::string::npos, c.question && c.answerable);
  }
}

}  // namespace
}  // namespace ovl::install
