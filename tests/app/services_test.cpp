// The settings screen and side panels through App against the test world: when saving is allowed
// and what it forgets, the dialogs and openers, and the head pictures with their cache.
#include <gtest/gtest.h>

#include <fstream>

#include "app/app.h"
#include "base/base64.h"
#include "support/fakegame.h"
#include "support/recording_shell.h"
#include "support/tempdir.h"
#include "support/world.h"
#include "world/pack_side.h"
#include "world/status_side.h"

namespace ovl::app {
namespace {

namespace fs = std::filesystem;
using ovl::testing::ReadAll;
using ovl::testing::ScopedEnv;
using ovl::testing::SharedWorld;
using ovl::testing::TempDir;
using ovl::testing::WaitUntil;

// This is registered during static initialisation, so it is in place before main runs the tests.
// GoogleTest takes ownership of the raw pointer, and nothing here deletes it. Both fixtures of
// this file are named, since both work on the one shared world.
const auto* const worldEnv =
    ::testing::AddGlobalTestEnvironment(new ovl::testing::WorldEnvironment({"ServicesTest", "SkinHeadTest"}));

// Each test has its own directory, store, shell and App, while the world is shared and has to be
// reset around it. Members are destroyed in reverse order, so the App goes first and the temporary
// directory last.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SharedWorld().Reset();
    start();
  }
  // GoogleTest also calls this after a failed ASSERT has left the test early, so faults set by a
  // broken test do not reach the next one.
  void TearDown() override {
    SharedWorld().Reset();
    if (app) app->join();
  }
  // A test may call this again for another manifest URL. The old App is joined before it is
  // replaced, and the store stays, so what was saved earlier is still on disk. The default URL
  // does not lead to the world; a test that loads a pack passes the world's own.
  void start(const std::string& manifestURL = "https://pack.example/manifest.json") {
    if (app) app->join();
    settings = config::DefaultSettings();
    settings.GameDir = (tmp / "game").string();
    settings.ManifestURL = manifestURL;
    shell = std::make_shared<RecordingShell>();
    app = std::make_unique<App>(store, settings, "");
    // The shell holds a plain pointer to the App, which has to be set before startup receives the
    // shell.
    shell->app = app.get();
    app->startup(Context(), shell);
  }
  bool hasLine(const std::string& source, const std::string& text) { return HasConsoleLine(*app, source, text); }

  TempDir tmp;
  config::Store store{tmp / "cfg"};
  config::Settings settings;
  std::shared_ptr<RecordingShell> shell;
  std::unique_ptr<App> app;
};

