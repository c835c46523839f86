// The operations table the shells dispatch through: names, argument checks and answers as JSON.
#include "app/bind.h"

#include <gtest/gtest.h>

#include "support/recording_shell.h"
#include "support/tempdir.h"

namespace ovl::app {
namespace {

using ovl::testing::TempDir;

// Calls operations the way a shell does, by name and with JSON text, on a real App with its own
// folder. The table is built from the App, so it is made last and, being declared last, destroyed
// first.
class BindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Settings s = config::DefaultSettings();
    s.GameDir = (tmp / "game").string();
    s.ManifestURL = "https://pack.example/manifest.json";
    shell = std::make_shared<RecordingShell>();
    app = std::make_unique<App>(store, s, "1.2.0");
    shell->app = app.get();
    app->startup(Context(), shell);
    table = Bindings(*app);
  }
  // Arguments that are not JSON fail the test here; the call then goes on with an empty list so
  // that there is still a result to return.
  Result<json::Ordered> call(std::string_view name, std::string_view args) {
    auto doc = json::Parse(args);
    EXPECT_TRUE(doc) << args;
    return CallBinding(table, name, doc ? *doc : json::Json::array());
  }

  TempDir tmp;
  config::Store store{tmp / "cfg"};
  std::shared_ptr<RecordingShell> shell;
  std::unique_ptr<App> app;
  std::vector<Binding> table;
};

TEST_F(BindTest, EveryOperationOfThePageIsBoundOnce) {
  std::vector<std::string> names;
  for (const auto& b : table) names.push_back(b.Name);
  // Sorting puts equal names side by side for adjacent_find and is what binary_search below relies
  // on. An operation missing from the list goes unnoticed; only a listed name that is not bound
  // fails.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name is bound twice";
  for (const char* n :
       {"GetBootstrap",   "LoadPack",        "Play",           "Cancel",          "StopGame",   "ConsoleBacklog",
        "ClearConsole",   "SaveSettings",    "ProbeJava",      "BrowseDirectory", "BrowseJava", "OpenGameDir",
        "OpenLogs",       "OpenURL",         "News",           "ServerStatus",    "SkinHead",   "CheckLauncherUpdate",
        "UpdateLauncher", "GetInstallState", "InstallForUser", "RestoreSession",  "Login",      "Logout",
        "ListAccounts",   "SwitchAccount",   "RemoveAccount",  "ChooseCharacter"})
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), n)) << n;
}

TEST_F(BindTest, AnswersAreTheOperationsResultsAsJSON) {
  auto boot = call("GetBootstrap", "[]");
  ASSERT_TRUE(boot) << boot.error().Message();
  EXPECT_EQ((*boot)["updatedFrom"], "1.2.0");
  EXPECT_EQ((*boot)["settings"]["gameDir"], (tmp / "game").string());

  // The arguments are one JSON array, here with the settings object as its only element. The
  // memory of 0 comes back as 6144, so the answer is the settings as saved, not as sent.
  auto saved = call("SaveSettings", R"([{"gameDir": "/srv/game", "memoryMB": 0, "autoConnect": false}])");
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ((*saved)["memoryMB"], 6144) << "normalised";
  EXPECT_EQ((*saved)["autoConnect"], false);
  EXPECT_EQ(store.LoadSettings().Value.GameDir, "/srv/game");

  auto accounts = call("ListAccounts", "[]");
  ASSERT_TRUE(accounts) << accounts.error().Message();
  // No accounts must give an empty array, not null, while an operation without a result answers
  // null, as ClearConsole does below.
  EXPECT_EQ(*accounts, json::Ordered::array());
  auto cleared = call("ClearConsole", "[]");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->is_null());
}

TEST_F(BindTest, BadCallsAreRefusedWithTheirReason) {
  struct Case {
    const char *name, *args, *message;
  };
  // Arguments are counted from 1 and checked in turn: [true] satisfies the first of
  // InstallForUser, so the second is reported missing. An object in place of the array counts as
  // no arguments at all, and a wrong field inside the settings is named in the message.
  for (const auto& c : std::vector<Case>{
           {"Nope", "[]", R"(unknown operation "Nope")"},
           {"ProbeJava", "[]", "argument 1 is missing"},
           {"ProbeJava", "[1]", "argument 1: number is not of the expected type"},
           {"InstallForUser", "[true]", "argument 2 is missing"},
           {"InstallForUser", R"([true, "yes"])", "argument 2: string is not of the expected type"},
           {"Login", R"({"username": "a"})", "argument 1 is missing"},
           {"SaveSettings", R"([{"memoryMB": "lots"}])",
            "argument 1: json: cannot unmarshal string into field Settings.memoryMB of type int64"},
           {"SaveSettings", "[[]]", "argument 1: json: cannot unmarshal array into a value of type config.Settings"},
       }) {
    auto r = call(c.name, c.args);
    ASSERT_FALSE(r) << c.name << " " << c.args;
    EXPECT_EQ(r.error().Message(), c.message) << c.name << " " << c.args;
  }
  // An operation's own failure comes through unchanged.
  auto update = call("UpdateLauncher", "[]");
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().Message(), "No launcher update is known; check again.");
  // The refused SaveSettings calls stopped at their arguments and never reached the store.
  EXPECT_FALSE(std::filesystem::exists(tmp / "cfg" / "settings.json")) << "nothing was saved";
}

}  // namespace
}  // namespace ovl::app