TEST_F(ServicesTest, SaveSettingsNormalisesChecksAndForgetsTheManifestWhenItMoved) {
  pack::Manifest m;
  m.PackVersion = "1";
  // The manifest is planted without any loading, so a null pointer later can only mean that a save
  // dropped it.
  AppPeer::setManifest(*app, m);

  config::Settings s = settings;
  // Zero is replaced by 6144, both in the returned settings and in the stored ones.
  s.MemoryMB = 0;
  auto saved = app->SaveSettings(s);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->MemoryMB, 6144);
  EXPECT_EQ(store.LoadSettings().Value.MemoryMB, 6144);
  EXPECT_NE(AppPeer::manifest(*app), nullptr) << "only the memory changed";

  s = *saved;
  // A refused save leaves the store as it was: the path is still empty afterwards, not the one
  // that was turned down.
  s.JavaPath = (tmp / "nowhere" / "java").string();
  auto missing = app->SaveSettings(s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Java not found at " + s.JavaPath);
  EXPECT_EQ(store.LoadSettings().Value.JavaPath, "");
  s.JavaPath = tmp.path().string();  // only existence is checked
  ASSERT_TRUE(app->SaveSettings(s));

  // During a run the game directory stays; other changes are taken.
  AppPeer::setBusy(*app, true);
  // Only GameDir differs from the saved settings here, so the refusal is down to the directory and
  // not to the run as such.
  config::Settings moved = s;
  moved.GameDir = (tmp / "elsewhere").string();
  auto refused = app->SaveSettings(moved);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "The game directory cannot change while the game is being installed or running.");
  EXPECT_EQ(store.LoadSettings().Value.GameDir, settings.GameDir);
  // The game directory in s is still the one in force, which is why this save passes while the App
  // is busy.
  s.CloseOnLaunch = true;
  ASSERT_TRUE(app->SaveSettings(s));
  EXPECT_TRUE(store.LoadSettings().Value.CloseOnLaunch);
  AppPeer::setBusy(*app, false);
  EXPECT_NE(AppPeer::manifest(*app), nullptr);

  // Each lambda has a type of its own; the unary plus turns both into the same function pointer
  // type, without which the braced list could not be deduced.
  for (auto change : {+[](config::Settings& c) { c.ManifestURL = "https://pack.example/other.json"; },
                      +[](config::Settings& c) { c.GameDir += "-2"; }}) {
    // The pass before has dropped the manifest, so it is planted again.
    AppPeer::setManifest(*app, m);
    config::Settings c = s;
    change(c);
    ASSERT_TRUE(app->SaveSettings(c));
    EXPECT_EQ(AppPeer::manifest(*app), nullptr);
    // The next pass must start from what was just saved. Otherwise its settings would also move
    // ManifestURL back, and the change of GameDir would no longer be tested alone.
    s = c;
  }
  // Without a manifest the side services have nothing to report.
  auto news = app->News();
  ASSERT_TRUE(news);
  EXPECT_TRUE(news->empty());
  EXPECT_EQ(app->ServerStatus(), mcping::Status{});
  EXPECT_EQ(SharedWorld().TotalHits(), 0);
}

TEST_F(ServicesTest, DialogsStartInFoldersThatExist) {
  // This is the answer the recording shell gives to every dialog until it is changed.
  shell->chosen = std::string("/chosen");
  auto dir = app->BrowseDirectory("Choose the game folder", tmp.path().string());
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "/chosen");
  // A start folder that does not exist is no error: the dialog still opens, with an empty
  // Directory.
  ASSERT_TRUE(app->BrowseDirectory("T", (tmp / "missing").string()));
  ASSERT_EQ(shell->directoryDialogs.size(), 2u);
  EXPECT_EQ(shell->directoryDialogs[0].Title, "Choose the game folder");
  EXPECT_EQ(shell->directoryDialogs[0].Directory, tmp.path().string());
  EXPECT_TRUE(shell->directoryDialogs[0].CanCreateDirectories);
  EXPECT_EQ(shell->directoryDialogs[1].Directory, "");

  shell->chosen = std::string();
  // The dialog starts in the parent of the given executable. As jdk/bin does not exist yet, the
  // first dialog gets an empty folder; once it is created the second gets jdk/bin, though the java
  // file itself is still missing.
  auto none = app->BrowseJava((tmp / "jdk" / "bin" / "java").string());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  fs::create_directories(tmp / "jdk" / "bin");
  ASSERT_TRUE(app->BrowseJava((tmp / "jdk" / "bin" / "java").string()));
  ASSERT_EQ(shell->fileDialogs.size(), 2u);
  EXPECT_EQ(shell->fileDialogs[0].Title, "Choose a Java 21 executable");
  EXPECT_EQ(shell->fileDialogs[0].Directory, "");
  EXPECT_EQ(shell->fileDialogs[1].Directory, (tmp / "jdk" / "bin").string());
  ASSERT_EQ(shell->fileDialogs[1].Filters.size(), 1u);
  EXPECT_EQ(shell->fileDialogs[1].Filters[0].Name, "Java executable");
  EXPECT_EQ(shell->fileDialogs[1].Filters[0].Pattern, "java.exe;javaw.exe");

  auto major = app->ProbeJava((testbed::TestRuntime() / "bin" / "java").string());
  ASSERT_TRUE(major) << major.error().Message();
  // The expected version is read from the runtime in use, so the test does not depend on one Java
  // release.
  EXPECT_EQ(*major, testbed::ReleaseMajor(testbed::TestRuntime()));
  EXPECT_FALSE(app->ProbeJava((tmp / "missing-java").string()));
}

// The desktop's opener gets the folder as its one argument; a stand-in on PATH records it.
TEST_F(ServicesTest, FoldersAndLinksAreHandedToTheDesktop) {
  fs::create_directories(tmp / "bin");
  const fs::path record = tmp / "opened.txt";
  {
    std::ofstream script(tmp / "bin" / "xdg-open");
    // Each run appends its argument count and first argument, for example "1|" and the folder. A
    // path split at a space would show as a count above 1.
    script << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << record.string() << "'\n";
  }
  fs::permissions(tmp / "bin" / "xdg-open", fs::perms::owner_all);
  ScopedEnv path("PATH", (tmp / "bin").c_str());
  auto openings = [&] {
    const std::string text = ReadAll(record);
    return std::count(text.begin(), text.end(), '\n');
  };

  ASSERT_TRUE(app->OpenGameDir());
  EXPECT_TRUE(fs::is_directory(tmp / "game"));
  // The opener is a process of its own and may write after the call has returned. Waiting for its
  // line before the next call also fixes the order of the lines compared below.
  ASSERT_TRUE(WaitUntil([&] { return openings() == 1; }));
  ASSERT_TRUE(app->OpenLogs());
  EXPECT_TRUE(fs::is_directory(tmp / "game" / "logs"));
  ASSERT_TRUE(WaitUntil([&] { return openings() == 2; }));
  EXPECT_EQ(ReadAll(record), "1|" + (tmp / "game").string() + "\n1|" + (tmp / "game" / "logs").string() + "\n");

  // A game folder that cannot be made: the error, and no opener.
  { std::ofstream(tmp / "file") << "x"; }
  config::Settings s = settings;
  // A regular file stands where the parent folder should be, so creating the directory must fail.
  // Saving such a path still succeeds; the error comes only on opening.
  s.GameDir = (tmp / "file" / "game").string();
  ASSERT_TRUE(app->SaveSettings(s));
  EXPECT_FALSE(app->OpenGameDir());

  app->OpenURL("https://orvessa.example/rules?a=1");
  app->OpenURL("file:///etc/passwd");
  app->OpenURL("javascript:alert(1)");
  EXPECT_EQ(shell->opened, std::vector<std::string>{"https://orvessa.example/rules?a=1"});
  EXPECT_TRUE(hasLine("error", "Refusing to open \"file:///etc/passwd\": only http and https links are opened"));
  EXPECT_TRUE(hasLine("error", "Refusing to open \"javascript:alert(1)\": only http and https links are opened"));
  // That something does not happen cannot be waited for, so a late opener gets 200 ms to leave its
  // line. The count of 2 then covers both the failed folder and the three links.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(openings(), 2);
}

// An opener that has nothing to show folders with fails at once: the page is told, naming the folder.
TEST_F(ServicesTest, AFolderTheDesktopCannotOpenIsAnError) {
  fs::create_directories(tmp / "bin");
  {
    std::ofstream script(tmp / "bin" / "xdg-open");
    script << "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n";
  }
  fs::permissions(tmp / "bin" / "xdg-open", fs::perms::owner_all);
  ScopedEnv path("PATH", (tmp / "bin").c_str());
  // The exit status reaches the caller as the result of the call itself, so no waiting is needed.
  // Status 3 becomes the advice to use a file manager.
  auto game = app->OpenGameDir();
  ASSERT_FALSE(game);
  EXPECT_EQ(game.error().Message(),
            "No program was found to open " + (tmp / "game").string() + "; open it with your file manager.");
  auto logs = app->OpenLogs();
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().Message(),
            "No program was found to open " + (tmp / "game" / "logs").string() + "; open it with your file manager.");

  { std::ofstream(tmp / "bin" / "xdg-open", std::ios::trunc) << "#!/bin/sh\nexit 4\n"; }
  // The script was rewritten in place and keeps its execute permission. Status 4 is reported by
  // number, without the advice given for 3.
  game = app->OpenGameDir();
  ASSERT_FALSE(game);
  EXPECT_EQ(game.error().Message(), (tmp / "game").string() + " could not be opened (xdg-open: exit status 4).");
}

// The Java the settings ask for is the one the pack's game needs: the manifest's, else the version
// document's once it is in the game directory, else the launcher's default.
TEST_F(ServicesTest, TheJavaAskedForIsTheOneTheGameNeeds) {
  const fs::path game = tmp / "game";
  pack::Manifest m;
  m.Minecraft = "1.20.1";
  // Neither the manifest nor the game directory names a Java yet, which leaves the default of 21.
  EXPECT_EQ(javaFor(&m, game), 21);
  fs::create_directories(game / "versions" / "1.20.1");
  // The temporary stream closes at the end of this statement, so the document is complete on disk
  // before it is read.
  std::ofstream(game / "versions" / "1.20.1" / "1.20.1.json")
      << R"({"id":"1.20.1","javaVersion":{"component":"java-runtime-gamma","majorVersion":17}})";
  EXPECT_EQ(javaFor(&m, game), 17);
  // Without a manifest there is no Minecraft version to look up, so the 17 on disk is not used.
  EXPECT_EQ(javaFor(nullptr, game), 21);
  m.Java = 22;
  EXPECT_EQ(javaFor(&m, game), 22);

  // Zero means that the manifest names no Java. The App's game directory is the same folder, so
  // the dialog title takes 17 from the version document.
  m.Java = 0;
  AppPeer::setManifest(*app, m);
  ASSERT_TRUE(app->BrowseJava(""));
  ASSERT_FALSE(shell->fileDialogs.empty());
  EXPECT_EQ(shell->fileDialogs.back().Title, "Choose a Java 17 executable");
}

TEST_F(ServicesTest, SidePanelsFollowTheLoadedPack) {
  auto& w = SharedWorld();
  start(w.Pack().ManifestURL());
  // News and ServerStatus work from the loaded manifest, so this has to come before them.
  PackInfo info = app->LoadPack();
  ASSERT_EQ(info.Error, "");
  EXPECT_EQ(info.NewsURL, w.News().FeedURL());
  EXPECT_EQ(info.ServerAddress, w.GameServer().Address());

  auto news = app->News();
  ASSERT_TRUE(news) << news.error().Message();
  EXPECT_FALSE(news->empty());
  mcping::Status st = app->ServerStatus();
  EXPECT_TRUE(st.Online);
  EXPECT_EQ(st.Players, testbed::StatusSide::kOnline);
  EXPECT_EQ(st.Max, testbed::StatusSide::kMax);
  EXPECT_EQ(st.MOTD, testbed::StatusSide::kMOTD);

  // The pack names the portrait service and the login server that checks the join.
  w.Login().AddAccount("side@panel.test", "pw", {{"d0d00000000000000000000000000009", "Sidey", true}});
  ASSERT_TRUE(app->Login("side@panel.test", "pw"));
  // Portraits are set by player name while SkinHead is asked by profile id; the sign-in above gave
  // the launcher an account holding both.
  w.Portrait().SetPortrait("Sidey", "GIF89a side", "image/gif");
  // An error becomes "?", which no expected picture equals, so a failure shows up as a plain
  // mismatch.
  EXPECT_EQ(app->SkinHead("d0d00000000000000000000000000009").value_or("?"),
            "data:image/gif;base64," + Base64Encode("GIF89a side"));
  w.Portrait().ClearPortraits();

  // Any failure of the ping is the offline status; a failed feed is its error.
  for (auto mode : {testbed::StatusSide::Mode::Silent, testbed::StatusSide::Mode::CloseMidway,
                    testbed::StatusSide::Mode::WrongID}) {
    w.GameServer().SetMode(mode);
    EXPECT_EQ(app->ServerStatus(), mcping::Status{});
  }
  w.News().ServeFeed("<html>not a feed</html>");
  // A broken feed is an error, unlike a missing manifest, for which News succeeds with an empty
  // list.
  EXPECT_FALSE(app->News());
}

class SkinHeadTest : public ServicesTest {
 protected:
  // Faults are set by route, while SkinURL is a full address. Cutting off as many characters as
  // the base URL has leaves the route, which requires that the skin is served from that same base.
  std::string skinRoute() {
    const std::string url = SharedWorld().Login().SkinURL();
    return url.substr(SharedWorld().HTTPS().BaseURL().size());
  }
};

TEST_F(SkinHeadTest, SkinHeadsAreMadeOnceAndKept) {
  const std::string alice = "a11ce000000000000000000000000001", bob = "b0b00000000000000000000000000002";
  auto head = app->SkinHead(alice);
  ASSERT_TRUE(head) << head.error().Message();
  ASSERT_TRUE(head->starts_with("data:image/png;base64,")) << *head;
  // Decoding starts after the data URL's prefix. Bytes 1 to 3 of a PNG file spell "PNG"; byte 0 is
  // not a letter.
  auto png = Base64Decode(head->substr(std::string("data:image/png;base64,").size()));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  auto none = app->SkinHead(bob);
  ASSERT_TRUE(none) << none.error().Message();
  // A player without a skin is a success with an empty string, and that answer is cached as well.
  EXPECT_EQ(*none, "");

  // Both from the cache now, even with the login server down.
  SharedWorld().Reset();
  SharedWorld().Login().SetUnreachable(true);
  EXPECT_EQ(app->SkinHead(alice).value_or("?"), *head);
  EXPECT_EQ(app->SkinHead(bob).value_or("?"), "");
  EXPECT_EQ(SharedWorld().TotalHits(), 0);

  // Failures are not kept: the next call asks again.
  const std::string multi = "0000000000000000000000000000a003";
  EXPECT_FALSE(app->SkinHead(multi));
  SharedWorld().Login().SetUnreachable(false);
  SharedWorld().HTTPS().SetFault(skinRoute(), testbed::Fault{.Status = 404});
  auto missing = app->SkinHead(multi);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "skin: 404 Not Found");
  // The body is 1,048,576 + 100 bytes long. Only the start of the message is compared, which
  // leaves the rest of the wording free.
  SharedWorld().HTTPS().SetFault(skinRoute(), testbed::Fault{.Body = std::string((1 << 20) + 100, 'x')});
  auto big = app->SkinHead(multi);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Message().starts_with("skin: ")) << big.error().Message();
  SharedWorld().Reset();
  // The same id has failed three times by now, so this success shows that none of the failures was
  // cached.
  EXPECT_TRUE(app->SkinHead(multi));
}

TEST_F(SkinHeadTest, ThePortraitComesFirstForASavedAccount) {
  auto& w = SharedWorld();
  w.Login().AddAccount("pic@head.test", "pw", {{"d0d00000000000000000000000000001", "Dodo", true}});
  auto signedIn = app->Login("pic@head.test", "pw");
  ASSERT_TRUE(signedIn) << signedIn.error().Message();
  pack::Manifest m;
  m.PortraitURL = w.Portrait().RootURL();
  m.Auth.AuthlibInjectorURL = w.Login().RootURL();
  AppPeer::setManifest(*app, m);

  w.Portrait().SetPortrait("Dodo", "GIF89a portrait", "image/gif");
  auto head = app->SkinHead("d0d00000000000000000000000000001");
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(*head, "data:image/gif;base64," + Base64Encode("GIF89a portrait"));
  w.Portrait().ClearPortraits();

  // A failing portrait service is noted and the skin head is made instead.
  w.Login().AddAccount("pic2@head.test", "pw", {{"d0d00000000000000000000000000002", "Dede", true}});
  // A second profile is used so that nothing kept for the first can answer in its place.
  ASSERT_TRUE(app->Login("pic2@head.test", "pw"));
  // The failure hits the challenge, a step of getting the portrait. SkinHead still succeeds, and
  // only the console line gives the reason.
  w.HTTPS().SetFault(testbed::PortraitSide::ChallengePath(), testbed::Fault{.Status = 500});
  auto skin = app->SkinHead("d0d00000000000000000000000000002");
  ASSERT_TRUE(skin) << skin.error().Message();
  EXPECT_TRUE(skin->starts_with("data:image/png;base64,"));
  EXPECT_TRUE(hasLine("launcher", "No portrait for Dede: portrait challenge: 500"));
  w.Portrait().ClearPortraits();
}

}  // namespace
}  // namespace ovl::app
